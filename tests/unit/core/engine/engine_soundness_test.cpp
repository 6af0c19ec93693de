// Appends racing a write of the same id, vertices edited after reading back, and the
// vertex-to-session index across discards, on both stores.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/blake3_hash.hpp"
#include "core/engine/dag_engine.hpp"
#include "unit/core/engine/engine_test_support.hpp"
#include "unit/core/test_support.hpp"

namespace dravolumen::core {
namespace engine_soundness_test {

using testing::env_of;
using testing::id_of;
using testing::numbered_vertex;

enum class Backend { Memory, File };

class EngineSoundnessTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    RpcConfig config = RpcConfig::defaults(env_of());
    if (GetParam() == Backend::File) {
      config.storage_backend = StorageBackend::Persistent;
      config.storage_path = dir_.path() / "engine.kvdb";
    }
    EngineIntegrations integrations;
    integrations.env = env_of();
    engine_ = DagEngine::make(std::move(config), std::move(integrations));
    auto started = engine_->start();
    if (!started && GetParam() == Backend::File) GTEST_SKIP() << "file store unavailable: " << started.error().message();
    ASSERT_TRUE(started.has_value()) << started.error().message();
  }
  void TearDown() override {
    if (engine_ && engine_->running()) set_store_hook(nullptr);
  }

  bool in_memory() const { return GetParam() == Backend::Memory; }

  void set_store_hook(WriteHook::Function hook) {
    const DagStore store = *engine_->store_handle();
    if (const auto* memory = store.in_memory()) {
      (*memory)->set_write_hook(std::move(hook));
    } else {
      (*store.file())->set_write_hook(std::move(hook));
    }
  }

  SessionId new_session() {
    auto id = engine_->create_session(SessionConfig::make(session_type::General{}));
    EXPECT_TRUE(id.has_value());
    return id.value_or(SessionId{});
  }

  VertexId append(const SessionId& session, Vertex vertex) {
    auto id = engine_->append_vertex(session, std::move(vertex));
    EXPECT_TRUE(id.has_value()) << id.error().message();
    return id.value_or(VertexId{});
  }

  bool stored(const SessionId& session, const VertexId& id) {
    auto held = engine_->store_handle()->vertex_exists(session, id);
    return held && *held;
  }

  testing::EngineTempDir dir_;
  std::shared_ptr<DagEngine> engine_;
};

INSTANTIATE_TEST_SUITE_P(Backends, EngineSoundnessTest, ::testing::Values(Backend::Memory, Backend::File),
                         [](const auto& info) { return info.param == Backend::Memory ? "Memory" : "File"; });

// What races the first append of a vertex while its store write is held open.
enum class Racer { SameVertex, SameVertexInABatch, ChildInABatch, ChildAlone, SameVertexImported };

struct PendingRace {
  const char* name;
  Racer racer;
  bool first_write_fails;
  bool first_in_a_batch = false;  // the first write is a batch of the one vertex
};

const PendingRace kPendingRaces[] = {
    {"duplicate while the first write fails", Racer::SameVertex, true},
    {"duplicate while the first write succeeds", Racer::SameVertex, false},
    {"duplicate in a batch while the first write fails", Racer::SameVertexInABatch, true},
    {"child batch while its parent's write succeeds", Racer::ChildInABatch, false},
    {"child batch while its parent's write fails", Racer::ChildInABatch, true},
    {"child while its parent's write succeeds", Racer::ChildAlone, false},
    {"child while its parent's write fails", Racer::ChildAlone, true},
    {"import while the first write fails", Racer::SameVertexImported, true},
    {"duplicate while the first batch fails", Racer::SameVertex, true, true},
    {"duplicate while the first batch succeeds", Racer::SameVertex, false, true},
    {"child while its parent's batch succeeds", Racer::ChildAlone, false, true},
    {"child while its parent's batch fails", Racer::ChildAlone, true, true},
};

// Every round: the first store write of a vertex is held open (and then fails or succeeds)
// while another call names that vertex. No call may answer success for a vertex the store
// lacks, and a child appended after a successful answer finds its parent.
TEST_P(EngineSoundnessTest, AnIdStillBeingWrittenIsNeverTakenAsHeld) {
  const int rounds = in_memory() ? 150 : 15;
  std::uint64_t n = 0;
  for (const PendingRace& race : kPendingRaces) {
    SCOPED_TRACE(race.name);
    for (int round = 0; round < rounds; ++round) {
      const SessionId session = new_session();
      const Vertex vertex = numbered_vertex(++n);
      const VertexId id = id_of(vertex);
      std::atomic<bool> writing{false};
      std::atomic<bool> first_seen{false};
      set_store_hook([&](std::span<const VertexId> ids) -> std::optional<CoreError> {
        if (ids.size() != 1 || ids.front() != id || first_seen.exchange(true)) return std::nullopt;
        writing.store(true);
        // Held open long enough for the racer to meet the write under way.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (race.first_write_fails) return CoreError{error::Storage{"Failed to insert vertex: injected"}};
        return std::nullopt;
      });
      std::expected<VertexId, CoreError> first = std::unexpected(CoreError{error::Internal{"not run"}});
      std::thread writer([&] {
        if (!race.first_in_a_batch) {
          first = engine_->append_vertex(session, vertex);
          return;
        }
        auto ids = engine_->append_batch(session, {vertex});
        first = ids ? std::expected<VertexId, CoreError>(ids->front()) : std::unexpected(ids.error());
      });
      while (!writing.load()) std::this_thread::yield();

      const Vertex child = numbered_vertex(++n, {id});
      switch (race.racer) {
        case Racer::SameVertex: {
          auto again = engine_->append_vertex(session, vertex);
          ASSERT_TRUE(again.has_value()) << again.error().message();
          EXPECT_TRUE(stored(session, id));
          break;
        }
        case Racer::SameVertexInABatch: {
          auto again = engine_->append_batch(session, {vertex, child});
          ASSERT_TRUE(again.has_value()) << again.error().message();
          EXPECT_TRUE(stored(session, id));
          EXPECT_TRUE(stored(session, id_of(child)));
          break;
        }
        case Racer::ChildInABatch:
        case Racer::ChildAlone: {
          std::optional<CoreError> failure;
          if (race.racer == Racer::ChildAlone) {
            if (auto alone = engine_->append_vertex(session, child); !alone) failure = alone.error();
          } else if (auto batch = engine_->append_batch(session, {child}); !batch) {
            failure = batch.error();
          }
          if (race.first_write_fails) {
            ASSERT_TRUE(failure.has_value());
            EXPECT_TRUE(failure->is<error::ParentNotFound>()) << failure->message();
            EXPECT_FALSE(stored(session, id_of(child)));
          } else {
            ASSERT_FALSE(failure.has_value()) << failure->message();
            EXPECT_TRUE(stored(session, id_of(child)));
          }
          break;
        }
        case Racer::SameVertexImported: {
          auto imported = engine_->import_vertices(session, {ImportCandidate{vertex, false}}, std::nullopt);
          ASSERT_TRUE(imported.has_value()) << imported.error().message();
          EXPECT_EQ(imported->imported + imported->skipped, 1u);
          EXPECT_TRUE(stored(session, id));
          break;
        }
      }
      writer.join();
      EXPECT_EQ(first.has_value(), !race.first_write_fails);
      if (race.racer != Racer::ChildInABatch && race.racer != Racer::ChildAlone) {
        // Whoever answered success, a child of the vertex is accepted now.
        EXPECT_TRUE(engine_->append_vertex(session, numbered_vertex(++n, {id})).has_value());
      }
      set_store_hook(nullptr);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// Threads append into one session at once, their writes overlapping: chains of their own,
// vertices every thread appends (one of them is stored, all are answered success), and leaves
// whose store write fails. A failing write fails exactly its own vertex; every vertex answered
// success is stored and recorded once; the session's sets, walk and root agree with the store.
TEST_P(EngineSoundnessTest, ConcurrentWritesKeepOrderDuplicatesAndFailuresApart) {
  constexpr int kThreads = 8;
  const std::uint64_t per_thread = in_memory() ? 400 : 30;
  const SessionId session = new_session();
  const CoreError injected{error::Storage{"Failed to insert vertex: injected"}};

  // Built up front, so the hook reads them without a lock.
  std::vector<std::vector<Vertex>> chains(kThreads), leaves(kThreads);
  std::vector<Vertex> shared;
  std::set<VertexId> doomed;
  for (std::uint64_t i = 0; i < per_thread; ++i) shared.push_back(numbered_vertex(900'000'000 + i / 4));
  for (int t = 0; t < kThreads; ++t) {
    for (std::uint64_t i = 0; i < per_thread; ++i) {
      std::vector<VertexId> parents;
      if (i > 0) parents.push_back(id_of(chains[t].back()));
      chains[t].push_back(numbered_vertex(1'000'000ULL * (t + 1) + i, parents));
      leaves[t].push_back(numbered_vertex(500'000'000ULL + 1'000'000ULL * t + i, {id_of(chains[t].back())}));
      doomed.insert(id_of(leaves[t].back()));
    }
  }
  std::atomic<std::uint64_t> writes{0};
  set_store_hook([&](std::span<const VertexId> ids) -> std::optional<CoreError> {
    // Now and then a write is slow, so that others queue up behind it.
    if (writes.fetch_add(1) % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    for (const VertexId& id : ids) {
      if (doomed.contains(id)) return injected;
    }
    return std::nullopt;
  });

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint64_t i = 0; i < per_thread; ++i) {
        auto link = engine_->append_vertex(session, chains[t][i]);
        if (!link || *link != id_of(chains[t][i])) ++wrong;
        auto leaf = engine_->append_vertex(session, leaves[t][i]);
        if (leaf || leaf.error() != injected) ++wrong;
        auto again = engine_->append_vertex(session, shared[(i + t) % per_thread]);
        if (!again || *again != id_of(shared[(i + t) % per_thread])) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  set_store_hook(nullptr);
  EXPECT_EQ(wrong.load(), 0);

  std::set<VertexId> held;
  std::set<VertexId> heads;
  std::set<VertexId> tails;
  for (const auto& chain : chains) {
    for (const Vertex& vertex : chain) held.insert(id_of(vertex));
    heads.insert(id_of(chain.front()));
    tails.insert(id_of(chain.back()));
  }
  for (const Vertex& vertex : shared) {
    held.insert(id_of(vertex));
    heads.insert(id_of(vertex));
    tails.insert(id_of(vertex));
  }
  for (const VertexId& id : held) ASSERT_TRUE(stored(session, id));
  for (const VertexId& id : doomed) ASSERT_FALSE(stored(session, id));

  const Session s = *engine_->get_session(session);
  EXPECT_EQ(s.vertex_count, held.size());
  EXPECT_EQ(std::set<VertexId>(s.genesis.begin(), s.genesis.end()), heads);
  EXPECT_EQ(std::set<VertexId>(s.frontier.begin(), s.frontier.end()), tails);
  const std::vector<VertexId> walked = testing::ids_of(*engine_->get_session_vertices(session));
  EXPECT_EQ(std::set<VertexId>(walked.begin(), walked.end()), held);
  EXPECT_EQ(walked.size(), held.size());
  // The session took its genesis ids in the order the store did: the walk starts with them.
  EXPECT_EQ(std::vector<VertexId>(walked.begin(), walked.begin() + static_cast<std::ptrdiff_t>(s.genesis.size())),
            s.genesis.to_vector());
  EXPECT_EQ(*engine_->compute_merkle_root(session), testing::naive_merkle_root(walked));
  for (const VertexId& id : held) ASSERT_EQ(engine_->vertex_session(id), session);
  for (const VertexId& id : doomed) ASSERT_FALSE(engine_->vertex_session(id).has_value());
}

// Two large batches of one session at once: the first one's write is held open while the second
// and a probe for a child of the second wait behind it. Settling the first (stored or failed)
// lets the others go: the child is refused until the second batch is written and then
// accepted, a child of the first is accepted or refused by its outcome, and the session's sets,
// agents and walk hold what was stored. The second batch repeats a few vertices the session held
// before, so only part of it is written, each fresh vertex with its agent.
TEST_P(EngineSoundnessTest, LargeBatchesAtOnceSettleOnlyTheirOwnIds) {
  const std::uint64_t size = in_memory() ? 5000 : 500;
  for (const bool first_fails : {false, true}) {
    SCOPED_TRACE(first_fails ? "first batch fails" : "first batch stored");
    const SessionId session = new_session();
    const std::uint64_t base = first_fails ? 10'000'000 : 20'000'000;
    auto chain_of = [&](std::uint64_t from, const char* agent) {
      std::vector<Vertex> chain;
      for (std::uint64_t i = 0; i < size; ++i) {
        std::vector<VertexId> parents;
        if (i > 0) parents.push_back(id_of(chain.back()));
        chain.push_back(numbered_vertex(from + i, parents, fmt::format("did:key:{}-{}", agent, i % 3)));
      }
      return chain;
    };
    const std::vector<Vertex> first = chain_of(base, "first");
    const std::vector<Vertex> second = chain_of(base + size, "second");
    constexpr std::uint64_t kHeldBefore = 3;
    for (std::uint64_t i = 0; i < kHeldBefore; ++i) append(session, second[i]);
    const Vertex first_child = numbered_vertex(base + 2 * size, {id_of(first.back())});
    const Vertex second_child = numbered_vertex(base + 2 * size + 1, {id_of(second.back())});

    // The first batch's write waits until a probe has been stuck behind it for a while (or,
    // failing that, for a deadline), then fails or succeeds.
    std::atomic<bool> first_writing{false};
    std::atomic<int> probe_started{0};
    std::atomic<int> probe_done{0};
    set_store_hook([&](std::span<const VertexId> ids) -> std::optional<CoreError> {
      if (ids.size() != size || ids.front() != id_of(first.front())) return std::nullopt;
      first_writing.store(true);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      int stuck_rounds = 0;
      while (std::chrono::steady_clock::now() < deadline && stuck_rounds < 20) {
        const bool stuck = probe_started.load() > probe_done.load();
        stuck_rounds = stuck ? stuck_rounds + 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (first_fails) return CoreError{error::Storage{"Failed to insert vertex: injected"}};
      return std::nullopt;
    });

    std::expected<std::vector<VertexId>, CoreError> first_ids = std::unexpected(CoreError{error::Internal{"not run"}});
    std::expected<std::vector<VertexId>, CoreError> second_ids = first_ids;
    std::thread first_writer([&] { first_ids = engine_->append_batch(session, first); });
    while (!first_writing.load()) std::this_thread::yield();
    std::atomic<bool> second_answered{false};
    std::thread second_writer([&] {
      second_ids = engine_->append_batch(session, second);
      second_answered.store(true);
    });
    // Refused while the second batch is not yet written.
    std::expected<VertexId, CoreError> probe = std::unexpected(CoreError{error::Internal{"not run"}});
    for (int attempt = 1;; ++attempt) {
      probe_started.store(attempt);
      probe = engine_->append_vertex(session, second_child);
      probe_done.store(attempt);
      if (probe || !probe.error().is<error::ParentNotFound>() || second_answered.load()) break;
      std::this_thread::yield();
    }
    first_writer.join();
    second_writer.join();
    set_store_hook(nullptr);

    ASSERT_TRUE(second_ids.has_value()) << second_ids.error().message();
    EXPECT_EQ(*second_ids, testing::ids_of(second));
    ASSERT_TRUE(probe.has_value()) << probe.error().message();
    EXPECT_EQ(first_ids.has_value(), !first_fails);
    auto after_first = engine_->append_vertex(session, first_child);
    EXPECT_EQ(after_first.has_value(), !first_fails);
    if (first_fails) {
      EXPECT_TRUE(after_first.error().is<error::ParentNotFound>()) << after_first.error().message();
      // Nothing of the failed batch is left behind: written again, it is stored at once.
      ASSERT_TRUE(engine_->append_batch(session, first).has_value());
      ASSERT_TRUE(engine_->append_vertex(session, first_child).has_value());
    }

    const Session s = *engine_->get_session(session);
    EXPECT_EQ(s.vertex_count, 2 * size + 2);
    EXPECT_EQ(std::set<VertexId>(s.genesis.begin(), s.genesis.end()),
              (std::set<VertexId>{id_of(first.front()), id_of(second.front())}));
    EXPECT_EQ(std::set<VertexId>(s.frontier.begin(), s.frontier.end()),
              (std::set<VertexId>{id_of(first_child), id_of(second_child)}));
    std::set<std::string> agents;
    for (const Did& agent : s.agents) agents.insert(agent.str());
    std::set<std::string> expected_agents;
    for (const char* owner : {"first", "second"}) {
      for (int k = 0; k < 3; ++k) expected_agents.insert(fmt::format("did:key:{}-{}", owner, k));
    }
    EXPECT_EQ(agents, expected_agents);
    const std::vector<VertexId> walked = testing::ids_of(*engine_->get_session_vertices(session));
    EXPECT_EQ(walked.size(), 2 * size + 2);
    for (const auto* chain : {&first, &second}) {
      for (const Vertex& vertex : *chain) ASSERT_EQ(engine_->vertex_session(id_of(vertex)), session);
    }
  }
}

// A vertex read back carries its id in the cache; once its fields change, it is filed under the
// digest of what it now holds, by a single append and in a batch.
// A change of state waits for a write of the session under way, which is stored and counted;
// no write passes after the change.
TEST_P(EngineSoundnessTest, AStateChangeWaitsForTheWriteUnderWay) {
  const SessionId session = new_session();
  const Vertex vertex = numbered_vertex(1);
  std::atomic<bool> writing{false};
  std::atomic<bool> release{false};
  set_store_hook([&](std::span<const VertexId>) -> std::optional<CoreError> {
    writing.store(true);
    while (!release.load()) std::this_thread::yield();
    return std::nullopt;
  });
  std::expected<VertexId, CoreError> first = std::unexpected(CoreError{error::Internal{"not run"}});
  std::thread writer([&] { first = engine_->append_vertex(session, vertex); });
  while (!writing.load()) std::this_thread::yield();
  std::atomic<bool> changed{false};
  std::thread changer([&] {
    ASSERT_TRUE(engine_->set_session_state(session, session_state::Paused{"break"}).has_value());
    changed.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(changed.load()) << "the state changed under a write";
  release.store(true);
  writer.join();
  changer.join();
  set_store_hook(nullptr);

  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE(stored(session, id_of(vertex)));
  EXPECT_EQ(engine_->get_session(session)->vertex_count, 1u);
  auto child = engine_->append_vertex(session, numbered_vertex(2, {id_of(vertex)}));
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().message(), "internal error: session not active");
}

TEST_P(EngineSoundnessTest, AVertexEditedAfterReadingBackIsFiledUnderItsOwnDigest) {
  const SessionId source = new_session();
  const VertexId root = append(source, numbered_vertex(1));
  const VertexId step = append(source, numbered_vertex(2, {root}));
  for (const bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "batch" : "single");
    auto read = engine_->get_vertex(source, step);
    ASSERT_TRUE(read.has_value());
    Vertex edited = std::move(*read);
    ASSERT_EQ(edited.cached_id(), step);
    edited.parents.clear();
    edited.metadata.insert_or_assign("note", MetadataValue(std::string(batch ? "batch" : "single")));
    const VertexId digest{blake3(**edited.to_canonical_bytes())};

    const SessionId target = new_session();
    VertexId filed;
    if (batch) {
      auto ids = engine_->append_batch(target, {edited});
      ASSERT_TRUE(ids.has_value()) << ids.error().message();
      filed = ids->front();
    } else {
      filed = append(target, edited);
    }
    EXPECT_EQ(filed, digest);
    EXPECT_FALSE(stored(target, step));
    auto back = engine_->get_vertex(target, digest);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, edited);
    EXPECT_EQ(engine_->get_session(target)->genesis.to_vector(), std::vector<VertexId>{digest});
    EXPECT_EQ(engine_->vertex_session(digest), target);
  }
}

// A discard takes out of the vertex index only its own session: the index of a large session
// beside it stays whole, and an id two sessions hold is still found through the other one.
TEST_P(EngineSoundnessTest, DiscardLeavesTheIndexOfEveryOtherSession) {
  const SessionId large = new_session();
  std::vector<Vertex> chain;
  std::vector<VertexId> chain_ids;
  for (std::uint64_t i = 0; i < 2000; ++i) {
    std::vector<VertexId> parents;
    if (!chain_ids.empty()) parents.push_back(chain_ids.back());
    chain.push_back(numbered_vertex(1000 + i, parents));
    chain_ids.push_back(id_of(chain.back()));
  }
  ASSERT_TRUE(engine_->append_batch(large, chain).has_value());

  const Vertex shared = numbered_vertex(1);
  const SessionId first = new_session();
  const SessionId second = new_session();
  append(first, shared);
  append(second, shared);
  const VertexId only_second = append(second, numbered_vertex(2, {id_of(shared)}));
  EXPECT_EQ(engine_->vertex_session(id_of(shared)), second);

  ASSERT_TRUE(engine_->discard_session(second).has_value());
  EXPECT_EQ(engine_->vertex_session(id_of(shared)), first);
  EXPECT_FALSE(engine_->vertex_session(only_second).has_value());

  const SessionId third = new_session();
  append(third, shared);
  ASSERT_TRUE(engine_->discard_session(first).has_value());
  EXPECT_EQ(engine_->vertex_session(id_of(shared)), third);
  ASSERT_TRUE(engine_->discard_session(third).has_value());
  EXPECT_FALSE(engine_->vertex_session(id_of(shared)).has_value());

  for (const VertexId& id : chain_ids) {
    ASSERT_EQ(engine_->vertex_session(id), large);
  }
}

// ---- many single appends into one session at once -----------------------------------------
//
// Single appends that meet on a session's write lock are applied by whoever holds it, one after
// another. These runs make them meet (a store write now and then is slow, so that others pile
// up behind it) and check each answer, and the session against a replay of the order in which
// the store took the vertices.

// The ids the store took, in the order it took them: a hook that sees each write of a vertex
// the store will hold, under the session's write lock. It fails the writes of `doomed`, and is
// slow now and then.
class StoreOrder {
 public:
  explicit StoreOrder(std::set<VertexId> doomed = {}) : doomed_(std::move(doomed)) {}
  std::optional<CoreError> operator()(std::span<const VertexId> ids) {
    if (writes_.fetch_add(1) % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    for (const VertexId& id : ids) {
      if (doomed_.contains(id)) return injected();
    }
    std::lock_guard lock(mutex_);
    taken_.insert(taken_.end(), ids.begin(), ids.end());
    return std::nullopt;
  }
  static CoreError injected() { return CoreError{error::Storage{"Failed to insert vertex: injected"}}; }
  std::vector<VertexId> taken() const {
    std::lock_guard lock(mutex_);
    return taken_;
  }

 private:
  const std::set<VertexId> doomed_;
  std::atomic<std::uint64_t> writes_{0};
  mutable std::mutex mutex_;
  std::vector<VertexId> taken_;
};

// Runs body(t) on `threads` threads, started together.
template <typename Body>
void run_together(int threads, Body body) {
  std::atomic<bool> go{false};
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      body(t);
    });
  }
  go = true;
  for (auto& thread : running) thread.join();
}

// Chains, fan-ins of other threads' answered vertices, and vertices several threads append:
// every answer is the vertex's id, each vertex is stored and counted once, and the session's
// genesis, frontier and walk are those of the store's order replayed one append at a time.
TEST_P(EngineSoundnessTest, SingleAppendsIntoOneSessionKeepTheStoresOrder) {
  constexpr int kThreads = 12;
  const std::uint64_t per_thread = in_memory() ? 300 : 25;
  const SessionId session = new_session();
  // The vertices every thread appends too, a few times over.
  std::vector<Vertex> common;
  for (std::uint64_t i = 0; i < 16; ++i) common.push_back(numbered_vertex(700'000'000 + i));
  // Per thread, its newest answered vertex, for the fan-ins of the others.
  std::vector<std::atomic<std::uint64_t>> newest(kThreads);
  std::vector<std::vector<Vertex>> appended(kThreads);
  auto order = std::make_shared<StoreOrder>();
  set_store_hook([order](std::span<const VertexId> ids) { return (*order)(ids); });

  std::atomic<int> wrong{0};
  run_together(kThreads, [&](int t) {
    std::vector<Vertex>& mine = appended[t];
    mine.reserve(per_thread);
    for (std::uint64_t i = 0; i < per_thread; ++i) {
      std::vector<VertexId> parents;
      if (!mine.empty()) parents.push_back(id_of(mine.back()));
      // Every fourth one also names the newest answered vertex of the next thread, if any.
      const int other = (t + 1) % kThreads;
      if (i % 4 == 3) {
        if (const std::uint64_t n = newest[other].load(); n != 0) parents.push_back(id_of(appended[other][n - 1]));
      }
      Vertex vertex = numbered_vertex(1'000'000ULL * (t + 1) + i, parents);
      auto id = engine_->append_vertex(session, vertex);
      if (!id || *id != id_of(vertex)) ++wrong;
      mine.push_back(std::move(vertex));
      newest[t].store(mine.size());
      const Vertex& again = common[(i + static_cast<std::uint64_t>(t)) % common.size()];
      if (auto dup = engine_->append_vertex(session, again); !dup || *dup != id_of(again)) ++wrong;
    }
  });
  set_store_hook(nullptr);
  EXPECT_EQ(wrong.load(), 0);

  std::map<VertexId, std::vector<VertexId>> parents_of;
  for (const auto& mine : appended) {
    for (const Vertex& vertex : mine) parents_of[id_of(vertex)] = vertex.parents;
  }
  for (const Vertex& vertex : common) parents_of[id_of(vertex)] = vertex.parents;
  const std::vector<VertexId> taken = order->taken();
  EXPECT_EQ(std::set<VertexId>(taken.begin(), taken.end()).size(), taken.size()) << "a vertex was written twice";
  ASSERT_EQ(taken.size(), parents_of.size());
  testing::GraphModel model;
  for (const VertexId& id : taken) {
    ASSERT_TRUE(parents_of.contains(id));
    model.add(id, parents_of[id]);
  }
  const Session s = *engine_->get_session(session);
  EXPECT_EQ(s.vertex_count, taken.size());
  EXPECT_EQ(s.genesis.to_vector(), model.genesis());
  EXPECT_EQ(s.frontier.to_vector(), model.frontier());
  EXPECT_EQ(testing::ids_of(*engine_->get_session_vertices(session)), model.walk());
  for (const VertexId& id : taken) ASSERT_EQ(engine_->vertex_session(id), session);
}

// What a reader saw of the session: its count and frontier at one moment, and its genesis and
// agents then (`one_hold`, get_session) or a little before (session_info reads them first).
struct SessionSnapshot {
  bool one_hold;
  std::uint64_t vertex_count;
  std::vector<VertexId> genesis;
  std::vector<VertexId> frontier;
  std::vector<Did> agents;
};

template <typename T>
bool starts(const std::vector<T>& whole, const std::vector<T>& prefix) {
  return prefix.size() <= whole.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

// Readers beside appends and merges into one session see each write whole: every snapshot is
// the store's order replayed up to its count, never a count ahead of the sets or one set ahead
// of another. Merges read the frontier while the appends before them record into it.
TEST_P(EngineSoundnessTest, ReadersBesideConcurrentWritesSeeEachWriteWhole) {
  constexpr int kWriters = 6;
  const std::uint64_t per_thread = in_memory() ? 200 : 25;
  const SessionId session = new_session();
  auto order = std::make_shared<StoreOrder>();
  set_store_hook([order](std::span<const VertexId> ids) { return (*order)(ids); });

  // Every vertex a thread sends, with its parents and agent, by id.
  std::mutex sent_mutex;
  std::map<VertexId, std::pair<std::vector<VertexId>, std::optional<Did>>> sent;
  auto send = [&](const Vertex& vertex) {
    std::lock_guard lock(sent_mutex);
    sent[id_of(vertex)] = {vertex.parents, vertex.agent};
  };
  std::atomic<int> appending{kWriters};
  std::atomic<bool> merging{true};
  std::atomic<int> wrong{0};
  std::vector<std::vector<SessionSnapshot>> seen(2);
  run_together(kWriters + 3, [&](int t) {
    if (t < kWriters) {
      // A chain that starts over now and then, each link by one of a few agents.
      std::optional<VertexId> last;
      for (std::uint64_t i = 0; i < per_thread; ++i) {
        std::vector<VertexId> parents;
        if (last && i % 16 != 0) parents.push_back(*last);
        Vertex vertex = numbered_vertex(1'000'000ULL * (t + 1) + i, parents, fmt::format("did:key:w{}", (t + i) % 4));
        send(vertex);
        auto id = engine_->append_vertex(session, vertex);
        if (!id || *id != id_of(vertex)) ++wrong;
        last = id_of(vertex);
      }
      appending.fetch_sub(1);
    } else if (t == kWriters) {
      // Merges of two of the frontier's ids, which a racing append may take first.
      for (std::uint64_t i = 0; appending.load() > 0; ++i) {
        const std::vector<VertexId> frontier = engine_->get_session(session)->frontier.to_vector();
        if (frontier.size() < 2) continue;
        Vertex vertex = numbered_vertex(900'000'000ULL + i, {frontier[i % frontier.size()],
                                                             frontier[(i + 1) % frontier.size()]});
        send(vertex);
        auto merged = engine_->merge(session, vertex);
        const bool answered = merged ? *merged == id_of(vertex)
                                     : merged.error().message().find("is not in the session frontier") != std::string::npos;
        if (!answered) ++wrong;
      }
      merging = false;
    } else {
      std::vector<SessionSnapshot>& mine = seen[t - kWriters - 1];
      while (merging.load()) {
        if (t == kWriters + 1) {
          const Session s = *engine_->get_session(session);
          mine.push_back({true, s.vertex_count, s.genesis.to_vector(), s.frontier.to_vector(), s.agents.to_vector()});
        } else {
          SessionInfo info = *engine_->session_info(session);
          mine.push_back(
              {false, info.vertex_count, std::move(info.genesis), std::move(info.frontier), std::move(info.agents)});
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    }
  });
  set_store_hook(nullptr);
  EXPECT_EQ(wrong.load(), 0);

  const std::vector<VertexId> taken = order->taken();
  ASSERT_EQ(engine_->get_session(session)->vertex_count, taken.size());
  std::vector<const SessionSnapshot*> snapshots;
  for (const auto& mine : seen) {
    for (const SessionSnapshot& snapshot : mine) snapshots.push_back(&snapshot);
  }
  ASSERT_FALSE(snapshots.empty());
  std::ranges::sort(snapshots, {}, &SessionSnapshot::vertex_count);
  testing::GraphModel model;
  std::vector<Did> agents;
  std::size_t next = 0;
  for (std::size_t count = 0; count <= taken.size() && next < snapshots.size(); ++count) {
    if (count > 0) {
      const auto& [parents, agent] = sent.at(taken[count - 1]);
      model.add(taken[count - 1], parents);
      if (agent && std::ranges::find(agents, *agent) == agents.end()) agents.push_back(*agent);
    }
    if (next == snapshots.size() || snapshots[next]->vertex_count != count) continue;
    const std::vector<VertexId> genesis = model.genesis(), frontier = model.frontier();
    for (; next < snapshots.size() && snapshots[next]->vertex_count == count; ++next) {
      const SessionSnapshot& snapshot = *snapshots[next];
      SCOPED_TRACE(fmt::format("a snapshot at {} of {} vertices, in {}", count, taken.size(),
                               snapshot.one_hold ? "one hold" : "two holds"));
      ASSERT_EQ(snapshot.frontier, frontier);
      if (snapshot.one_hold) {
        ASSERT_EQ(snapshot.genesis, genesis);
        ASSERT_EQ(snapshot.agents, agents);
      } else {
        ASSERT_TRUE(starts(genesis, snapshot.genesis));
        ASSERT_TRUE(starts(agents, snapshot.agents));
      }
    }
  }
  EXPECT_EQ(next, snapshots.size()) << "a snapshot counted more vertices than the store took";
}

// Failures among appends that meet on the lock each fail their own append alone: a store write
// that fails, a parent the session lacks, the session's vertex limit reached part way.
TEST_P(EngineSoundnessTest, FailuresAmongConcurrentSingleAppendsStayTheirOwn) {
  constexpr int kThreads = 10;
  const std::uint64_t per_thread = in_memory() ? 200 : 20;
  const std::uint64_t limit = kThreads * per_thread * 3 / 2;  // reached while the chains grow on
  SessionConfig config = SessionConfig::make(session_type::General{});
  config.max_vertices = limit;
  const SessionId session = *engine_->create_session(config);

  std::vector<std::vector<Vertex>> chains(kThreads), doomed(kThreads), orphans(kThreads);
  std::set<VertexId> doomed_ids;
  for (int t = 0; t < kThreads; ++t) {
    for (std::uint64_t i = 0; i < 2 * per_thread; ++i) {
      std::vector<VertexId> parents;
      if (i > 0) parents.push_back(id_of(chains[t].back()));
      chains[t].push_back(numbered_vertex(1'000'000ULL * (t + 1) + i, parents));
      doomed[t].push_back(numbered_vertex(500'000'000ULL + 1'000'000ULL * t + i, {id_of(chains[t].back())}));
      doomed_ids.insert(id_of(doomed[t].back()));
      // Its parent is a vertex nobody appends.
      orphans[t].push_back(numbered_vertex(800'000'000ULL + 1'000'000ULL * t + i, {id_of(numbered_vertex(3'000'000'000ULL + i))}));
    }
  }
  auto order = std::make_shared<StoreOrder>(doomed_ids);
  set_store_hook([order](std::span<const VertexId> ids) { return (*order)(ids); });

  const CoreError full{error::SessionLimitExceeded{session, "max_vertices", limit}};
  std::atomic<int> wrong{0};
  std::vector<std::uint64_t> linked(kThreads, 0);
  run_together(kThreads, [&](int t) {
    for (std::uint64_t i = 0; i < chains[t].size(); ++i) {
      auto link = engine_->append_vertex(session, chains[t][i]);
      if (!link) {
        // Once the session is full, it stays full.
        if (link.error() != full) ++wrong;
        break;
      }
      if (*link != id_of(chains[t][i])) ++wrong;
      ++linked[t];
      auto leaf = engine_->append_vertex(session, doomed[t][i]);
      if (leaf ? true : leaf.error() != StoreOrder::injected() && leaf.error() != full) ++wrong;
      auto orphan = engine_->append_vertex(session, orphans[t][i]);
      const CoreError missing{error::ParentNotFound{orphans[t][i].parents.front()}};
      if (orphan ? true : orphan.error() != missing) ++wrong;
    }
  });
  set_store_hook(nullptr);
  EXPECT_EQ(wrong.load(), 0);

  std::uint64_t links = 0;
  for (int t = 0; t < kThreads; ++t) {
    links += linked[t];
    for (std::uint64_t i = 0; i < chains[t].size(); ++i) {
      ASSERT_EQ(stored(session, id_of(chains[t][i])), i < linked[t]) << "thread " << t << " link " << i;
    }
  }
  EXPECT_EQ(links, limit);
  for (const VertexId& id : doomed_ids) ASSERT_FALSE(stored(session, id));
  for (const auto& mine : orphans) {
    for (const Vertex& orphan : mine) ASSERT_FALSE(stored(session, id_of(orphan)));
  }
  const Session s = *engine_->get_session(session);
  EXPECT_EQ(s.vertex_count, limit);
  EXPECT_EQ(order->taken().size(), limit);
  std::set<VertexId> heads, tails;
  for (int t = 0; t < kThreads; ++t) {
    if (linked[t] == 0) continue;
    heads.insert(id_of(chains[t].front()));
    tails.insert(id_of(chains[t][linked[t] - 1]));
  }
  EXPECT_EQ(std::set<VertexId>(s.genesis.begin(), s.genesis.end()), heads);
  EXPECT_EQ(std::set<VertexId>(s.frontier.begin(), s.frontier.end()), tails);
}

// A discard while many single appends of the session wait on its lock: each append happened
// before the discard or was refused, and no row of the session nor an index entry naming one is
// left.
TEST_P(EngineSoundnessTest, ADiscardAmongWaitingSingleAppendsLeavesNothing) {
  constexpr int kThreads = 12;
  constexpr std::uint64_t kMostPerThread = 4'000;
  const int rounds = in_memory() ? 10 : 2;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    const SessionId session = new_session();
    auto order = std::make_shared<StoreOrder>();
    set_store_hook([order](std::span<const VertexId> ids) { return (*order)(ids); });
    std::vector<std::vector<VertexId>> accepted(kThreads);
    std::atomic<std::uint64_t> answered{0};
    std::thread discarder([&] {
      while (answered.load() < 200) std::this_thread::yield();
      EXPECT_TRUE(engine_->discard_session(session).has_value());
    });
    run_together(kThreads, [&](int t) {
      // Bounded: while the scheduler keeps the discarder waiting, the threads must not fill the
      // session up to its vertex limit, which refuses appends for a reason of its own.
      for (std::uint64_t i = 0; i < kMostPerThread; ++i) {
        std::vector<VertexId> parents;
        if (!accepted[t].empty()) parents.push_back(accepted[t].back());
        auto id = engine_->append_vertex(session, numbered_vertex(round * 100'000'000ULL + t * 1'000'000ULL + i, parents));
        answered.fetch_add(1);
        if (id) {
          accepted[t].push_back(*id);
          continue;
        }
        const std::string text = id.error().message();
        if (text != "internal error: session not active" && text != "session not found: " + session.to_string()) {
          ADD_FAILURE() << "append " << i << " of thread " << t << " refused with: " << text;
        }
        return;
      }
    });
    discarder.join();
    set_store_hook(nullptr);
    EXPECT_FALSE(engine_->get_session(session).has_value());
    for (const VertexId& id : order->taken()) {
      ASSERT_FALSE(stored(session, id));
      ASSERT_FALSE(engine_->vertex_session(id).has_value());
    }
    for (const auto& ids : accepted) {
      for (const VertexId& id : ids) ASSERT_FALSE(engine_->vertex_session(id).has_value());
    }
  }
}

}  // namespace engine_soundness_test
}  // namespace dravolumen::core
