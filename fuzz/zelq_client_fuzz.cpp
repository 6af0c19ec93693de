// libFuzzer target: arbitrary server replies to the family handshake's client, over a Unix
// socket pair. The input is the server's side of the stream, sent whole and then ended; the
// client runs its handshake against it with a seed in the environment and a deadline. It may
// fail in any of its ways; it must not crash, leak, hang past its deadline or write anything
// but its two messages.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>

#include "core/base/log.hpp"
#include "core/clients/transport/zelq_client.hpp"

namespace {

std::optional<std::string> zelq_client_fuzz_env(std::string_view name) {
  if (name == "FAMILY_SEED") return std::string(" fuzz seed\n");
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dravolumen::core;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  std::string written;
  std::thread server([&] {
    std::size_t sent = 0;
    while (sent < size) {
      const ssize_t n = ::send(fds[1], data + sent, size - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fds[1], buffer, sizeof buffer, 0);
      if (n <= 0) break;
      written.append(buffer, static_cast<std::size_t>(n));
    }
  });
  StreamLineReader lines(fds[0]);
  (void)zelq_client_handshake(fds[0], lines, StreamClock::now() + std::chrono::seconds(5), zelq_client_fuzz_env);
  ::close(fds[0]);
  server.join();
  ::close(fds[1]);
  if (std::count(written.begin(), written.end(), '\n') > 2) {
    std::fprintf(stderr, "zelq_client_fuzz: more than two client lines: %s\n", written.c_str());
    std::abort();
  }
  return 0;
}
