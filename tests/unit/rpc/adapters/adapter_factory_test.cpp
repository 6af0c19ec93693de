/*
 * Checks what the adapter factory returns for each kind of endpoint: which protocol the adapter
 * reports, which endpoint text it shows, or which failure comes back. Each test builds a factory
 * over an in-memory environment from env_of, so the process environment does not decide the
 * result. The addresses have no server behind them, so success here means an adapter can be built
 * without reaching its peer.
 */
#include "rpc/adapters/adapter_factory.hpp"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace dravolumen::rpc {
namespace adapter_factory_test {

// The map moves into the closure, so the lookup owns its values. A missing name gives nullopt,
// which stays distinct from a name set to an empty string.
core::EnvLookup env_of(std::map<std::string, std::string, std::less<>> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(AdapterFactory, Endpoints) {
  struct Case {
    core::TransportEndpoint endpoint;
    std::string protocol;  // empty: a failure, `shown`
    std::string shown;     // the adapter's endpoint, or the failure's display text
  };
  const Case cases[] = {
      {core::endpoint::Tcp{"127.0.0.1", 9400}, "binrpc", "127.0.0.1:9400"},
      {core::endpoint::Tcp{"binrpc://127.0.0.1", 1}, "binrpc", "127.0.0.1:1"},
      {core::endpoint::Tcp{"tcp://127.0.0.1", 2}, "binrpc", "127.0.0.1:2"},
      {core::endpoint::Tcp{"tcp://binrpc://127.0.0.1", 3}, "", ""},  // one prefix only: the rest must resolve
      {core::endpoint::Tcp{"[::1]", 4}, "binrpc", "[::1]:4"},
      {core::endpoint::Tcp{"::1", 5}, "binrpc", "::1:5"},  // no brackets: the resolver reads it
      {core::endpoint::Tcp{"localhost", 6}, "binrpc", "localhost:6"},
      {core::endpoint::Uds{"/nowhere/p.sock"}, "unix", "/nowhere/p.sock"},
      {core::endpoint::MeshRelay{"peer-1", "crypto:signing"}, "",
       "integration error: Mesh relay transport not yet implemented (peer: peer-1, cap: crypto:signing). Direct "
       "transport required."},
  };
  auto factory = make_adapter_factory({.env = env_of({})});
  for (const Case& c : cases) {
    auto adapter = factory(c.endpoint);
    const std::string name = core::endpoint_display(c.endpoint);
    // A failing row with an empty `shown` only requires that no adapter is made; its message is
    // left unchecked.
    if (c.protocol.empty()) {
      ASSERT_FALSE(adapter) << name;
      if (!c.shown.empty()) {
        EXPECT_EQ(adapter.error().message(), c.shown) << name;
      }
      continue;
    }
    ASSERT_TRUE(adapter) << name << ": " << adapter.error().message();
    EXPECT_EQ((*adapter)->protocol(), c.protocol) << name;
    EXPECT_EQ((*adapter)->endpoint(), c.shown) << name;
  }
}

TEST(AdapterFactory, UnresolvableHostNamesTheAddressWithItsPrefix) {
  auto factory = make_adapter_factory({.env = env_of({})});
  for (std::string host : {"no-such-host.invalid", "binrpc://no-such-host.invalid"}) {
    auto adapter = factory(core::endpoint::Tcp{host, 7});
    ASSERT_FALSE(adapter) << host;
    const std::string message = adapter.error().message();
    // Only the start is compared, because the text after "Error: " comes from the resolver.
    EXPECT_TRUE(message.starts_with("integration error: Invalid binrpc endpoint: " + host +
                                    ":7. Expected format: host:port or binrpc://host:port. Error: "))
        << message;
  }
}

TEST(AdapterFactory, StrictModeGivesUnixSocketsTheHandshakeAdapter) {
  // The spaces around 1 are deliberate: the padded value must still switch strict mode on.
  auto factory = make_adapter_factory({.env = env_of({{"OSTRUNE_UDS_REQUIRE_ZELQ", " 1 "}})});
  auto adapter = factory(core::endpoint::Uds{"/nowhere/p.sock"});
  ASSERT_TRUE(adapter);
  EXPECT_EQ((*adapter)->protocol(), "zelq-unix");
  EXPECT_EQ((*adapter)->endpoint(), "/nowhere/p.sock");
  // The same strict factory leaves TCP endpoints on plain binrpc.
  auto tcp = factory(core::endpoint::Tcp{"127.0.0.1", 1});
  ASSERT_TRUE(tcp);
  EXPECT_EQ((*tcp)->protocol(), "binrpc");
}

}  // namespace adapter_factory_test
}  // namespace dravolumen::rpc
