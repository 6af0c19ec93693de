#pragma once

// Both ends of a connected Unix stream for tests of the stream helpers: the code under test
// runs on `ours` (non-blocking, as connect_endpoint leaves its streams), the test plays the
// peer on `theirs`.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string_view>
#include <utility>

#include <gtest/gtest.h>

namespace dravolumen::core::testing {

struct SocketPair {
  int ours = -1;
  int theirs = -1;

  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours = fds[0];
    theirs = fds[1];
    ::fcntl(ours, F_SETFL, ::fcntl(ours, F_GETFL) | O_NONBLOCK);
  }
  ~SocketPair() {
    ::close(ours);
    if (theirs >= 0) ::close(theirs);
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;

  void send_all(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t n = ::send(theirs, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // The end of the peer's sending; it still takes what is written to it.
  void end_sending() const { ::shutdown(theirs, SHUT_WR); }
  // The peer gone altogether.
  void close_theirs() { ::close(std::exchange(theirs, -1)); }
};

}  // namespace dravolumen::core::testing
