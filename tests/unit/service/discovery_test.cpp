/*
 * Runs the registration with a discovery service against FakeDiscovery objects and checks what is
 * sent, the text of each failure and what the engine's registry holds afterwards. The first two
 * tests hand an address straight to register_with_discovery. The others go through
 * run_discovery_block, which picks the address from environment variables, logs a failure instead
 * of returning it and sets up the engine's registry. Variables come in through lookups made by
 * env_of, and a heartbeat that comes back is stopped at the end of its test or case.
 */
#include "service/discovery.hpp"

#include <map>

#include <gtest/gtest.h>

#include "blackbox/fake_siblings/fake_discovery.hpp"
#include "core/base/log.hpp"
#include "core/config/rpc_config.hpp"

namespace dravolumen::service {
namespace discovery_test {

using fake_siblings::BinrpcAction;
using fake_siblings::BinrpcCall;
using fake_siblings::FakeDiscovery;
using fake_siblings::kRegisterMethod;

// The closure owns the map, so the lookup stays valid after the argument is gone. An absent name
// gives nullopt while a name set to "" gives an empty string, a difference the address table below
// depends on.
core::EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto found = values.find(std::string(name));
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

const core::SocketAddress kRpcAddress{"127.0.0.1", 9400, false};

// Success becomes "ok", so a case that unexpectedly succeeds fails with a readable comparison
// instead of calling error() on an expected that holds a value.
std::string error_of(std::expected<rpc::VelkromeClient, ServiceError> result) {
  return result ? std::string("ok") : result.error().message();
}

TEST(RegisterWithDiscovery, RegistersTheBinaryRpcAddressAndStartsTheHeartbeat) {
  FakeDiscovery discovery;
  auto client = register_with_discovery(kRpcAddress, discovery.address(), env_of({}));
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_NE(client->heartbeat(), nullptr);
  const auto calls = discovery.calls_of(kRegisterMethod);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(fake_siblings::decode_registration(calls[0].arguments)->endpoint, "http://127.0.0.1:9400");
  client->heartbeat()->stop();
}

TEST(RegisterWithDiscovery, EachStepsFailureHasItsText) {
  FakeDiscovery rejecting;
  rejecting.set_registration_answer(false, "name taken");
  FakeDiscovery dropping;
  // Both parameters are ignored, so whichever call arrives is answered with a connection reset.
  dropping.set_call_script([](const BinrpcCall&, std::size_t) -> std::optional<BinrpcAction> { return BinrpcAction::reset(); });
  // The cases fail at successive steps: no address, an address that does not parse, a refusal by
  // the service, and a connection lost during the call. "localhost:1" fails on syntax because the
  // host part has to be a numeric IP address.
  const struct {
    std::string address;
    std::string error;
  } cases[] = {
      {"", "discovery registration failed: discovery adapter connect: integration error: Discovery address not "
           "configured. Set DISCOVERY_ENDPOINT, DRAVOLUMEN_DISCOVERY_ADAPTER, or VELKROME_ADDRESS, or use explicit "
           "discovery config via with_address()."},
      {"localhost:1", "discovery registration failed: discovery adapter connect: integration error: Invalid discovery "
                      "address 'localhost:1': invalid socket address syntax"},
      {rejecting.address(), "discovery registration failed: discovery registration rejected: name taken"},
      {dropping.address(), "discovery registration failed: discovery adapter register: integration error: binrpc "
                           "error: the channel was disconnected due to a critical error"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(register_with_discovery(kRpcAddress, c.address, env_of({}))), c.error);
}

// The configuration and the integrations both get an empty environment, so variables set on the
// machine do not reach the engine through these lookups. EXPECT_TRUE is used because a fatal
// ASSERT cannot stand in a function that returns a value.
std::shared_ptr<core::DagEngine> started_engine() {
  auto engine = core::DagEngine::make(core::RpcConfig::defaults(env_of({})), core::EngineIntegrations{.env = env_of({})});
  EXPECT_TRUE(engine->start());
  return engine;
}

TEST(DiscoveryBlock, TheAddressVariablesInTheirOrder) {
  FakeDiscovery discovery;
  // A variable that is set but empty still wins: DRAVOLUMEN_DISCOVERY_ADAPTER="" hides a working
  // DISCOVERY_ENDPOINT, and no source is installed. In the last case DISCOVERY_ENDPOINT beats
  // DISCOVERY_ADDRESS, whose "nocolon" would not parse. The third case shows that a failed
  // registration still leaves the registry with a source.
  const struct {
    std::map<std::string, std::string> env;
    std::string logged;
    bool source;
  } cases[] = {
      {{}, "INFO No discovery service configured (standalone mode)", false},
      {{{"DRAVOLUMEN_DISCOVERY_ADAPTER", ""}, {"DISCOVERY_ENDPOINT", discovery.address()}},
       "INFO Registering with discovery service discovery=\"\"", false},
      {{{"DISCOVERY_ADDRESS", "localhost:9"}},
       "WARN Discovery registration failed, continuing standalone error=\"discovery registration failed: discovery "
       "adapter connect: integration error: Invalid discovery address 'localhost:9': invalid socket address syntax\"",
       true},
      {{{"DISCOVERY_ENDPOINT", discovery.address()}, {"DISCOVERY_ADDRESS", "nocolon"}},
       "INFO Registered with discovery service", true},
  };
  for (const auto& c : cases) {
    auto engine = started_engine();
    core::log::Capture capture;
    DiscoveryBlock block = run_discovery_block(*engine, kRpcAddress, env_of(c.env));
    EXPECT_TRUE(capture.contains(c.logged)) << capture.text();
    EXPECT_EQ(engine->discovery_registry()->has_source(), c.source) << capture.text();
    // The bootstrap line and the registry's state have to agree, so the line must also be missing
    // when there is no source.
    EXPECT_EQ(capture.contains("INFO Discovery source bootstrapped for peer capability resolution"), c.source);
    // Not each case ends in a registration, so the heartbeat may be null here.
    if (block.heartbeat) block.heartbeat->stop();
  }
}

TEST(DiscoveryBlock, PeersReportedAtRegistrationAreInTheRegistryBeforeItEnds) {
  FakeDiscovery discovery;
  // Two services are offered for signing. The address "nocolon" is neither a path nor a host with
  // a port, so that entry is left out and a single signer is expected.
  discovery.set_services("signing", {{"e1", "signer-1", "/run/signer.sock", "", std::nullopt},
                                     {"e2", "skipped", "nocolon", "", std::nullopt}});
  auto engine = started_engine();
  core::log::Capture capture;
  DiscoveryBlock block = run_discovery_block(*engine, kRpcAddress, env_of({{"DISCOVERY_ENDPOINT", discovery.address()}}));
  ASSERT_NE(block.heartbeat, nullptr);
  EXPECT_TRUE(block.registry_changed);
  // Read straight after the block returns, with no waiting, so the registry has to be filled by
  // then and not by a later heartbeat.
  const auto signers = engine->discovery_registry()->cached(core::KnownCapability::Signing);
  ASSERT_EQ(signers.size(), 1u);
  EXPECT_EQ(signers[0].service_id, "signer-1");
  EXPECT_TRUE(capture.contains("INFO Discovery registry populated with peer endpoints"));
  // The three names were asked in the table's order, each once.
  std::vector<std::string> asked;
  for (const auto& call : discovery.calls_of(fake_siblings::kDiscoverMethod)) {
    // Only the first text in each call's arguments is needed, the name that was asked for.
    std::string_view arguments = call.arguments;
    asked.push_back(*fake_siblings::take_text(arguments));
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"signing", "permanent-storage", "payload-storage"}));
  block.heartbeat->stop();
}

}  // namespace discovery_test
}  // namespace dravolumen::service
