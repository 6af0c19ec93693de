#pragma once

// A numeric socket address: an IPv4 address and a port ("192.168.1.2:9400") or a bracketed
// IPv6 address and a port ("[::1]:9400"). No host name is ever resolved, so the text alone
// decides where a server binds or a client connects.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace dravolumen::core {

struct SocketAddress {
  std::string ip;  // the address in its standard text, IPv6 without brackets
  std::uint16_t port = 0;
  bool v6 = false;

  // "a.b.c.d:port" or "[v6]:port".
  std::string text() const;
  // The same address with another port.
  SocketAddress with_port(std::uint16_t other) const { return SocketAddress{ip, other, v6}; }

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// Reads `text` as a numeric socket address: the port is 0-65535 in decimal digits only. Any
// other text fails with "invalid socket address syntax".
std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text);

}  // namespace dravolumen::core
