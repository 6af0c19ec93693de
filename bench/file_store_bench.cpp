// The file backend next to raw LMDB doing the same file work: puts of the same record bytes
// under the same keys, and reads of the same rows, so the ratios are the store's own cost
// (existence check, index sets, decoding and re-hashing) on top of the database.
#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "core/store/kvdb/file_dag_store.hpp"
#include "core/store/kvdb/kvdb_environment.hpp"
#include "core/store/kvdb/kvdb_keys.hpp"
#include "core/model/vertex.hpp"
#include "ratio_reporter.hpp"

namespace dravolumen::core {
namespace {

// A directory of its own under the system's temporary directory, removed with its files.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "dravolumen-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A session shaped like a busy one with a narrow frontier: each vertex follows the one before,
// and every third also names the one three back. Ids and canonical bytes are cached.
std::vector<Vertex> braided_session(std::size_t n) {
  std::vector<Vertex> vertices;
  vertices.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<VertexId> parents;
    if (i > 0) parents.push_back(*vertices[i - 1].cached_id());
    if (i >= 3 && i % 3 == 0) parents.push_back(*vertices[i - 3].cached_id());
    Metadata metadata;
    metadata.emplace("score", static_cast<std::int64_t>(i));
    metadata.emplace("zone", std::string("north"));
    Vertex v = Vertex::make(event::GameEvent{"arena", "round_won"}, std::move(parents), Did("did:key:z6Mkexample"),
                            std::nullopt, std::move(metadata), Timestamp{1700000000000000000ULL + i});
    if (!v.compute_id()) std::abort();
    vertices.push_back(std::move(v));
  }
  return vertices;
}

constexpr std::size_t kAppendPool = 4096;

const std::vector<Vertex>& append_pool() {
  static const std::vector<Vertex> pool = braided_session(kAppendPool);
  return pool;
}

kvdb::EnvironmentOptions options_for(bool sync) {
  kvdb::EnvironmentOptions options;
  options.sync_commits = sync;
  return options;
}

// One put per iteration into a fresh session every kAppendPool puts, so no put is a re-put.
void BM_FileStoreAppend(benchmark::State& state) {
  const bool sync = state.range(0) != 0;
  const auto& pool = append_pool();
  ScratchDir dir;
  auto store = FileDagStore::open(dir.path() / "append.kvdb", options_for(sync));
  if (!store) {
    state.SkipWithError(store.error().message().c_str());
    return;
  }
  SessionId session = SessionId::generate();
  std::size_t i = 0;
  for (auto _ : state) {
    if (i == pool.size()) {
      i = 0;
      session = SessionId::generate();
    }
    if (!(*store)->put_vertex(session, pool[i++])) state.SkipWithError("put failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_FileStoreAppend)->ArgName("sync")->Arg(0)->Arg(1);

// The "vertices" table of a raw LMDB file with the store's flags, for the raw side of the pairs
// below. Its map is large from the start and never full here: raw LMDB does not grow its map.
class RawVertexTable {
 public:
  RawVertexTable(const std::filesystem::path& file, bool sync) {
    mdb_env_create(&env_);
    mdb_env_set_maxdbs(env_, kvdb::kTableCount);
    mdb_env_set_mapsize(env_, std::size_t{1} << 36);
    if (mdb_env_open(env_, file.c_str(), MDB_NOSUBDIR | MDB_NOTLS | (sync ? 0 : MDB_NOSYNC), 0600) != 0) return;
    MDB_txn* txn = nullptr;
    if (mdb_txn_begin(env_, nullptr, 0, &txn) != 0) return;
    if (mdb_dbi_open(txn, "vertices", MDB_CREATE, &dbi_) != 0) {
      mdb_txn_abort(txn);
      return;
    }
    open_ = mdb_txn_commit(txn) == 0;
  }
  ~RawVertexTable() { mdb_env_close(env_); }
  RawVertexTable(const RawVertexTable&) = delete;
  RawVertexTable& operator=(const RawVertexTable&) = delete;

  bool is_open() const { return open_; }

  // Puts each vertex's canonical bytes under its session vertex key in one write transaction.
  bool put(const SessionId& session, std::span<const Vertex> vertices) {
    MDB_txn* txn = nullptr;
    if (mdb_txn_begin(env_, nullptr, 0, &txn) != 0) return false;
    for (const Vertex& v : vertices) {
      kvdb::SessionVertexKey key = kvdb::session_vertex_key(session, *v.cached_id());
      const Bytes& bytes = *v.cached_canonical_bytes();
      MDB_val k{key.size(), key.data()};
      MDB_val val{bytes.size(), const_cast<std::uint8_t*>(bytes.data())};
      if (mdb_put(txn, dbi_, &k, &val, 0) != 0) {
        mdb_txn_abort(txn);
        return false;
      }
    }
    return mdb_txn_commit(txn) == 0;
  }

 private:
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
  bool open_ = false;
};

// The raw database work of an append: one write transaction putting the same bytes under the
// same 49-byte key, with the same environment flags.
void BM_RawLmdbPutSameBytes(benchmark::State& state) {
  const bool sync = state.range(0) != 0;
  const auto& pool = append_pool();
  ScratchDir dir;
  RawVertexTable table(dir.path() / "raw.kvdb", sync);
  if (!table.is_open()) {
    state.SkipWithError("raw open failed");
    return;
  }
  SessionId session = SessionId::generate();
  std::size_t i = 0;
  for (auto _ : state) {
    if (i == pool.size()) {
      i = 0;
      session = SessionId::generate();
    }
    if (!table.put(session, std::span<const Vertex>(&pool[i++], 1))) state.SkipWithError("raw put failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RawLmdbPutSameBytes)->ArgName("sync")->Arg(0)->Arg(1);

constexpr std::size_t kWalkVertices = 100'000;

// One session of kWalkVertices vertices, written once per process in batches and removed at
// exit (about 40 MB).
struct WalkFixture {
  ScratchDir dir;
  std::vector<Vertex> vertices = braided_session(kWalkVertices);
  SessionId session = SessionId::generate();
  std::shared_ptr<FileDagStore> store;

  WalkFixture() {
    auto opened = FileDagStore::open(dir.path() / "walk.kvdb", options_for(false));
    if (!opened) std::abort();
    store = *opened;
    constexpr std::size_t kBatch = 10'000;
    for (std::size_t at = 0; at < vertices.size(); at += kBatch) {
      const std::span<const Vertex> batch(vertices.data() + at, std::min(kBatch, vertices.size() - at));
      if (!store->put_vertices(session, batch)) std::abort();
    }
  }
};

WalkFixture& walk_fixture() {
  static WalkFixture fixture;
  return fixture;
}

void BM_FileStoreWalk100k(benchmark::State& state) {
  WalkFixture& f = walk_fixture();
  for (auto _ : state) {
    auto walked = f.store->get_session_vertices(f.session);
    if (!walked || walked->size() != kWalkVertices) state.SkipWithError("walk failed");
    benchmark::DoNotOptimize(walked);
  }
}
// The first walk of a fresh map pays its page faults; the warm-up keeps them out of the figure.
BENCHMARK(BM_FileStoreWalk100k)->Unit(benchmark::kMillisecond)->MinWarmUpTime(1.0);

// The same rows read raw in one read transaction: each vertex row copied out and each
// children row looked up, in key order of the walk, without decoding, hashing or queueing.
void BM_RawLmdbReadSameRows100k(benchmark::State& state) {
  WalkFixture& f = walk_fixture();
  const std::filesystem::path file = f.dir.path() / "walk.kvdb";
  // The store holds this file's one environment; its handle and table ids are reused here.
  auto env = kvdb::Environment::open(file, kvdb::EnvironmentOptions{});
  if (!env) {
    state.SkipWithError(env.error().message().c_str());
    return;
  }
  std::vector<kvdb::SessionVertexKey> keys;
  keys.reserve(f.vertices.size());
  for (const Vertex& v : f.vertices) keys.push_back(kvdb::session_vertex_key(f.session, *v.cached_id()));
  for (auto _ : state) {
    MDB_txn* txn = nullptr;
    mdb_txn_begin((*env)->handle(), nullptr, MDB_RDONLY, &txn);
    std::vector<Bytes> rows;
    rows.reserve(keys.size());
    std::size_t child_bytes = 0;
    for (kvdb::SessionVertexKey& key : keys) {
      MDB_val k{key.size(), key.data()};
      MDB_val v;
      if (mdb_get(txn, (*env)->dbi(kvdb::Table::Vertices), &k, &v) == 0) {
        const auto* data = static_cast<const std::uint8_t*>(v.mv_data);
        rows.emplace_back(data, data + v.mv_size);
      }
      if (mdb_get(txn, (*env)->dbi(kvdb::Table::Children), &k, &v) == 0) child_bytes += v.mv_size;
    }
    mdb_txn_abort(txn);
    benchmark::DoNotOptimize(rows);
    benchmark::DoNotOptimize(child_bytes);
  }
}
BENCHMARK(BM_RawLmdbReadSameRows100k)->Unit(benchmark::kMillisecond)->MinWarmUpTime(1.0);

// A session of `size` vertices followed by kGrowthAppends more, the first `size` stored in
// batches; each benchmark process builds each size once.
constexpr std::size_t kGrowthAppends = 4000;

struct GrowthFixture {
  ScratchDir dir;
  std::vector<Vertex> vertices;
  SessionId session = SessionId::generate();
  std::shared_ptr<FileDagStore> store;

  // `batch`: vertices per put_vertices call while the first `size` are stored.
  GrowthFixture(std::size_t size, bool wide, std::size_t batch) {
    if (wide) {
      // Every vertex a genesis vertex: the genesis and frontier rows hold the whole session.
      for (std::size_t i = 0; i < size + kGrowthAppends; ++i) {
        Vertex v = Vertex::make(event::GameEvent{"arena", "joined"}, {}, Did("did:key:z6Mkexample"), std::nullopt, {},
                                Timestamp{1700000000000000000ULL + i});
        if (!v.compute_id()) std::abort();
        vertices.push_back(std::move(v));
      }
    } else {
      vertices = braided_session(size + kGrowthAppends);
    }
    auto opened = FileDagStore::open(dir.path() / "growth.kvdb", options_for(false));
    if (!opened) std::abort();
    store = *opened;
    fill(session, size, batch);
  }

  // Stores the first `size` vertices into `into`, `batch` per put_vertices call.
  void fill(const SessionId& into, std::size_t size, std::size_t batch) {
    for (std::size_t at = 0; at < size; at += batch) {
      const std::span<const Vertex> some(vertices.data() + at, std::min(batch, size - at));
      if (!store->put_vertices(into, some)) std::abort();
    }
  }
};

// Rows per write transaction while a growth fixture is filled, as an import or a merge writes.
constexpr std::size_t kFillBatch = 10'000;

// One put per iteration into `session` of the fixture's store, each the next of the fixture's
// vertices from `size` on; kGrowthAppends iterations, so the session grows by that much.
void append_into(benchmark::State& state, GrowthFixture& fixture, const SessionId& session, std::size_t size) {
  std::size_t next = size;
  for (auto _ : state) {
    if (next == fixture.vertices.size() || !fixture.store->put_vertex(session, fixture.vertices[next++])) {
      state.SkipWithError("put failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Into a session of range(0) vertices stored kFillBatch at a time (range(1): all genesis).
void BM_FileStoreAppendInto(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  GrowthFixture fixture(size, state.range(1) != 0, kFillBatch);
  append_into(state, fixture, fixture.session, size);
}
BENCHMARK(BM_FileStoreAppendInto)
    ->ArgNames({"size", "wide"})
    ->Args({1'000, 0})
    ->Args({100'000, 0})
    ->Args({1'000, 1})
    ->Args({10'000, 1})
    ->Iterations(kGrowthAppends);

// Into a session of range(0) vertices appended one at a time, as a live session grows.
void BM_FileStoreAppendIntoGrownByOne(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  GrowthFixture fixture(size, false, 1);
  append_into(state, fixture, fixture.session, size);
}
BENCHMARK(BM_FileStoreAppendIntoGrownByOne)->ArgName("size")->Arg(100'000)->Iterations(kGrowthAppends);

// The two session sizes of the one-store pairs below.
constexpr std::size_t kLargeSession = 100'000;
constexpr std::size_t kSmallSession = 1'000;

// Puts in a row into one session before alternate_puts turns to the other: enough that the
// turn's first, colder puts weigh little, few enough (a few milliseconds) that both sessions
// are measured through the same stretch of the run.
constexpr std::size_t kPutsPerTurn = 100;

// One put per iteration into one of two sessions of one store or table, `put(large, index)`
// storing the index-th vertex into the large session or the small one. The sessions take turns
// of kPutsPerTurn puts, the small one first, and each put is timed alone. Turns matter: after a
// fill, puts into either session get slower as they go on (whichever of two sessions takes 4,000
// puts second pays 15-70% more per put than it does first), and the machine may change speed
// too; turns spread both over the two sessions alike. Run for 2 x kGrowthAppends iterations,
// kGrowthAppends into each. Counters: mean ns per put into each session.
template <typename Put>
void alternate_puts(benchmark::State& state, std::size_t vertex_count, Put&& put) {
  using Clock = std::chrono::steady_clock;
  std::array<std::size_t, 2> next{kSmallSession, kLargeSession};
  std::array<Clock::duration, 2> spent{};
  std::array<std::size_t, 2> puts{};
  std::size_t done = 0;
  for (auto _ : state) {
    const std::size_t which = (done++ / kPutsPerTurn) % 2;  // 1: the large session
    std::size_t& index = next[which];
    const Clock::time_point start = Clock::now();
    const bool stored = index < vertex_count && put(which == 1, index++);
    spent[which] += Clock::now() - start;
    ++puts[which];
    if (!stored) {
      state.SkipWithError("put failed");
      break;
    }
  }
  for (const std::size_t which : {0, 1}) {
    const double ns = std::chrono::duration<double, std::nano>(spent[which]).count();
    state.counters[which == 1 ? "large_ns" : "small_ns"] = puts[which] == 0 ? 0 : ns / static_cast<double>(puts[which]);
  }
}

// A store holding both sizes, the large session stored first, each kFillBatch at a time. The
// two sessions meet the same tree, file and free pages, so the pair differs only in the size of
// the session appended to: what an append pays for its own session's size, apart from what the
// database pays for everything it holds. Keys are session-prefixed, so both sessions may hold
// the same vertices.
void BM_FileStoreAppendIntoEither(benchmark::State& state) {
  GrowthFixture fixture(kLargeSession, false, kFillBatch);
  const SessionId small = SessionId::generate();
  fixture.fill(small, kSmallSession, kFillBatch);
  alternate_puts(state, fixture.vertices.size(), [&](bool large, std::size_t index) {
    return fixture.store->put_vertex(large ? fixture.session : small, fixture.vertices[index]).has_value();
  });
}
BENCHMARK(BM_FileStoreAppendIntoEither)->Iterations(2 * kGrowthAppends);

// A raw table of vertex rows holding `sizes` sessions of the same vertices, stored in this
// order, `fill_batch` rows per write transaction. A fill that fails ends the process, as the
// store's growth fixture does.
struct RawGrowthFixture {
  ScratchDir dir;
  std::vector<Vertex> vertices;
  RawVertexTable table;
  std::vector<SessionId> sessions;

  RawGrowthFixture(std::initializer_list<std::size_t> sizes, std::size_t fill_batch)
      : vertices(braided_session(std::max(sizes) + kGrowthAppends)), table(dir.path() / "raw-growth.kvdb", false) {
    if (!table.is_open()) std::abort();
    for (const std::size_t count : sizes) {
      const SessionId& into = sessions.emplace_back(SessionId::generate());
      for (std::size_t at = 0; at < count; at += fill_batch) {
        if (!table.put(into, std::span<const Vertex>(vertices.data() + at, std::min(fill_batch, count - at)))) {
          std::abort();
        }
      }
    }
  }

  bool put(const SessionId& session, std::size_t index) {
    return index < vertices.size() && table.put(session, std::span<const Vertex>(&vertices[index], 1));
  }
};

// The same growth in raw LMDB: the vertex rows alone, each put in a write transaction of its
// own with the store's flags, into a table of `size` rows written `fill_batch` rows per write
// transaction. No store work is in it, so its ratio is the floor under the store's: what the
// database and the kernel pay on this machine for the table the fill left behind.
void raw_put_into(benchmark::State& state, std::size_t size, std::size_t fill_batch) {
  RawGrowthFixture fixture({size}, fill_batch);
  std::size_t next = size;
  for (auto _ : state) {
    if (!fixture.put(fixture.sessions[0], next++)) {
      state.SkipWithError("raw put failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_RawLmdbPutInto(benchmark::State& state) {
  raw_put_into(state, static_cast<std::size_t>(state.range(0)), kFillBatch);
}
BENCHMARK(BM_RawLmdbPutInto)->ArgName("size")->Arg(1'000)->Arg(100'000)->Iterations(kGrowthAppends);

// Into a table filled one row per write transaction.
void BM_RawLmdbPutIntoGrownByOne(benchmark::State& state) {
  raw_put_into(state, static_cast<std::size_t>(state.range(0)), 1);
}
BENCHMARK(BM_RawLmdbPutIntoGrownByOne)->ArgName("size")->Arg(100'000)->Iterations(kGrowthAppends);

// The one-store pair in raw LMDB: the vertex rows of both sessions in one table.
void BM_RawLmdbPutIntoEither(benchmark::State& state) {
  RawGrowthFixture fixture({kLargeSession, kSmallSession}, kFillBatch);
  alternate_puts(state, fixture.vertices.size(), [&](bool large, std::size_t index) {
    return fixture.put(fixture.sessions[large ? 0 : 1], index);
  });
}
BENCHMARK(BM_RawLmdbPutIntoEither)->Iterations(2 * kGrowthAppends);

// No target is set for these: they show what the store adds over LMDB itself.
const bench::RegisterRatio kStoreOverRawRatios[] = {
    {"file store append / raw LMDB put (no fsync)", "BM_FileStoreAppend/sync:0", "BM_RawLmdbPutSameBytes/sync:0", 0},
    {"file store append / raw LMDB put (fsync)", "BM_FileStoreAppend/sync:1", "BM_RawLmdbPutSameBytes/sync:1", 0},
    {"file store walk 100k / raw LMDB reads of the same rows", "BM_FileStoreWalk100k/min_warmup_time:1.000",
     "BM_RawLmdbReadSameRows100k/min_warmup_time:1.000", 0},
};
// An append costs the same however large its session is, where the session's frontier stays
// narrow: the store's own work per append does not grow with the session. The target is checked
// on the pair from one store, whose appends differ in their session's size and in nothing else.
// An append into a store of its own also pays for everything the file holds, and most of that
// comes from how it was filled, not from its size. A write transaction of many rows frees about
// as many pages as the tree holds, scattered over the file, and every later commit takes its
// pages from that free list; the kernel's buffered writes into that file then cost several times
// more per page. (The likely cause: the fill's long contiguous runs are kept in the page cache as
// large folios, and a one-page write into a large folio walks all its blocks, on a file too large
// to stay in the processor's caches.) A table grown one row per commit has neither: what it pays
// for its size is the deeper tree (a page more per table in each commit) and the larger file.
// The raw LMDB lines measure each floor on the machine at hand, with no store work in them. A
// session that is all genesis vertices keeps the whole session in two rows, each rewritten by
// every append: its figure shows that cost, without a target.
const bench::RegisterRatio kGrowthRatios[] = {
    {"file store append into 100k / into 1k, one store", "BM_FileStoreAppendIntoEither/iterations:8000#large_ns",
     "BM_FileStoreAppendIntoEither/iterations:8000#small_ns", 1.2},
    {"raw LMDB put into 100k / into 1k, one table (floor)", "BM_RawLmdbPutIntoEither/iterations:8000#large_ns",
     "BM_RawLmdbPutIntoEither/iterations:8000#small_ns", 0},
    {"file store append into 100k / into 1k, a store each", "BM_FileStoreAppendInto/size:100000/wide:0/iterations:4000",
     "BM_FileStoreAppendInto/size:1000/wide:0/iterations:4000", 0},
    {"raw LMDB put into 100k / into 1k, a table each (floor)", "BM_RawLmdbPutInto/size:100000/iterations:4000",
     "BM_RawLmdbPutInto/size:1000/iterations:4000", 0},
    {"file store append into 100k grown by one / into 1k",
     "BM_FileStoreAppendIntoGrownByOne/size:100000/iterations:4000",
     "BM_FileStoreAppendInto/size:1000/wide:0/iterations:4000", 0},
    {"raw LMDB put into 100k put one per commit / into 1k", "BM_RawLmdbPutIntoGrownByOne/size:100000/iterations:4000",
     "BM_RawLmdbPutInto/size:1000/iterations:4000", 0},
    {"file store append into 10k genesis / into 1k genesis", "BM_FileStoreAppendInto/size:10000/wide:1/iterations:4000",
     "BM_FileStoreAppendInto/size:1000/wide:1/iterations:4000", 0},
};

}  // namespace
}  // namespace dravolumen::core
