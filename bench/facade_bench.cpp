// The service facade next to the engine calls it stands on: an append_event (standalone, so
// building the vertex and asking for a signer are the extra work) against the engine's
// append_vertex of the same events; a session_tree_hash hit against get_merkle_root of a
// 100 000-vertex session; branching at the tip of a 100 000-vertex chain and federating 10 000
// unsigned vertices without gate against one engine append_batch of the same vertices.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "core/engine/dag_engine.hpp"
#include "append_requests.hpp"
#include "engine_warmup.hpp"
#include "ratio_reporter.hpp"
#include "rpc/service/dravolumen_rpc_server.hpp"

namespace dravolumen::rpc {
namespace {

// Answers every lookup with nothing, so the engine's defaults and its integrations do not vary
// with the environment variables of the shell that runs the benchmark.
std::optional<std::string> facade_bench_env(std::string_view) { return std::nullopt; }

// Each call builds and starts an engine of its own, so sessions and heap growth in one append or
// federate benchmark do not carry over into its pair's engine.
std::shared_ptr<core::DagEngine> facade_bench_engine() {
  core::EngineIntegrations integrations;
  integrations.env = facade_bench_env;
  auto engine = core::DagEngine::make(core::RpcConfig::defaults(facade_bench_env), std::move(integrations));
  (void)engine->start();
  return engine;
}

// ---- append ------------------------------------------------------------------------------

constexpr std::size_t kFacadeAppendRounds = 20'000;

void BM_FacadeAppendEvent(benchmark::State& state) {
  auto engine = facade_bench_engine();
  bench::warm_engine_heap(*engine, kFacadeAppendRounds);
  DravoLumenRpcServer server(engine);
  const core::SessionId session = bench::largest_session(*engine);
  // The first event has no parents and is appended untimed. Its id fills the one slot of
  // `parents`, so each timed append names exactly one parent, the first included.
  std::vector<core::VertexId> parents{*server.append_event({}, bench::game_event_request(session, {}))};
  for (auto _ : state) {
    auto id = server.append_event({}, bench::game_event_request(session, parents));
    // Moving the single parent on to the new vertex keeps the session a chain with a frontier of
    // one, however many rounds have run.
    parents[0] = *id;
  }
}
// The count equals the one given to the warm-up, and it becomes part of the reported name as
// "/iterations:20000". The ratio below looks the benchmark up by that name, so a changed count
// must be changed there too.
BENCHMARK(BM_FacadeAppendEvent)->Iterations(kFacadeAppendRounds);

void BM_FacadeRawEngineAppendVertex(benchmark::State& state) {
  auto engine = facade_bench_engine();
  bench::warm_engine_heap(*engine, kFacadeAppendRounds);
  const core::SessionId session = bench::largest_session(*engine);
  // This untimed root takes timestamp 0, which is why `n` starts at 1: the timed vertices get 1,
  // 2, 3 and so on, without repeating one.
  std::vector<core::VertexId> parents{*engine->append_vertex(session, bench::chained_vertices(0, 1).front())};
  std::uint64_t n = 1;
  for (auto _ : state) {
    // Built inside the timed loop because it is moved into the vertex each round; the facade side
    // likewise builds its request inside its loop.
    core::Metadata metadata{{"score", core::MetadataValue("17")}, {"zone", core::MetadataValue("north")}};
    auto id = engine->append_vertex(
        session, core::Vertex::make(core::event::GameEvent{"arena", "round_won"}, parents,
                                    core::Did("did:key:z6Mkexample"), std::nullopt, std::move(metadata),
                                    core::Timestamp{n++}));
    parents[0] = *id;
  }
}
BENCHMARK(BM_FacadeRawEngineAppendVertex)->Iterations(kFacadeAppendRounds);

bench::RegisterRatio facade_append_ratio("facade append_event over engine append_vertex", "BM_FacadeAppendEvent/iterations:20000",
                                         "BM_FacadeRawEngineAppendVertex/iterations:20000", 1.3);

// ---- tree hash ---------------------------------------------------------------------------

struct FacadeTreeRig {
  // Declared before `session`, whose initializer dereferences it; members are initialized in
  // declaration order, so swapping the two would use an empty pointer.
  std::shared_ptr<core::DagEngine> engine = facade_bench_engine();
  core::SessionId session = bench::largest_session(*engine);
  FacadeTreeRig() { (void)engine->append_batch(session, bench::chained_vertices(0, 100'000)); }
};
// Built on first use and kept until exit. The benchmarks reach it before their timed loops, so
// filling it is not measured. They must leave its session unchanged, since later ones read the
// same 100,000 vertices.
FacadeTreeRig& facade_tree_rig() {
  static FacadeTreeRig rig;
  return rig;
}

// One call before the loop computes the hash, leaving the timed calls to measure repeated requests
// on an unchanged session.
void BM_FacadeTreeHashHit100k(benchmark::State& state) {
  DravoLumenRpcServer server(facade_tree_rig().engine);
  (void)server.session_tree_hash({}, facade_tree_rig().session);
  for (auto _ : state) benchmark::DoNotOptimize(server.session_tree_hash({}, facade_tree_rig().session));
}
BENCHMARK(BM_FacadeTreeHashHit100k);

void BM_FacadeMerkleRoot100k(benchmark::State& state) {
  DravoLumenRpcServer server(facade_tree_rig().engine);
  for (auto _ : state) benchmark::DoNotOptimize(server.get_merkle_root({}, facade_tree_rig().session));
}
BENCHMARK(BM_FacadeMerkleRoot100k)->Unit(benchmark::kMillisecond);

// A root taking 50 ms would put the 0.01 target at 0.5 ms per hit. Neither name has an iterations
// suffix, because neither benchmark fixes its count.
bench::RegisterRatio facade_tree_ratio("session_tree_hash hit over get_merkle_root, 100k", "BM_FacadeTreeHashHit100k",
                                       "BM_FacadeMerkleRoot100k", 0.01);

// ---- branch and federate -----------------------------------------------------------------

void BM_FacadeBranchTip100k(benchmark::State& state) {
  DravoLumenRpcServer server(facade_tree_rig().engine);
  auto walk = facade_tree_rig().engine->get_session_vertices(facade_tree_rig().session);
  // Taken from the back of the walk, which for this chain is the vertex with all the others as
  // ancestors, so the branch covers the full 100,000.
  const core::VertexId tip = *walk->back().id();
  for (auto _ : state) {
    auto branched = server.branch_session({}, facade_tree_rig().session, tip, std::nullopt, std::nullopt);
    // Discarding is kept off the clock, and doing it every round stops the shared engine from
    // piling up another 100,000-vertex session each time.
    state.PauseTiming();
    (void)facade_tree_rig().engine->discard_session(branched->session_id);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FacadeBranchTip100k)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FacadeRawAppendBatch100k(benchmark::State& state) {
  auto& rig = facade_tree_rig();
  for (auto _ : state) {
    state.PauseTiming();
    // Read again each round because the append below moves the vertices away; the clock is stopped
    // so that only the append counts.
    auto vertices = rig.engine->get_session_vertices(rig.session);
    const core::SessionId target = bench::largest_session(*rig.engine);
    state.ResumeTiming();
    benchmark::DoNotOptimize(rig.engine->append_batch(target, std::move(*vertices)));
    state.PauseTiming();
    (void)rig.engine->discard_session(target);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FacadeRawAppendBatch100k)->Unit(benchmark::kMillisecond)->Iterations(3);

bench::RegisterRatio facade_branch_ratio("branch at the tip of 100k over one append_batch of them",
                                         "BM_FacadeBranchTip100k/iterations:3", "BM_FacadeRawAppendBatch100k/iterations:3",
                                         2.0);

// The two 10 000-vertex benchmarks run one untimed round first and discard each round's
// session untimed, so both work in a heap of the same size and neither pays alone for the
// process's first touch of memory the other then reuses.
void BM_FacadeFederate10k(benchmark::State& state) {
  auto engine = facade_bench_engine();
  DravoLumenRpcServer server(engine);
  // Warm-up timestamps start at 2^40, far above the 0 to 99,999 used by the ten timed rounds, so
  // no timed vertex repeats a warm-up one.
  const core::SessionId warm = bench::largest_session(*engine);
  (void)server.federate({}, warm, bench::chained_vertices(1ULL << 40, 10'000), std::nullopt, false);
  (void)engine->discard_session(warm);
  std::uint64_t first = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<core::Vertex> vertices = bench::chained_vertices(first, 10'000);
    // Round one uses timestamps 0 to 9,999, round two 10,000 to 19,999, so no round hands the
    // engine vertices it has met before.
    first += 10'000;
    const core::SessionId target = bench::largest_session(*engine);
    state.ResumeTiming();
    benchmark::DoNotOptimize(server.federate({}, target, std::move(vertices), std::nullopt, false));
    state.PauseTiming();
    (void)engine->discard_session(target);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FacadeFederate10k)->Unit(benchmark::kMillisecond)->Iterations(10);

// Mirrors the federate benchmark step by step, with the same warm-up, timestamps and batch size on
// its own engine, leaving the timed call as the difference.
void BM_FacadeRawAppendBatch10k(benchmark::State& state) {
  auto engine = facade_bench_engine();
  const core::SessionId warm = bench::largest_session(*engine);
  (void)engine->append_batch(warm, bench::chained_vertices(1ULL << 40, 10'000));
  (void)engine->discard_session(warm);
  std::uint64_t first = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<core::Vertex> vertices = bench::chained_vertices(first, 10'000);
    first += 10'000;
    const core::SessionId target = bench::largest_session(*engine);
    state.ResumeTiming();
    benchmark::DoNotOptimize(engine->append_batch(target, std::move(vertices)));
    state.PauseTiming();
    (void)engine->discard_session(target);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FacadeRawAppendBatch10k)->Unit(benchmark::kMillisecond)->Iterations(10);

// Both names carry the count of 10 set at registration; the 1.5 target means 15 ms of federating
// for a 10 ms append.
bench::RegisterRatio facade_federate_ratio("federate 10k unsigned, no gate, over one append_batch of them",
                                           "BM_FacadeFederate10k/iterations:10", "BM_FacadeRawAppendBatch10k/iterations:10",
                                           1.5);

}  // namespace
}  // namespace dravolumen::rpc
