/*
 * Checks two address parsers against tables of texts. `parse_discovery_address` yields a transport
 * endpoint or nothing and takes host names and socket paths, while `parse_socket_address` takes
 * numeric IP addresses with a port and returns an error text otherwise.
 */
#include "core/clients/discovery/discovery_address.hpp"

#include <gtest/gtest.h>

#include "core/clients/socket_address.hpp"

namespace dravolumen::core {
namespace discovery_address_test {

TEST(DiscoveryAddress, SocketPathsHostPortsAndNothingElse) {
  // The host ends at the last colon, so `a:b:65535` gives host `a:b`, and the brackets of `[::1]`
  // stay in the host. A path needs a slash or a `.sock` ending in either case. Ports stop at 65535
  // and may carry a plus sign.
  const struct {
    std::string_view text;
    std::optional<TransportEndpoint> endpoint;
  } cases[] = {
      {"/run/quaddex/discovery", endpoint::Uds{"/run/quaddex/discovery"}},
      {"disc.SOCK", endpoint::Uds{"disc.SOCK"}},
      {"relative/x.sock", endpoint::Uds{"relative/x.sock"}},
      {"/", endpoint::Uds{"/"}},
      {"127.0.0.1:7000", endpoint::Tcp{"127.0.0.1", 7000}},
      {"discovery.local:+80", endpoint::Tcp{"discovery.local", 80}},
      {"[::1]:9", endpoint::Tcp{"[::1]", 9}},
      {"a:b:65535", endpoint::Tcp{"a:b", 65535}},
      {"host:65536", std::nullopt},
      {"host:", std::nullopt},
      {":80", std::nullopt},
      {"host:-1", std::nullopt},
      {"host", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_discovery_address(c.text), c.endpoint) << c.text;
}

TEST(SocketAddress, NumericAddressesOnly) {
  // Stricter than the discovery form: `+1` is refused as a port, and an IPv6 address needs its
  // brackets. An empty `shown` marks a text that must fail.
  const struct {
    std::string_view text;
    std::optional<std::string_view> shown;
  } cases[] = {
      {"127.0.0.1:9400", "127.0.0.1:9400"}, {"0.0.0.0:0", "0.0.0.0:0"},  {"[::1]:9400", "[::1]:9400"},
      {"[::]:1", "[::]:1"},                 {"localhost:9400", std::nullopt}, {"::1:9400", std::nullopt},
      {"127.0.0.1", std::nullopt},          {"127.0.0.1:65536", std::nullopt}, {"127.0.0.1:+1", std::nullopt},
      {":9400", std::nullopt},              {"[::1]", std::nullopt},      {"1.2.3:4", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_socket_address(c.text);
    if (c.shown) {
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed->text(), *c.shown);
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed.error(), "invalid socket address syntax");
    }
  }
}

}  // namespace discovery_address_test
}  // namespace dravolumen::core
