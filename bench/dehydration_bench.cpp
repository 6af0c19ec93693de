// Dehydration next to the root it contains: dehydrating a 100 000-vertex session standalone (the
// walk, the root, the summary, the local-only reference and the statuses) against
// compute_merkle_root of the same session in the same run.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "core/engine/dag_engine.hpp"
#include "engine_warmup.hpp"
#include "ratio_reporter.hpp"

namespace dravolumen::core {
namespace {

std::optional<std::string> dehydration_bench_env(std::string_view) { return std::nullopt; }

// One engine with one session of 100 000 chained vertices by two agents, made once.
struct DehydrationBenchRig {
  std::shared_ptr<DagEngine> engine;
  SessionId session;

  DehydrationBenchRig() {
    EngineIntegrations integrations;
    integrations.env = dehydration_bench_env;
    engine = DagEngine::make(RpcConfig::defaults(dehydration_bench_env), std::move(integrations));
    (void)engine->start();
    session = bench::largest_session(*engine);
    std::vector<Vertex> vertices;
    vertices.reserve(100'000);
    std::optional<VertexId> previous;
    for (std::uint64_t i = 0; i < 100'000; ++i) {
      std::vector<VertexId> parents;
      if (previous) parents.push_back(*previous);
      Metadata metadata;
      metadata.emplace("score", static_cast<std::int64_t>(i));
      vertices.push_back(Vertex::make(event::GameEvent{"arena", "round_won"}, std::move(parents),
                                      Did(i % 2 ? "did:key:odd" : "did:key:even"), PayloadRef{{}, i % 100},
                                      std::move(metadata), Timestamp{1'700'000'000'000'000'000ULL + i}));
      previous = *vertices.back().id();
    }
    (void)engine->append_batch(session, std::move(vertices));
  }
};

DehydrationBenchRig& dehydration_bench_rig() {
  static DehydrationBenchRig rig;
  return rig;
}

void BM_EngineDehydrate100k(benchmark::State& state) {
  DehydrationBenchRig& rig = dehydration_bench_rig();
  // The local-only WARN of each run goes nowhere: the benchmark installs no log sink.
  (void)rig.engine->dehydrate(rig.session);  // untimed: the first touch of the summary's memory
  for (auto _ : state) benchmark::DoNotOptimize(rig.engine->dehydrate(rig.session));
}
BENCHMARK(BM_EngineDehydrate100k)->Unit(benchmark::kMillisecond);

void BM_EngineMerkleRootForDehydration100k(benchmark::State& state) {
  DehydrationBenchRig& rig = dehydration_bench_rig();
  for (auto _ : state) benchmark::DoNotOptimize(rig.engine->compute_merkle_root(rig.session));
}
BENCHMARK(BM_EngineMerkleRootForDehydration100k)->Unit(benchmark::kMillisecond);

bench::RegisterRatio dehydration_ratio("dehydrate 100k standalone over compute_merkle_root of it", "BM_EngineDehydrate100k",
                                       "BM_EngineMerkleRootForDehydration100k", 2.0);

}  // namespace
}  // namespace dravolumen::core
