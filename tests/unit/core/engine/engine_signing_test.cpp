/*
 * Checks how the engine finds its signing provider and how long it keeps the answer.
 * signing_provider() asks the registry, which here draws on a scripted source for
 * "crypto:signing", and builds a client with the adapter factory. A client once found is kept and
 * returned again, while a failure is remembered as null for thirty seconds before a new discovery
 * is allowed. Rig supplies the source, the factory and a clock that moves only when a test changes
 * now, so these periods pass without waiting.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/engine/dag_engine.hpp"
#include "core/base/log.hpp"
#include "unit/core/clients/scripted_exchange.hpp"
#include "unit/core/engine/engine_test_support.hpp"
#include "unit/core/clients/adapters/call_only_adapter.hpp"

namespace dravolumen::core {
namespace engine_signing_test {

using testing::env_of;

using Answer = testing::ScriptedExchange::Answer;

// The discovery service's reply listing `providers` (service id, address) for "crypto:signing".
Answer signers(std::vector<std::pair<std::string, std::string>> providers) {
  // The list keeps the order given, which matters because the engine takes the first provider in
  // it.
  DiscoveryResponse response;
  for (auto& [id, address] : providers) response.result.push_back({id, address, {"crypto:signing"}});
  return response;
}

// Discovery only needs an adapter that exists; these tests never send a call through it.
class NullAdapter : public testing::CallOnlyAdapter {
 public:
  std::expected<std::string, CoreError> call(std::string_view, std::string_view) override { return "null"; }
};

// The engine is declared last and so is released first, while the clock value and the source it
// uses are still there.
struct Rig {
  std::shared_ptr<testing::ScriptedExchange> source = std::make_shared<testing::ScriptedExchange>();
  std::chrono::steady_clock::time_point now{};
  std::shared_ptr<DagEngine> engine;

  explicit Rig(Answer answer, bool with_source = true) {
    source->set("crypto:signing", std::move(answer));
    // Long enough for the other callers to arrive while a discovery runs.
    source->hold_each_for(std::chrono::milliseconds(20));
    EngineIntegrations integrations;
    integrations.env = env_of();
    if (with_source) source->install(integrations);
    // Ignores the endpoint and always succeeds, so no address in these tests has to be reachable.
    integrations.adapter_factory = [](const TransportEndpoint&) -> std::expected<std::shared_ptr<ProtocolAdapter>, CoreError> {
      return std::make_shared<NullAdapter>();
    };
    // Captures this, so the engine reads the now of this very Rig: the object must stay where it
    // is for as long as the engine may ask for the time.
    integrations.clock = [this] { return now; };
    engine = DagEngine::make(RpcConfig::defaults(env_of()), std::move(integrations));
  }
};

const std::string kDiscovering = "INFO 🔍 Discovering signing capability provider...\n";

TEST(SigningDiscovery, NoRegistrySourceMeansUnsignedAndIsRetriedOnlyAfterThirtySeconds) {
  Rig rig(signers({}), /*with_source=*/false);
  log::Capture capture;
  EXPECT_EQ(rig.engine->signing_provider(), nullptr);
  EXPECT_EQ(capture.text(),
            kDiscovering +
                "DEBUG No signing provider available — vertices will be unsigned error=\"integration error: No signing "
                "provider available. Ensure discovery registry has at least one service providing 'crypto:signing'.\"\n");
  capture.clear();
  // At 29 seconds the failure still counts, and the call neither searches nor logs. One more
  // second makes exactly 30, which is already enough for a new attempt.
  rig.now += std::chrono::seconds(29);
  EXPECT_EQ(rig.engine->signing_provider(), nullptr);
  EXPECT_EQ(capture.text(), "");
  rig.now += std::chrono::seconds(1);
  EXPECT_EQ(rig.engine->signing_provider(), nullptr);
  EXPECT_TRUE(capture.contains(kDiscovering));
}

TEST(SigningDiscovery, DiscoveryFailuresAreRememberedAsNone) {
  // The caller gets null both when the source fails and when it lists nobody; only the log line
  // tells the two apart.
  const std::pair<Answer, std::string> cases[] = {
      {std::unexpected(DiscoverySourceError{DiscoverySourceErrorKind::Connect, "registry down"}),
       "integration error: Discovery failed: discovery source connection failed: registry down"},
      {signers({}),
       "integration error: No signing provider available. Ensure discovery registry has at least one service "
       "providing 'crypto:signing'."},
  };
  for (const auto& [answer, error] : cases) {
    Rig rig(answer);
    log::Capture capture;
    EXPECT_EQ(rig.engine->signing_provider(), nullptr) << error;
    EXPECT_TRUE(capture.contains("DEBUG No signing provider available — vertices will be unsigned error=\"" + error + "\""))
        << capture.text();
  }
  // A relay endpoint can only be entered directly; its adapter cannot be built.
  Rig rig(signers({}));
  // The Rig's factory accepts any endpoint, so the error expected below has to come from the
  // handling of relay endpoints and not from the factory.
  rig.engine->discovery_registry()->register_endpoint(ServiceEndpoint{
      .service_id = "relay", .endpoint = endpoint::MeshRelay{"p1", "crypto"}, .capabilities = {KnownCapability::Signing}});
  log::Capture capture;
  EXPECT_EQ(rig.engine->signing_provider(), nullptr);
  EXPECT_TRUE(capture.contains("error=\"integration error: Mesh relay transport not yet implemented (peer: p1, cap: "
                               "crypto). Direct transport required.\""))
      << capture.text();
}

// Outcomes the registry itself never gives, as another source of outcomes might.
TEST(SigningDiscovery, OutcomesWithoutAProviderNameTheirCause) {
  const std::pair<DiscoveryOutcome, std::string> cases[] = {
      {discovery::Pending{}, "integration error: Signing provider discovery in progress"},
      {discovery::Found{}, "integration error: No signing providers in available list"},
      {discovery::Failed{"down"}, "integration error: Discovery failed: down"},
  };
  // from_outcome() is called directly, without an engine, so these causes are seen as returned
  // errors and not as log lines.
  for (const auto& [outcome, error] : cases) {
    auto client = SigningClient::from_outcome(outcome, {});
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message(), error);
  }
}

TEST(SigningDiscovery, AFoundProviderIsKeptForGoodAndTheFirstListedIsUsed) {
  Rig rig(signers({{"signer-a", "10.0.0.1:9000"}, {"signer-b", "/s"}}));
  log::Capture capture;
  auto client = rig.engine->signing_provider();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->service_id, "signer-a");
  EXPECT_EQ(client->endpoint, "tcp://10.0.0.1:9000");
  EXPECT_NE(client->adapter, nullptr);
  EXPECT_EQ(capture.text(), kDiscovering +
                                "INFO ✅ Discovered signing provider service=signer-a endpoint=tcp://10.0.0.1:9000\n"
                                "INFO Signing provider discovered — vertices will be signed\n");
  capture.clear();
  // The source now lists nobody and an hour goes by, yet neither may matter: the same client comes
  // back, nothing is logged and the source has been asked only once.
  rig.source->set("crypto:signing", signers({}));
  rig.now += std::chrono::hours(1);
  EXPECT_EQ(rig.engine->signing_provider(), client);
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(rig.source->calls("crypto:signing"), 1);
}

TEST(SigningDiscovery, ALaterDiscoveryFindsAProviderThatRegisteredMeanwhile) {
  Rig rig(signers({}));
  EXPECT_EQ(rig.engine->signing_provider(), nullptr);
  rig.source->set("crypto:signing", signers({{"signer", "/run/s"}}));
  EXPECT_EQ(rig.engine->signing_provider(), nullptr);  // within 30 s: the failure is kept
  rig.now += std::chrono::seconds(31);
  auto client = rig.engine->signing_provider();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->endpoint, "unix:///run/s");
  // Three calls but two searches: the middle one was answered from the remembered failure.
  EXPECT_EQ(rig.source->calls("crypto:signing"), 2);
}

TEST(SigningDiscovery, ConcurrentFirstCallsRunOneDiscovery) {
  Rig rig(signers({{"signer", "127.0.0.1:1"}}));
  log::Capture capture;
  // Sized before the threads start, so each writes to a slot of its own and the vector never
  // reallocates; no lock is needed.
  std::vector<std::shared_ptr<const SigningClient>> answers(10);
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i) threads.emplace_back([&, i] { answers[i] = rig.engine->signing_provider(); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(rig.source->calls("crypto:signing"), 1);
  // Equal pointers mean that the callers who arrived during the discovery were given its one
  // result and not clients of their own.
  for (const auto& answer : answers) EXPECT_EQ(answer, answers.front());
  const std::string text = capture.text();
  EXPECT_EQ(text.find(kDiscovering), text.rfind(kDiscovering));
}

}  // namespace engine_signing_test
}  // namespace dravolumen::core
