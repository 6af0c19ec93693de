#pragma once

// Binds the listening socket of a TCP server (the binary RPC and the JSON-RPC ports share this
// code): a literal IPv4 or IPv6 address (no name is resolved), address reuse on, a backlog of
// 128, the descriptor close-on-exec. The server hands the descriptor to its acceptor (Asio's
// assign).

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "rpc/net/unix_listener.hpp"  // ListenError

namespace dravolumen::rpc {

inline constexpr int kTcpListenBacklog = 128;

class TcpListener {
 public:
  TcpListener(int fd, bool ipv6, std::uint16_t port, std::string address_text, bool loopback)
      : fd_(fd), ipv6_(ipv6), port_(port), address_text_(std::move(address_text)), loopback_(loopback) {}
  TcpListener(TcpListener&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), ipv6_(other.ipv6_), port_(other.port_),
        address_text_(std::move(other.address_text_)), loopback_(other.loopback_) {}
  TcpListener& operator=(TcpListener&& other) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  ~TcpListener();

  int fd() const { return fd_; }
  // Hands the descriptor over (to an acceptor); this object no longer closes it.
  int release() { return std::exchange(fd_, -1); }
  bool ipv6() const { return ipv6_; }
  // The bound port: port 0 asked shows the port the system chose.
  std::uint16_t port() const { return port_; }
  // "127.0.0.1:9400", "[::1]:9400".
  const std::string& address_text() const { return address_text_; }
  // 127.0.0.0/8, ::1 or ::ffff:127.0.0.0/104.
  bool loopback() const { return loopback_; }

 private:
  int fd_ = -1;
  bool ipv6_ = false;
  std::uint16_t port_ = 0;
  std::string address_text_;
  bool loopback_ = false;
};

// Fails with "invalid socket address syntax" (EINVAL) for a host that is no literal address,
// else with the failing call's OS error and its text.
std::expected<TcpListener, ListenError> bind_tcp_listener(const std::string& host, std::uint16_t port);

}  // namespace dravolumen::rpc
