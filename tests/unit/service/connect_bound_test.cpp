// The doctor's probe and the client's connect give up at their bound with the system's
// "Connection timed out", and report a refused connection with its own text.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "core/clients/socket_address.hpp"
#include "service/client.hpp"
#include "service/endpoint_probe.hpp"

namespace dravolumen::service {
namespace connect_bound_test {

// A loopback listener whose accept queue is full: it never accepts, so a further connect is
// neither refused nor completed (the system drops its handshake).
class FullListener {
 public:
  // The zeroed sin_port asks the system for a free port; getsockname then writes the chosen one
  // back into address, which the filler's connect reuses as its target.
  FullListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    ::listen(listener_, 0);
    // With a backlog of 0 Linux still queues one completed connection. The filler takes that place
    // and stays open until the destructor, which keeps the queue full for the whole test.
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ~FullListener() {
    ::close(filler_);
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  // Kept in host byte order, ready for Tcp endpoints and address strings.
  std::uint16_t port_ = 0;
};

// A loopback port on which nothing listens.
std::uint16_t closed_port() {
  // The socket is bound only to have the system pick an unused port number; listen is not called,
  // so a connect to that port is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Passed to both the probe and the client. Left to itself the system would retry a dropped
// handshake for far longer than 300 ms before giving up.
constexpr std::chrono::milliseconds kShortBound{300};

TEST(ConnectBound, ProbeGivesUpOrReportsTheSystemError) {
  FullListener full;
  const struct {
    std::uint16_t port;
    std::string error;
  } cases[] = {
      {full.port(), "Connection timed out"},
      {closed_port(), "Connection refused"},
  };
  for (const auto& c : cases) {
    // The error text is compared whole, so the probe has to return the system's wording with no
    // prefix, unlike the client below.
    const auto probed = probe_endpoint(core::endpoint::Tcp{"127.0.0.1", c.port}, kShortBound);
    ASSERT_FALSE(probed.has_value()) << c.error;
    EXPECT_EQ(probed.error(), c.error);
  }
  // The directory in the path does not exist, so connect fails with ENOENT at once instead of
  // running into the bound.
  EXPECT_EQ(probe_endpoint(core::endpoint::Uds{"/nonexistent/dir/x.sock"}, kShortBound).error(),
            "No such file or directory");
}

TEST(ConnectBound, ClientGivesUpOrReportsTheSystemErrorAndPrintsNothing) {
  FullListener full;
  const struct {
    std::uint16_t port;
    std::string error;
  } cases[] = {
      {full.port(), "Connection timed out"},
      {closed_port(), "Connection refused"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    const std::string address = "127.0.0.1:" + std::to_string(c.port);
    const auto result = run_client(address, ClientCommand::Health, out, kShortBound);
    ASSERT_FALSE(result.has_value()) << c.error;
    EXPECT_EQ(result.error().message(),
              "configuration error: Failed to connect: connection error: " + address + ": " + c.error +
                  " (is a server listening there? `dravolumen server` listens on TCP only with --port PORT or "
                  "DRAVOLUMEN_PORT, binary RPC on PORT)");
    // The same status that the command line gives for usage errors.
    EXPECT_EQ(result.error().exit_status(), 2);
    EXPECT_EQ(out.str(), "");
  }
}

}  // namespace connect_bound_test
}  // namespace dravolumen::service
