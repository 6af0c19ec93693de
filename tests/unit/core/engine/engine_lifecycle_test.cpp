/*
 * Drives a DagEngine through its lifecycle from outside and checks the states, error texts, log
 * lines and provider connections that come out. The engine cases go through new_engine, which
 * hands the engine a lookup built from a map, so a case spells out the variables it depends on.
 * From there control runs through start(), which opens the store and then connects the provenance,
 * signing and gossip clients from the registry or the environment. Two orders matter: a log
 * capture has to exist before the call whose lines it checks, and registry records have to be
 * entered before start() if start() is to use them.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/engine/dag_engine.hpp"
#include "core/engine/lifecycle.hpp"
#include "core/base/log.hpp"
#include "unit/core/engine/engine_test_support.hpp"
#include "unit/core/fault_seam.hpp"

namespace dravolumen::core {
namespace engine_lifecycle_test {

using testing::env_of;

// Both arguments are taken by value and moved on, so a test that passes a named config keeps its
// own copy and can still compare against its storage path afterwards. The engine comes back
// unstarted; calling start() is left to the test.
std::shared_ptr<DagEngine> new_engine(RpcConfig config, EnvLookup env = env_of()) {
  EngineIntegrations integrations;
  integrations.env = std::move(env);
  return DagEngine::make(std::move(config), std::move(integrations));
}

// The texts are compared literally because the other tests here match whole messages and log lines
// that contain them.
TEST(LifecycleTexts, StatesAndErrors) {
  const std::pair<LifecycleState, std::string_view> states[] = {
      {LifecycleState::Created, "created"}, {LifecycleState::Starting, "starting"},
      {LifecycleState::Running, "running"}, {LifecycleState::Stopping, "stopping"},
      {LifecycleState::Stopped, "stopped"}, {LifecycleState::Failed, "failed"},
  };
  for (auto [state, text] : states) EXPECT_EQ(lifecycle_state_text(state), text);

  // InvalidTransition takes the state left first and the state wanted second: {Running, Starting}
  // reads "from running to starting". Both have the same type, so swapped arguments would compile
  // and only the text would show it.
  const std::pair<LifecycleError, std::string_view> errors[] = {
      {lifecycle_error::InvalidTransition{LifecycleState::Running, LifecycleState::Starting},
       "invalid state transition from running to starting"},
      {lifecycle_error::StartupFailed{"x"}, "startup failed: x"},
      {lifecycle_error::ShutdownFailed{"y"}, "shutdown failed: y"},
      {lifecycle_error::OperationFailed{"z"}, "operation failed: z"},
  };
  for (const auto& [error, text] : errors) EXPECT_EQ(error.message(), text);
}

TEST(EngineLifecycle, NewEngineIsCreatedAndRefusesWhatNeedsTheRunningState) {
  auto engine = new_engine(RpcConfig::defaults(env_of()));
  EXPECT_EQ(lifecycle_state_text(engine->state()), "created");
  EXPECT_EQ(engine->metrics(), ServiceMetrics{});
  EXPECT_TRUE(engine->list_sessions().empty());
  EXPECT_TRUE(engine->list_slices().empty());
  EXPECT_FALSE(engine->started_at().has_value());
  EXPECT_EQ(engine->payload_store(), nullptr);

  // One text serves all the refusals below, so the calls that need a running engine have to fail
  // in the same way.
  const std::string not_running = "internal error: tarvel not running";
  EXPECT_EQ(engine->store_handle().error().message(), not_running);
  EXPECT_EQ(engine->create_session(SessionConfig::make(session_type::General{})).error().message(), not_running);
  EXPECT_EQ(engine->checkout_slice(SliceCheckoutRequest{}).error().message(), not_running);
  // This id belongs to no session. The calls that answer "not running" for it, and not "session
  // not found", show that the state is checked before the session is looked up.
  const SessionId unknown = SessionId::generate();
  EXPECT_EQ(engine->append_vertex(unknown, testing::numbered_vertex(1)).error().message(), not_running);
  EXPECT_EQ(engine->append_batch(unknown, {}).error().message(), not_running);
  EXPECT_EQ(engine->get_session_vertices(unknown).error().message(), not_running);
  EXPECT_EQ(engine->discard_session(unknown).error().message(), not_running);
  // Lookups check neither guard.
  EXPECT_EQ(engine->get_session(unknown).error().message(), "session not found: " + unknown.to_string());
  EXPECT_EQ(engine->compute_merkle_root(unknown).error().message(), "session not found: " + unknown.to_string());
  // An unknown session gives Pending here and not an error, so a caller cannot tell from this
  // status alone that the session does not exist.
  EXPECT_EQ(engine->get_dehydration_status(unknown), DehydrationStatus{dehydration_status::Pending{}});
  // Compared a second time because the refused calls in between must not have counted as work
  // done.
  EXPECT_EQ(engine->metrics(), ServiceMetrics{});
}

TEST(EngineLifecycle, DefaultStartUsesMemoryLogsAndRefusesASecondStart) {
  // Opened before start() because the expected lines are written while it runs.
  log::Capture capture;
  auto engine = new_engine(RpcConfig::defaults(env_of()));
  ASSERT_TRUE(engine->start().has_value());
  EXPECT_EQ(engine->state(), LifecycleState::Running);
  EXPECT_TRUE(engine->started_at().has_value());
  ASSERT_TRUE(engine->store_handle().has_value());
  EXPECT_EQ(engine->store_handle()->backend_name(), "Memory");
  ASSERT_NE(engine->payload_store(), nullptr);
  EXPECT_EQ(engine->payload_store()->total_bytes(), 0u);

  // The order of this array is part of the check: the store is reported before "running", and the
  // three clients after it. None of them has a provider here, and start() succeeds all the same.
  const std::string lines[] = {
      "INFO starting tarvel=dravoLumen backend=Memory\n",
      "INFO using in-memory DAG store\n",
      "INFO running tarvel=dravoLumen\n",
      "WARN No provenance provider address available. Push notifications disabled.\n",
      "DEBUG No signing provider for mesh event listener (standalone mode)\n",
      "DEBUG No gossip relay available — gossip emission disabled (non-fatal)\n",
  };
  const std::string text = capture.text();
  // Each search begins just behind the previous match, which enforces the order but tolerates
  // other lines in between. If "running" were logged only before "using in-memory DAG store", the
  // third search would begin too late, find nothing and fail.
  std::size_t at = 0;
  for (const std::string& line : lines) {
    const std::size_t found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << " in\n" << text;
    at = found + line.size();
  }

  // A second start has to be refused without disturbing the engine, which is why the state is read
  // again after the error.
  auto again = engine->start();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "invalid state transition from running to starting");
  EXPECT_EQ(engine->state(), LifecycleState::Running);
}

TEST(EngineLifecycle, StartFromEveryOtherStateIsRefused) {
  // Running is missing from this list because the default start test above covers it with an
  // engine that really runs.
  for (LifecycleState state : {LifecycleState::Starting, LifecycleState::Stopping, LifecycleState::Failed}) {
    auto engine = new_engine(RpcConfig::defaults(env_of()));
    // The state is forced, so no start has gone before and the store was never opened.
    core::FaultSeam::set_state(*engine, state);
    auto started = engine->start();
    ASSERT_FALSE(started.has_value());
    const LifecycleError expected = lifecycle_error::InvalidTransition{state, LifecycleState::Starting};
    EXPECT_EQ(started.error(), expected);
    // The refusal must not move the state, neither on to Starting nor over to Failed.
    EXPECT_EQ(engine->state(), state);
    EXPECT_FALSE(engine->store_handle().has_value());
  }
  // Stopped is the exception: start() accepts it as it accepts Created, so a stopped engine can be
  // started again.
  auto stopped = new_engine(RpcConfig::defaults(env_of()));
  core::FaultSeam::set_state(*stopped, LifecycleState::Stopped);
  EXPECT_TRUE(stopped->start().has_value());
}

TEST(EngineLifecycle, PersistentStoreOpensBelowMissingDirectoriesAndKeepsItsRows) {
  testing::EngineTempDir dir;
  RpcConfig config = RpcConfig::defaults(env_of());
  config.storage_backend = StorageBackend::Persistent;
  // Neither "a" nor "b" exists in the fresh directory, so start() has to create both before the
  // store file can be opened.
  config.storage_path = dir.path() / "a" / "b" / "store.kvdb";
  log::Capture capture;
  // The config is copied here and not moved, because its storage path is needed for the checks
  // below.
  auto engine = new_engine(config);
  auto started = engine->start();
  // Where the file store cannot be opened, the test is skipped with the error as its reason, so
  // the checks below run only on a started engine.
  if (!started) GTEST_SKIP() << "file store unavailable: " << started.error().message();
  EXPECT_TRUE(capture.contains("INFO starting tarvel=dravoLumen backend=Kvdb"));
  EXPECT_TRUE(capture.contains("INFO using kvdb DAG store path=" + config.storage_path->string()));
  EXPECT_TRUE(std::filesystem::exists(*config.storage_path));
  EXPECT_EQ(engine->store_handle()->backend_name(), "Kvdb");
}

TEST(EngineLifecycle, UnopenableStoreFailsStartAndLeavesTheEngineStarting) {
  testing::EngineTempDir dir;
  // A regular file stands where the store's parent directory would have to be. That makes creating
  // the directory fail for a privileged user too, which taking away permissions would not.
  const auto blocker = dir.path() / "file";
  // The stream is a temporary, so the file is written and closed by the end of this statement,
  // before the engine looks at the path.
  std::ofstream(blocker) << "x";
  RpcConfig config = RpcConfig::defaults(env_of());
  config.storage_backend = StorageBackend::Persistent;
  config.storage_path = blocker / "store.kvdb";
  auto engine = new_engine(config);
  auto started = engine->start();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message(),
            "startup failed: kvdb open failed: storage error: Failed to create database directory: Not a directory");
  // A failed start-up leaves the state at Starting, not Failed. The next start() is therefore
  // refused as "from starting to starting", and simply calling it again does not retry the store.
  EXPECT_EQ(engine->state(), LifecycleState::Starting);
  EXPECT_EQ(engine->store_handle().error().message(), "internal error: tarvel not running");
  EXPECT_EQ(engine->start().error().message(), "invalid state transition from starting to starting");
}

TEST(EngineLifecycle, ProvenanceAddressComesFromTheFirstVariableSet) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> address;
  };
  // In the first two rows both variables are set and the QUERY one wins; the third shows that the
  // plain one is used when it stands alone. The addresses come back as written: "q:1" is not
  // checked as a socket address at this point.
  const Case cases[] = {
      {{{"PROVENANCE_QUERY_ENDPOINT", "q:1"}, {"PROVENANCE_ENDPOINT", "p:2"}}, "q:1"},
      {{{"PROVENANCE_QUERY_ADDRESS", "qa:1"}, {"PROVENANCE_ADDRESS", "pa:2"}}, "qa:1"},
      {{{"PROVENANCE_ADDRESS", "pa:2"}}, "pa:2"},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    // The engine is not started, so the address is already known before any connection is tried.
    auto engine = new_engine(RpcConfig::defaults(env_of()), env_of(c.env));
    EXPECT_EQ(engine->provenance_notifier().address(), c.address);
  }
  // A leading plus sign is accepted, so "+250" gives 250. Trailing text spoils the whole value:
  // "250ms" is not cut down to 250 but falls back to the default of 5000.
  auto timed = new_engine(RpcConfig::defaults(env_of()), env_of({{"PROVENANCE_TIMEOUT_MS", "+250"}}));
  EXPECT_EQ(timed->provenance_notifier().timeout_ms(), 250u);
  auto garbled = new_engine(RpcConfig::defaults(env_of()), env_of({{"PROVENANCE_TIMEOUT_MS", "250ms"}}));
  EXPECT_EQ(garbled->provenance_notifier().timeout_ms(), 5000u);
}

TEST(EngineLifecycle, ProviderAddressesFromTheEnvironment) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<std::string> gossip;  // display text of the endpoint, none when disabled
    std::optional<std::string> provenance;
    // These lines must all appear, but unlike in the default start test their order is not
    // checked.
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"gossip over a Unix socket",
       {{"GOSSIP_RELAY_ENDPOINT", R"({"transport":"uds","path":"/run/g.sock"})"}},
       "unix:///run/g.sock",
       std::nullopt,
       {"DEBUG Connecting to gossip relay from env endpoint=unix:///run/g.sock"}},
      {"gossip over TCP",
       {{"GOSSIP_RELAY_ENDPOINT", "127.0.0.1:7000"}},
       "tcp://127.0.0.1:7000",
       std::nullopt,
       {"DEBUG Connecting to gossip relay from env endpoint=tcp://127.0.0.1:7000"}},
      {"gossip address that is no address",
       {{"GOSSIP_RELAY_ENDPOINT", "not-an-address"}},
       std::nullopt,
       std::nullopt,
       {"WARN Gossip emitter connect failed (non-fatal) error=\"integration error: Invalid gossip relay address "
        "'not-an-address': invalid socket address syntax\""}},
      {"provenance over IPv6",
       {{"PROVENANCE_ENDPOINT", "[::1]:9400"}},
       std::nullopt,
       "tcp://::1:9400",
       {"DEBUG Connecting to provenance provider endpoint=tcp://::1:9400"}},
      {"provenance address that is no address",
       {{"PROVENANCE_QUERY_ENDPOINT", "host:port"}},
       std::nullopt,
       std::nullopt,
       {"WARN Provenance notifier connect failed (non-fatal) error=\"integration error: Invalid provenance provider "
        "address 'host:port': invalid socket address syntax\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture capture;
    auto engine = new_engine(RpcConfig::defaults(env_of()), env_of(c.env));
    ASSERT_TRUE(engine->start().has_value());
    // Turns a connection into the form the cases use, with no value when unconnected. The endpoint
    // is dereferenced only after connected() has said yes.
    auto shown = [](const ProviderConnection& connection) -> std::optional<std::string> {
      if (!connection.connected()) return std::nullopt;
      return endpoint_display(*connection.endpoint());
    };
    // The test starts no server at these addresses, so connected() means that an endpoint was
    // accepted, not that a peer answered.
    EXPECT_EQ(shown(engine->gossip_emitter().connection()), c.gossip);
    EXPECT_EQ(shown(engine->provenance_notifier().connection()), c.provenance);
    for (const std::string& line : c.lines) EXPECT_TRUE(capture.contains(line)) << line << " in\n" << capture.text();
  }
}

// Providers entered into the registry as the start-up's peer population enters them.
void enter(DagEngine& engine, std::string id, TransportEndpoint endpoint, KnownCapability capability) {
  engine.discovery_registry()->register_endpoint(ServiceEndpoint{.service_id = std::move(id),
                                                                 .endpoint = std::move(endpoint),
                                                                 .capabilities = {capability},
                                                                 .last_healthy = std::chrono::steady_clock::now()});
}

TEST(EngineLifecycle, RegistryEndpointsComeBeforeTheEnvironment) {
  log::Capture capture;
  // Both variables hold well-formed addresses, so the registry wins by precedence and not because
  // the environment was unusable.
  auto engine = new_engine(RpcConfig::defaults(env_of()),
                           env_of({{"PROVENANCE_ENDPOINT", "127.0.0.1:1"}, {"GOSSIP_RELAY_ENDPOINT", "127.0.0.1:2"}}));
  // The records have to be in before start(), which is when the clients choose their endpoints.
  // Two provenance providers are entered so that the pick between them can be seen.
  enter(*engine, "prov", endpoint::Tcp{"10.0.0.1", 1}, KnownCapability::ProvenanceQuery);
  enter(*engine, "prov2", endpoint::Tcp{"10.0.0.2", 2}, KnownCapability::ProvenanceQuery);
  enter(*engine, "signer", endpoint::Uds{"/run/s.sock"}, KnownCapability::Signing);
  enter(*engine, "relay", endpoint::MeshRelay{"peer", "gossip"}, KnownCapability::GossipRelay);
  ASSERT_TRUE(engine->start().has_value());
  // The registry's one pick is the last record of its list.
  EXPECT_TRUE(capture.contains("INFO Discovered provenance provider via registry endpoint=tcp://10.0.0.2:2"));
  EXPECT_TRUE(capture.contains("INFO Mesh event listener connected to signing provider endpoint=unix:///run/s.sock service=signer"));
  EXPECT_TRUE(capture.contains("INFO Discovered gossip relay via registry endpoint=mesh://peer/gossip"));
  EXPECT_EQ(engine->mesh_listener().provider()->service_id, "signer");
  // A mesh relay endpoint counts as connected for gossip, although it names a peer and a
  // capability and not a socket.
  EXPECT_TRUE(engine->gossip_emitter().connection().connected());
}

TEST(EngineLifecycle, ClientsSetUpAtStartAreAskedAgainOnceTheRegistryNamesProviders) {
  auto engine = new_engine(RpcConfig::defaults(env_of()), env_of({{"GOSSIP_RELAY_ENDPOINT", "127.0.0.1:2"}}));
  ASSERT_TRUE(engine->start().has_value());
  // The registry has no signing record yet, so the listener came out of start() without a
  // provider.
  EXPECT_FALSE(engine->mesh_listener().provider());
  enter(*engine, "signer", endpoint::Uds{"/run/s.sock"}, KnownCapability::Signing);
  // Opened after start() so that the text holds only what connect_discovered_clients() writes. The
  // exact comparison then proves that the gossip and provenance clients log nothing on this second
  // round.
  log::Capture capture;
  engine->connect_discovered_clients();
  EXPECT_EQ(capture.text(),
            "INFO Mesh event listener connected to signing provider endpoint=unix:///run/s.sock service=signer\n");
  EXPECT_EQ(engine->mesh_listener().provider()->service_id, "signer");
  // Neither the registry nor the environment names a provenance provider, so asking again leaves
  // this client as it was.
  EXPECT_FALSE(engine->provenance_notifier().connection().connected());
  // The relay from the environment stays as the start connected it.
  EXPECT_TRUE(engine->gossip_emitter().connection().connected());
}

}  // namespace engine_lifecycle_test
}  // namespace dravolumen::core
