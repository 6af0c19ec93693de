#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/engine/dag_engine.hpp"
#include "core/base/log.hpp"
#include "unit/core/engine/engine_test_support.hpp"
#include "unit/core/clients/adapters/call_only_adapter.hpp"

namespace dravolumen::core {
namespace engine_signing_test {

using testing::env_of;

// A registry source with a scripted answer for "crypto:signing", counting the queries.
class ScriptedSource : public DiscoverySource {
 public:
  explicit ScriptedSource(DiscoveryOutcome answer) : answer_(std::move(answer)) {}
  DiscoveryOutcome discover(std::string_view capability) override {
    if (capability != "crypto:signing") return discovery::NoProvider{};
    ++calls;
    // Long enough for the other callers to arrive while this discovery runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard lock(mutex_);
    return answer_;
  }
  void set(DiscoveryOutcome answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  std::atomic<int> calls{0};

 private:
  std::mutex mutex_;
  DiscoveryOutcome answer_;
};

class NullAdapter : public testing::CallOnlyAdapter {
 public:
  std::expected<std::string, CoreError> call(std::string_view, std::string_view) override { return "null"; }
};

struct Rig {
  std::shared_ptr<ScriptedSource> source;
  std::chrono::steady_clock::time_point now{};
  std::shared_ptr<DagEngine> engine;

  explicit Rig(DiscoveryOutcome answer, bool with_source = true) {
    if (with_source) source = std::make_shared<ScriptedSource>(std::move(answer));
    EngineIntegrations integrations;
    integrations.env = env_of();
    integrations.discovery_source = source;
    integrations.adapter_factory = [](const TransportEndpoint&) -> std::expected<std::shared_ptr<ProtocolAdapter>, CoreError> {
      return std::make_shared<NullAdapter>();
    };
    integrations.clock = [this] { return now; };
    engine = DagEngine::make(RpcConfig::defaults(env_of()), std::move(integrations));
  }
};

const std::string kDiscovering = "INFO 🔍 Discovering signing capability provider...\n";

TEST(SigningDiscovery, NoRegistrySourceMeansUnsignedAndIsRetriedOnlyAfterThirtySeconds) {
  Rig rig(discovery::NoProvider{}, /*with_source=*/false);
  log::Capture capture;
  EXPECT_EQ(rig.engine->signing_provider(), nullptr);
  EXPECT_EQ(capture.text(),
            kDiscovering +
                "DEBUG No signing provider available — vertices will be unsigned error=\"integration error: No signing "
                "provider available. Ensure discovery registry has at least one service providing 'crypto:signing'.\"\n");
  capture.clear();
  rig.now += std::chrono::seconds(29);
  EXPECT_EQ(rig.engine->signing_provider(), nullptr);
  EXPECT_EQ(capture.text(), "");
  rig.now += std::chrono::seconds(1);
  EXPECT_EQ(rig.engine->signing_provider(), nullptr);
  EXPECT_TRUE(capture.contains(kDiscovering));
}

TEST(SigningDiscovery, DiscoveryFailuresAreRememberedAsNone) {
  const std::pair<DiscoveryOutcome, std::string> cases[] = {
      {discovery::InProgress{}, "integration error: Signing provider discovery in progress"},
      {discovery::Failed{"registry down"}, "integration error: Discovery failed: registry down"},
      {discovery::Endpoints{}, "integration error: No signing providers in available list"},
      {discovery::Endpoints{{{"relay", endpoint::MeshRelay{"p1", "crypto"}}}},
       "integration error: Mesh relay transport not yet implemented (peer: p1, cap: crypto). Direct transport required."},
  };
  for (const auto& [answer, error] : cases) {
    Rig rig(answer);
    log::Capture capture;
    EXPECT_EQ(rig.engine->signing_provider(), nullptr) << error;
    EXPECT_TRUE(capture.contains("DEBUG No signing provider available — vertices will be unsigned error=\"" + error + "\""))
        << capture.text();
  }
}

TEST(SigningDiscovery, AFoundProviderIsKeptForGoodAndTheFirstListedIsUsed) {
  Rig rig(discovery::Endpoints{{{"signer-a", endpoint::Tcp{"10.0.0.1", 9000}}, {"signer-b", endpoint::Uds{"/s"}}}});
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
  rig.source->set(discovery::NoProvider{});
  rig.now += std::chrono::hours(1);
  EXPECT_EQ(rig.engine->signing_provider(), client);
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(rig.source->calls.load(), 1);
}

TEST(SigningDiscovery, ALaterDiscoveryFindsAProviderThatRegisteredMeanwhile) {
  Rig rig(discovery::NoProvider{});
  EXPECT_EQ(rig.engine->signing_provider(), nullptr);
  rig.source->set(discovery::Endpoints{{{"signer", endpoint::Uds{"/run/s"}}}});
  EXPECT_EQ(rig.engine->signing_provider(), nullptr);  // within 30 s: the failure is kept
  rig.now += std::chrono::seconds(31);
  auto client = rig.engine->signing_provider();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->endpoint, "unix:///run/s");
  EXPECT_EQ(rig.source->calls.load(), 2);
}

TEST(SigningDiscovery, ConcurrentFirstCallsRunOneDiscovery) {
  Rig rig(discovery::Endpoints{{{"signer", endpoint::Tcp{"127.0.0.1", 1}}}});
  log::Capture capture;
  std::vector<std::shared_ptr<const SigningClient>> answers(10);
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i) threads.emplace_back([&, i] { answers[i] = rig.engine->signing_provider(); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(rig.source->calls.load(), 1);
  for (const auto& answer : answers) EXPECT_EQ(answer, answers.front());
  const std::string text = capture.text();
  EXPECT_EQ(text.find(kDiscovering), text.rfind(kDiscovering));
}

}  // namespace engine_signing_test
}  // namespace dravolumen::core
