/*
 * Turns text into a numeric address with its port, and back. The parser first splits host from
 * port, at the closing bracket for IPv6 or at the last colon for IPv4, then reads the port and
 * leaves the address itself to Asio. The IP that is kept is Asio's rendering, so
 * "[0:0:0:0:0:0:0:1]:80" comes back from text() as "[::1]:80".
 */
#include "core/clients/socket_address.hpp"

#include <charconv>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

namespace dravolumen::core {

std::string SocketAddress::text() const {
  return v6 ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
}

std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text) {
  const std::string invalid = "invalid socket address syntax";
  const bool bracketed = !text.empty() && text.front() == '[';
  std::string_view host;
  std::string_view port_text;
  if (bracketed) {
    const auto close = text.find(']');
    // In "[::1]:9400" the bracket closes at index 4, so index 5 must hold the colon and the port
    // starts at 6. The size test comes before the index is used.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::unexpected(invalid);
    }
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(invalid);
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first non-digit without an error, so "80x" is caught by the end test
  // alone; "65536" is caught by ec, as it does not fit 16 bits.
  if (port_text.empty() || ec != std::errc{} || end != port_text.data() + port_text.size()) {
    return std::unexpected(invalid);
  }
  boost::system::error_code parse_error;
  if (bracketed) {
    auto address = boost::asio::ip::make_address_v6(std::string(host), parse_error);
    if (parse_error) return std::unexpected(invalid);
    return SocketAddress{address.to_string(), port, true};
  }
  auto address = boost::asio::ip::make_address_v4(std::string(host), parse_error);
  if (parse_error) return std::unexpected(invalid);
  return SocketAddress{address.to_string(), port, false};
}

}  // namespace dravolumen::core
