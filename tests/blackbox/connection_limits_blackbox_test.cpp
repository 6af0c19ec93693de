// The real `dravolumen server` at the edges of its connection counts: 1000 JSON-RPC TCP
// connections held and the 1001st closed at once, and a server started under `ulimit -n 64`
// whose listeners meet failed accepts on the Unix socket and on TCP and serve on afterwards.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "blackbox/blackbox_support.hpp"

namespace dravolumen::blackbox {
namespace connection_limits_blackbox_test {

namespace fs = std::filesystem;

constexpr std::string_view kLivenessLine = "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"health.liveness\"}\n";

// A blocking stream client (Unix or loopback TCP) with a receive time limit.
class LimitClient {
 public:
  static std::unique_ptr<LimitClient> unix_socket(const fs::path& path) {
    auto client = std::unique_ptr<LimitClient>(new LimitClient(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    client->connect(reinterpret_cast<sockaddr*>(&address), sizeof address);
    return client;
  }
  static std::unique_ptr<LimitClient> tcp(unsigned short port) {
    auto client = std::unique_ptr<LimitClient>(new LimitClient(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    client->connect(reinterpret_cast<sockaddr*>(&address), sizeof address);
    return client;
  }
  ~LimitClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  LimitClient(const LimitClient&) = delete;
  LimitClient& operator=(const LimitClient&) = delete;

  bool connected() const { return fd_ >= 0; }

  // The answer line of one request line, without its "\n"; empty when none came.
  std::string call(std::string_view line) const {
    if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return {};
    std::string out;
    char c;
    while (::recv(fd_, &c, 1, 0) == 1) {
      if (c == '\n') return out;
      out.push_back(c);
    }
    return {};
  }
  // The peer closed (or reset) without writing anything first.
  bool reads_end() const {
    char c;
    const ssize_t n = ::recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  explicit LimitClient(int fd) : fd_(fd) {
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void connect(const sockaddr* address, socklen_t size) {
    if (::connect(fd_, address, size) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  int fd_ = -1;
};

using MakeClient = std::function<std::unique_ptr<LimitClient>()>;

// Whether a fresh connection gets its liveness answer within a few seconds (accepting may be
// pausing after failed accepts, and the peers closed before are accepted and ended first).
bool limits_new_connection_answered(const MakeClient& make) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto client = make();
    if (client->connected() && client->call(kLivenessLine).find("\"id\":1") != std::string::npos) return true;
    ::usleep(50'000);
  }
  return false;
}

std::size_t limits_count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

class ConnectionLimitsBlackbox : public ::testing::Test {
 protected:
  TempDir temp;
  fs::path runtime_dir() const { return temp.path() / "quaddex"; }
  fs::path socket() const { return runtime_dir() / "dravolumen.sock"; }
  Env env() const { return {{"XDG_RUNTIME_DIR", temp.path().string()}}; }
  static constexpr std::string_view kTcpReady = "dravoLumen service ready (UDS + TCP)";

  static std::optional<unsigned short> jsonrpc_port(const ServerProcess& server) {
    const auto port = number_after(server.out(), "JSON-RPC server listening (dual-mode: HTTP + newline) address=127.0.0.1:");
    if (!port) return std::nullopt;
    return static_cast<unsigned short>(*port);
  }

  void stop(ServerProcess& server) const {
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait().status, 0);
    EXPECT_EQ(dir_entries(runtime_dir()), std::vector<std::string>{});
  }
};

TEST_F(ConnectionLimitsBlackbox, TheThousandAndFirstTcpConnectionIsClosedAtOnce) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 1100) GTEST_SKIP() << "needs 1100 open files";
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

  ServerProcess server({"server", "--host", "127.0.0.1", "--port", "0"}, env());
  ASSERT_TRUE(server.wait_for_line(std::string(kTcpReady))) << server.out();
  const auto port = jsonrpc_port(server);
  ASSERT_TRUE(port.has_value()) << server.out();
  std::vector<std::unique_ptr<LimitClient>> held;
  for (int i = 0; i < 1000; ++i) {
    held.push_back(LimitClient::tcp(*port));
    ASSERT_NE(held.back()->call(kLivenessLine).find("\"id\":1"), std::string::npos) << i;
  }
  {
    auto refused = LimitClient::tcp(*port);
    ASSERT_TRUE(refused->connected());
    EXPECT_TRUE(refused->reads_end());
  }
  EXPECT_TRUE(server.wait_for_line("connection rejected: limit reached", std::chrono::seconds(10)));
  EXPECT_EQ(limits_count_of(server.out(), "connection rejected: limit reached"), 1u) << server.out();
  EXPECT_NE(server.out().find("connection rejected: limit reached peer=127.0.0.1:"), std::string::npos)
      << server.out();
  held.pop_back();
  EXPECT_TRUE(limits_new_connection_answered([&] { return LimitClient::tcp(*port); }));
  held.clear();
  stop(server);
}

// Under a hard limit of 64 open files the listeners run out of descriptors: each failed accept
// is logged and accepting pauses; once the peers are gone a new connection is served.
TEST_F(ConnectionLimitsBlackbox, FailedAcceptsUnderALowFileLimitAreLoggedAndServingGoesOn) {
#if defined(__SANITIZE_ADDRESS__)
  // Out of descriptors, the sanitizer runtime's own checks abort the server inside Boost's error
  // category on a failed accept; the optimised build serves on, and this runs there.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  const struct {
    const char* listener;
    std::string warning;
  } cases[] = {{"unix", "UDS accept error"}, {"tcp", "JSON-RPC accept error"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listener);
    ServerProcess server({"server", "--host", "127.0.0.1", "--port", "0"}, env(), SpawnOptions{.open_files = 64});
    ASSERT_TRUE(server.wait_for_line(std::string(kTcpReady))) << server.out();
    const auto port = jsonrpc_port(server);
    ASSERT_TRUE(port.has_value()) << server.out();
    const MakeClient make = c.listener == std::string_view("unix") ? MakeClient([&] { return LimitClient::unix_socket(socket()); })
                                                                   : MakeClient([&] { return LimitClient::tcp(*port); });
    std::vector<std::unique_ptr<LimitClient>> held;
    for (int i = 0; i < 100; ++i) {
      held.push_back(make());
      ASSERT_TRUE(held.back()->connected()) << i;
    }
    EXPECT_TRUE(server.wait_for_line(c.warning, std::chrono::seconds(10))) << server.out();
    EXPECT_NE(server.out().find(c.warning + " error=\"Too many open files\""), std::string::npos) << server.out();
    held.clear();
    EXPECT_TRUE(limits_new_connection_answered(make)) << server.out();
    stop(server);
  }
}

}  // namespace connection_limits_blackbox_test
}  // namespace dravolumen::blackbox
