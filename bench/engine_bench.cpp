// The DAG engine's hot paths, each next to the raw cost of the same work: appends against the
// vertex-id computation they contain (same vertices, same thread count), the Merkle root and
// proof of a 100 000-vertex session against the same hashing over the walk's ids and vertices
// already in hand, the root kept from one call to the next against the first call after a
// change, and a walk against a plain copy of the same vertices. The ratios are
// printed after the runs; an append may cost the id plus at most twice the id again.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/dag_engine.hpp"
#include "core/model/merkle.hpp"
#include "core/model/vertex.hpp"
#include "engine_warmup.hpp"
#include "ratio_reporter.hpp"

namespace dravolumen::core {
namespace {

std::optional<std::string> no_env(std::string_view) { return std::nullopt; }

std::shared_ptr<DagEngine> started_engine() {
  EngineIntegrations integrations;
  integrations.env = no_env;
  RpcConfig config = RpcConfig::defaults(no_env);
  auto engine = DagEngine::make(std::move(config), std::move(integrations));
  (void)engine->start();
  return engine;
}

// A typical appended event: one parent (the previous vertex of its chain), an agent, a small
// struct kind and two metadata entries; `n` makes it unique.
Vertex typical_vertex(std::uint64_t n, std::vector<VertexId> parents) {
  Metadata metadata;
  metadata.emplace("score", static_cast<std::int64_t>(n));
  metadata.emplace("zone", std::string("north"));
  return Vertex::make(event::GameEvent{"arena", "round_won"}, std::move(parents), Did("did:key:z6Mkexample"),
                      std::nullopt, std::move(metadata), Timestamp{1'700'000'000'000'000'000ULL + n});
}

// `count` vertices as one chain from a genesis vertex, caches empty (as an append receives them).
std::vector<Vertex> chain(std::uint64_t first, std::size_t count) {
  std::vector<Vertex> out;
  out.reserve(count);
  std::optional<VertexId> previous;
  for (std::size_t i = 0; i < count; ++i) {
    std::vector<VertexId> parents;
    if (previous) parents.push_back(*previous);
    out.push_back(typical_vertex(first + i, std::move(parents)));
    previous = *out.back().id();  // computed on the side: the vertex keeps no cache
  }
  return out;
}

// ---- appends ----------------------------------------------------------------------------

constexpr benchmark::IterationCount kAppends = 50'000;

struct AppendRig {
  std::shared_ptr<DagEngine> engine;
  std::vector<SessionId> sessions;         // one per thread, or one shared
};
AppendRig* append_rig = nullptr;

// The first touch of fresh heap pages is charged by this machine's hypervisor at several
// microseconds per append, which would swamp the engine's own cost and make the ratio depend on
// the order of the runs. So the heap is kept (no trimming back to the system) and warmed once:
// with a throwaway engine appending as the runs do, and with as much memory touched and freed
// as a run builds and stores from one thread (the 1-thread run into a shared session all of its
// kSharedAppends vertices, from the benchmark's own thread; the 2-thread run half of them from
// each). The allocator gives each thread an arena of its own and hands the arenas of finished
// threads to new ones, and a run on n threads uses the benchmark's own thread and n - 1 new
// ones, so the warming runs on as many threads the same way: otherwise only the first thread's
// arena is warm, and every run on more threads pays faults one thread does not.
constexpr int kMaxAppendThreads = 8;
constexpr benchmark::IterationCount kSharedAppends = kMaxAppendThreads * kAppends;
// What a vertex of the runs takes of the heap, built and stored, with the tables it grows, with
// room to spare.
constexpr std::size_t kAppendedVertexHeapBytes = 1024;

void warm_heap() {
  static const bool warmed = [] {
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    auto engine = started_engine();
    auto warm_one = [&engine](int t) {
      {
        constexpr std::size_t kBlock = 4096;
        const std::size_t share = t == 0 ? kSharedAppends : kSharedAppends / 2;
        std::vector<std::unique_ptr<char[]>> blocks(share * kAppendedVertexHeapBytes / kBlock);
        for (auto& block : blocks) {
          block.reset(new char[kBlock]);
          std::memset(block.get(), 1, kBlock);
        }
      }
      const SessionId session = bench::largest_session(*engine);
      std::vector<Vertex> vertices = chain((100ULL + static_cast<std::uint64_t>(t)) << 32, kAppends);
      for (Vertex& vertex : vertices) (void)engine->append_vertex(session, std::move(vertex));
    };
    std::vector<std::thread> threads;
    for (int t = 1; t < kMaxAppendThreads; ++t) threads.emplace_back(warm_one, t);
    warm_one(0);
    for (std::thread& thread : threads) thread.join();
    return true;
  }();
  (void)warmed;
}

void setup_appends(const benchmark::State& state, bool shared_session) {
  warm_heap();
  append_rig = new AppendRig{started_engine(), {}};
  const SessionId shared = bench::largest_session(*append_rig->engine);
  for (int t = 0; t < state.threads(); ++t) {
    append_rig->sessions.push_back(shared_session ? shared : bench::largest_session(*append_rig->engine));
  }
}
void setup_one_session(const benchmark::State& state) { setup_appends(state, true); }
void setup_many_sessions(const benchmark::State& state) { setup_appends(state, false); }
void teardown_appends(const benchmark::State&) {
  delete append_rig;
  append_rig = nullptr;
}

void run_appends(benchmark::State& state) {
  const auto t = static_cast<std::size_t>(state.thread_index());
  DagEngine& engine = *append_rig->engine;
  const SessionId session = append_rig->sessions[t];
  // Built here, before the timed loop: a vertex is freed by the append that takes it, and
  // memory freed on a thread other than the one that allocated it goes back to the allocating
  // thread's arena under that arena's lock, which every thread would then contend for.
  std::vector<Vertex> vertices = chain(static_cast<std::uint64_t>(t) << 32, static_cast<std::size_t>(state.max_iterations));
  std::size_t next = 0;
  for (auto _ : state) benchmark::DoNotOptimize(engine.append_vertex(session, std::move(vertices[next++])));
}

// The runs, each on 1, 2 and 8 threads where it says so:
// - one session: all threads append into one session, kAppends each (its 8-thread run would be
//   the shared-session one, which stands for it);
// - shared session: the same kSharedAppends appends into one session, split evenly over the
//   threads, so that each run ends with a session of the same size and their throughputs differ
//   by the threads alone (with kAppends per thread, the 8-thread run fills a session eight times
//   the size of the 1-thread one, whose tables outgrow the caches: one thread appending into
//   that larger session is itself a quarter to a third slower);
// - own sessions: each thread appends kAppends into a session of its own;
// - raw: the id computation of the same vertices, per thread, the cost the others are set
//   against.
//
// Their ratios move with where the machine puts the threads: a session's lines go from core to
// core at every change of writer, and a round trip between two of this machine's cores takes
// from about 100 to over 800 ns depending on the pair, which changes within the hour. So the
// runs go in rounds, each round all of them back to back, and each ratio is the median of the
// rounds' ratios, each taken within one round.
constexpr int kRounds = 7;
void BM_EngineAppendOneSession(benchmark::State& state) { run_appends(state); }
void BM_EngineAppendSharedSession(benchmark::State& state) { run_appends(state); }
void BM_EngineAppendManySessions(benchmark::State& state) { run_appends(state); }
void BM_RawVertexIdOfAppends(benchmark::State& state) {
  const std::vector<Vertex> vertices = chain(static_cast<std::uint64_t>(state.thread_index()) << 32, 4096);
  std::size_t next = 0;
  for (auto _ : state) benchmark::DoNotOptimize(vertices[next++ & 4095].hash_canonical_bytes());
}

const bool kAppendRuns = [] {
  using Function = void (*)(benchmark::State&);
  auto in_round = [](const char* name, Function function, int round) {
    return benchmark::RegisterBenchmark((std::string(name) + "/round:" + std::to_string(round)).c_str(), function);
  };
  for (int round = 0; round < kRounds; ++round) {
    in_round("BM_EngineAppendOneSession", BM_EngineAppendOneSession, round)
        ->Setup(setup_one_session)->Teardown(teardown_appends)->Iterations(kAppends)
        ->Threads(1)->Threads(2)->UseRealTime();
    for (int threads : {1, 2, kMaxAppendThreads}) {
      in_round("BM_EngineAppendSharedSession", BM_EngineAppendSharedSession, round)
          ->Setup(setup_one_session)->Teardown(teardown_appends)->Iterations(kSharedAppends / threads)
          ->Threads(threads)->UseRealTime();
    }
    in_round("BM_EngineAppendManySessions", BM_EngineAppendManySessions, round)
        ->Setup(setup_many_sessions)->Teardown(teardown_appends)->Iterations(kAppends)
        ->Threads(1)->Threads(2)->Threads(kMaxAppendThreads)->UseRealTime();
    in_round("BM_RawVertexIdOfAppends", BM_RawVertexIdOfAppends, round)
        ->Threads(1)->Threads(2)->Threads(kMaxAppendThreads)->UseRealTime();
  }
  return true;
}();

// ---- a growing session ------------------------------------------------------------------

// One thread appends 430,000 parentless vertices (each a genesis vertex and a frontier one, as
// the load benches append) into one session, timing every append: the session's tables grow
// under its write lock all the while, and an append that has to wait for one to be rebuilt
// whole is a pause of every writer of the session. Counters: the median and the longest
// append, and the share of the run's time spent in appends over 100 us.
constexpr std::size_t kGrowingAppends = 430'000;

void BM_EngineAppendGrowingSession(benchmark::State& state) {
  warm_heap();
  for (auto _ : state) {
    state.PauseTiming();
    auto engine = started_engine();
    const SessionId session = bench::largest_session(*engine);
    std::vector<Vertex> vertices;
    vertices.reserve(kGrowingAppends);
    for (std::size_t i = 0; i < kGrowingAppends; ++i) vertices.push_back(typical_vertex(i, {}));
    std::vector<std::int64_t> took(kGrowingAppends);
    state.ResumeTiming();
    for (std::size_t i = 0; i < kGrowingAppends; ++i) {
      const auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(engine->append_vertex(session, std::move(vertices[i])));
      took[i] = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    }
    state.PauseTiming();
    const std::int64_t total = std::accumulate(took.begin(), took.end(), std::int64_t{0});
    std::int64_t stalled = 0;
    for (std::int64_t ns : took) stalled += ns > 100'000 ? ns : 0;
    std::nth_element(took.begin(), took.begin() + kGrowingAppends / 2, took.end());
    state.counters["median_us"] = static_cast<double>(took[kGrowingAppends / 2]) / 1e3;
    state.counters["longest_us"] = static_cast<double>(*std::max_element(took.begin(), took.end())) / 1e3;
    state.counters["stalled_share"] = static_cast<double>(stalled) / static_cast<double>(total);
    engine.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_EngineAppendGrowingSession)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- memory -----------------------------------------------------------------------------

constexpr std::uint64_t kStoredVertices = 1'000'000;

std::uint64_t resident_bytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (!statm) return 0;
  unsigned long long size = 0, resident = 0;
  const int read = std::fscanf(statm, "%llu %llu", &size, &resident);
  std::fclose(statm);
  return read == 2 ? resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

std::uint64_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// The growth of the process over a million appended vertices of the typical kind, each built
// and appended in turn (one chain), per vertex; the vertices' canonical bytes beside it.
void BM_EngineBytesPerStoredVertex(benchmark::State& state) {
  for (auto _ : state) {
    auto engine = started_engine();
    const SessionId session = bench::largest_session(*engine);
    malloc_trim(0);
    const std::uint64_t rss_before = resident_bytes();
    const std::uint64_t heap_before = heap_in_use();
    const std::uint64_t counted_before = engine->store_budget()->held_bytes;
    std::uint64_t canonical = 0;
    std::optional<VertexId> previous;
    for (std::uint64_t i = 0; i < kStoredVertices; ++i) {
      std::vector<VertexId> parents;
      if (previous) parents.push_back(*previous);
      Vertex vertex = typical_vertex(i, std::move(parents));
      canonical += (*vertex.to_canonical_bytes())->size();
      previous = *engine->append_vertex(session, std::move(vertex));
    }
    const double count = static_cast<double>(kStoredVertices);
    state.counters["process_bytes"] = static_cast<double>(resident_bytes() - rss_before) / count;
    state.counters["heap_bytes"] = static_cast<double>(heap_in_use() - heap_before) / count;
    state.counters["canonical_bytes"] = static_cast<double>(canonical) / count;
    state.counters["counted_bytes"] = static_cast<double>(engine->store_budget()->held_bytes - counted_before) / count;
    state.counters["budget_bytes"] = 2 * static_cast<double>(canonical) / count + 128;
  }
}
BENCHMARK(BM_EngineBytesPerStoredVertex)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- a 100 000-vertex session -----------------------------------------------------------

constexpr std::size_t kSessionVertices = 100'000;

// A session shaped as a tree: every vertex has one parent, the vertex half its index away, so
// the walk runs through wide levels rather than one long chain.
struct BigSession {
  std::shared_ptr<DagEngine> engine = started_engine();
  SessionId session = bench::largest_session(*engine);
  std::vector<Vertex> walk;
  std::vector<VertexId> walk_ids;

  BigSession() {
    std::vector<VertexId> ids;
    std::vector<Vertex> batch;
    for (std::size_t i = 0; i < kSessionVertices; ++i) {
      std::vector<VertexId> parents;
      if (i > 0) parents.push_back(ids[(i - 1) / 2]);
      batch.push_back(typical_vertex(i, std::move(parents)));
      ids.push_back(*batch.back().id());
      if (batch.size() == 10'000) {
        (void)engine->append_batch(session, std::move(batch));
        batch.clear();
      }
    }
    walk = *engine->get_session_vertices(session);
    for (const Vertex& v : walk) walk_ids.push_back(*v.id());
  }
};

BigSession& big_session() {
  static BigSession session;
  return session;
}
// One of its own for the root after a change, which grows by a vertex per iteration: the other
// runs keep the session they compare against its walk.
BigSession& changing_session() {
  static BigSession session;
  return session;
}

void BM_EngineMerkleRoot100k(benchmark::State& state) {
  BigSession& big = big_session();
  for (auto _ : state) benchmark::DoNotOptimize(big.engine->compute_merkle_root(big.session));
}
BENCHMARK(BM_EngineMerkleRoot100k)->Unit(benchmark::kMillisecond);

// The root as "dag.merkle.root" asks for it, kept until the session changes: the first call
// after a change walks the session (each iteration appends one vertex first, untimed), a
// second call answers the kept root.
void BM_EngineMerkleRootAfterChange100k(benchmark::State& state) {
  BigSession& big = changing_session();
  std::uint64_t n = kSessionVertices;
  for (auto _ : state) {
    state.PauseTiming();
    (void)big.engine->append_vertex(big.session, typical_vertex(n++, {big.walk_ids.front()}));
    state.ResumeTiming();
    benchmark::DoNotOptimize(big.engine->session_tree_hash(big.session));
  }
}
BENCHMARK(BM_EngineMerkleRootAfterChange100k)->Unit(benchmark::kMillisecond);

void BM_EngineMerkleRootKept100k(benchmark::State& state) {
  BigSession& big = changing_session();
  (void)big.engine->session_tree_hash(big.session);
  for (auto _ : state) benchmark::DoNotOptimize(big.engine->session_tree_hash(big.session));
}
BENCHMARK(BM_EngineMerkleRootKept100k)->Unit(benchmark::kMillisecond);

void BM_RawMerkleRootOfIds100k(benchmark::State& state) {
  BigSession& big = big_session();
  for (auto _ : state) benchmark::DoNotOptimize(compute_merkle_root_of_ids(big.walk_ids));
}
BENCHMARK(BM_RawMerkleRootOfIds100k)->Unit(benchmark::kMillisecond);

void BM_EngineMerkleProof100k(benchmark::State& state) {
  BigSession& big = big_session();
  const VertexId target = big.walk_ids[kSessionVertices / 2];
  for (auto _ : state) benchmark::DoNotOptimize(big.engine->merkle_proof(big.session, target));
}
BENCHMARK(BM_EngineMerkleProof100k)->Unit(benchmark::kMillisecond);

void BM_RawMerkleProofOfWalk100k(benchmark::State& state) {
  BigSession& big = big_session();
  const MerkleHash root = compute_merkle_root_of_ids(big.walk_ids);
  for (auto _ : state) benchmark::DoNotOptimize(generate_merkle_proof(big.walk, kSessionVertices / 2, root));
}
BENCHMARK(BM_RawMerkleProofOfWalk100k)->Unit(benchmark::kMillisecond);

void BM_EngineWalk100k(benchmark::State& state) {
  BigSession& big = big_session();
  for (auto _ : state) benchmark::DoNotOptimize(big.engine->get_session_vertices(big.session));
}
BENCHMARK(BM_EngineWalk100k)->Unit(benchmark::kMillisecond);

// The raw cost of a walk's result: copying the same vertices in the same order.
void BM_RawCopyOfWalk100k(benchmark::State& state) {
  BigSession& big = big_session();
  for (auto _ : state) {
    std::vector<Vertex> copy = big.walk;
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_RawCopyOfWalk100k)->Unit(benchmark::kMillisecond);


// An append is the id computation plus the engine's work: a ratio of 3 is an overhead of 2x.
const bench::RegisterRatio kAppendRatios[] = {
    {"append, one session, 1 thread / id alone (the engine at most twice the id)",
     "BM_EngineAppendOneSession/round:{round}/iterations:50000/real_time/threads:1",
     "BM_RawVertexIdOfAppends/round:{round}/real_time/threads:1",
     3.0, bench::Bound::AtMost, kRounds},
    {"append, one session, 2 threads / id alone",
     "BM_EngineAppendOneSession/round:{round}/iterations:50000/real_time/threads:2",
     "BM_RawVertexIdOfAppends/round:{round}/real_time/threads:2",
     0, bench::Bound::AtMost, kRounds},
    {"append, one session, 8 threads / id alone",
     "BM_EngineAppendSharedSession/round:{round}/iterations:50000/real_time/threads:8",
     "BM_RawVertexIdOfAppends/round:{round}/real_time/threads:8",
     0, bench::Bound::AtMost, kRounds},
    // Throughput against one thread's: the time per append of 1 thread over that of n, each
    // run filling one session to the same size.
    {"appends/s into one session, 1 thread / 1 thread",
     "BM_EngineAppendSharedSession/round:{round}/iterations:400000/real_time/threads:1",
     "BM_EngineAppendSharedSession/round:{round}/iterations:400000/real_time/threads:1", 1.0, bench::Bound::AtLeast,
     kRounds},
    {"appends/s into one session, 2 threads / 1 thread",
     "BM_EngineAppendSharedSession/round:{round}/iterations:400000/real_time/threads:1",
     "BM_EngineAppendSharedSession/round:{round}/iterations:200000/real_time/threads:2", 1.0, bench::Bound::AtLeast,
     kRounds},
    {"appends/s into one session, 8 threads / 1 thread",
     "BM_EngineAppendSharedSession/round:{round}/iterations:400000/real_time/threads:1",
     "BM_EngineAppendSharedSession/round:{round}/iterations:50000/real_time/threads:8", 1.0, bench::Bound::AtLeast,
     kRounds},
    {"append, own sessions, 1 thread / id alone (the engine at most twice the id)",
     "BM_EngineAppendManySessions/round:{round}/iterations:50000/real_time/threads:1",
     "BM_RawVertexIdOfAppends/round:{round}/real_time/threads:1",
     3.0, bench::Bound::AtMost, kRounds},
    {"append, own sessions, 2 threads / id alone (the engine at most twice the id)",
     "BM_EngineAppendManySessions/round:{round}/iterations:50000/real_time/threads:2",
     "BM_RawVertexIdOfAppends/round:{round}/real_time/threads:2",
     3.0, bench::Bound::AtMost, kRounds},
    {"append, own sessions, 8 threads / id alone (the engine at most twice the id)",
     "BM_EngineAppendManySessions/round:{round}/iterations:50000/real_time/threads:8",
     "BM_RawVertexIdOfAppends/round:{round}/real_time/threads:8",
     3.0, bench::Bound::AtMost, kRounds},
    {"Merkle root of a 100k session / root of its ids", "BM_EngineMerkleRoot100k", "BM_RawMerkleRootOfIds100k", 0},
    {"Merkle root of an unchanged 100k session, second call / first call after a change",
     "BM_EngineMerkleRootKept100k", "BM_EngineMerkleRootAfterChange100k", 0.001},
    {"Merkle proof in a 100k session / proof over its walk", "BM_EngineMerkleProof100k", "BM_RawMerkleProofOfWalk100k", 2.0},
    {"walk of a 100k session / copy of its vertices", "BM_EngineWalk100k", "BM_RawCopyOfWalk100k", 0},
};

// The longest append into a growing session against the median one.
const bench::RegisterRatio kGrowingSessionRatio{"longest append / median, one session growing to 430k",
                                                "BM_EngineAppendGrowingSession/iterations:1#longest_us",
                                                "BM_EngineAppendGrowingSession/iterations:1#median_us", 0};

// Process growth per stored vertex against twice its canonical bytes plus 128 (the counters of
// the memory run; each is shown on its line of the report).
const bench::RegisterRatio kMemoryRatio{"bytes per stored vertex / (2 x canonical + 128)",
                                        "BM_EngineBytesPerStoredVertex/iterations:1#process_bytes",
                                        "BM_EngineBytesPerStoredVertex/iterations:1#budget_bytes", 1.0};
// What the store's budget counts per vertex against what the process grew by: within 10% both
// ways, so that the budget bounds the memory it says it does.
const bench::RegisterRatio kCountedOverGrowth{"store budget's count per vertex / process growth",
                                              "BM_EngineBytesPerStoredVertex/iterations:1#counted_bytes",
                                              "BM_EngineBytesPerStoredVertex/iterations:1#process_bytes", 1.1};
const bench::RegisterRatio kGrowthOverCounted{"process growth per vertex / store budget's count",
                                              "BM_EngineBytesPerStoredVertex/iterations:1#process_bytes",
                                              "BM_EngineBytesPerStoredVertex/iterations:1#counted_bytes", 1.1};

}  // namespace
}  // namespace dravolumen::core
