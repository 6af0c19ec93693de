/*
 * Runs the DAG engine against its in-memory store and its file store and checks that both behave
 * alike. The fixture starts an engine for each test, offers short helpers to create sessions and
 * append vertices, and can make store writes fail on demand. Expected results come from outside
 * the engine: a GraphModel is told the same parents, and the Merkle root is recomputed from the
 * walk. Refused or failed operations are checked by comparing the session, metrics, indexes and
 * store rows before and after. The threaded tests join their threads before they look at the final
 * state.
 */
#include "core/engine/dag_engine.hpp"

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/log.hpp"
#include "unit/core/engine/engine_test_support.hpp"
#include "unit/core/test_support.hpp"
#include "unit/core/fault_seam.hpp"

namespace dravolumen::core {
namespace dag_engine_test {

using testing::env_of;
using testing::GraphModel;
using testing::id_of;
using testing::ids_of;
using testing::naive_merkle_root;
using testing::numbered_vertex;

// The test parameter: each TEST_P below runs once with each value.
enum class Backend { Memory, File };

// The label becomes part of the test's name, where gtest accepts only letters, digits and
// underscores.
std::string backend_label(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::Memory ? "Memory" : "File";
}

// Every engine behaviour on both stores. The file case skips itself while the file store
// cannot open a database.
class DagEngineTest : public ::testing::TestWithParam<Backend> {
 protected:
  // A file store that cannot open leaves engine_ null instead of failing here, so each test has to
  // begin with SKIP_WITHOUT_STORE before it touches the engine.
  void SetUp() override { engine_ = started_engine(RpcConfig::defaults(env_of())); }

  // Returns null only when the file store fails to start, after keeping the reason for the skip
  // message. The in-memory engine has no excuse for not starting, so there the same error is
  // recorded as a test failure.
  std::shared_ptr<DagEngine> started_engine(RpcConfig config) {
    if (GetParam() == Backend::File) {
      config.storage_backend = StorageBackend::Persistent;
      // The counter gives each engine of one test its own database, engine-0.kvdb and then
      // engine-1.kvdb, so a second engine does not open the file of the first.
      config.storage_path = dir_.path() / fmt::format("engine-{}.kvdb", files_++);
    }
    EngineIntegrations integrations;
    // The engine gets its own lookup, separate from the one the config was built with, so both
    // come from the test's environment.
    integrations.env = env_of();
    auto engine = DagEngine::make(std::move(config), std::move(integrations));
    auto started = engine->start();
    if (!started) {
      if (GetParam() == Backend::File) {
        file_unavailable_ = started.error().message();
        return nullptr;
      }
      ADD_FAILURE() << started.error().message();
    }
    return engine;
  }

  bool skip_without_store() {
    return engine_ == nullptr;
  }

  SessionId new_session(SessionConfig config = SessionConfig::make(session_type::General{})) {
    auto id = engine_->create_session(std::move(config));
    EXPECT_TRUE(id.has_value()) << id.error().message();
    return *id;
  }

  // On failure the test is marked as failed but goes on with a default id, so later checks still
  // run and report.
  VertexId append(const SessionId& session, Vertex vertex) {
    auto id = engine_->append_vertex(session, std::move(vertex));
    EXPECT_TRUE(id.has_value()) << id.error().message();
    return id.value_or(VertexId{});
  }

  bool in_memory() const { return GetParam() == Backend::Memory; }

  // While set, every store write and delete fails with `failure`. The file store makes its
  // writes and aborts its transaction, so a test sees what LMDB really rolls back.
  void inject_store_failure(std::optional<CoreError> failure) {
    // The calls go to the store handle the engine itself uses, so a failure set here hits the
    // engine's next write. It stays in force until the function is called again with nullopt.
    const DagStore store = *engine_->store_handle();
    if (const auto* memory = store.in_memory()) {
      (*memory)->inject_write_failure(std::move(failure));
    } else {
      (*store.file())->inject_write_failure(std::move(failure));
    }
  }

  // The genesis set as the store keeps it (the in-memory store keeps no frontier).
  std::vector<VertexId> store_genesis(const SessionId& session) {
    // Reads the store directly and not the session record, so a test can tell whether the two have
    // drifted apart.
    const DagStore store = *engine_->store_handle();
    if (const auto* memory = store.in_memory()) return (*memory)->get_genesis(session);
    auto genesis = (*store.file())->get_genesis(session);
    EXPECT_TRUE(genesis.has_value()) << genesis.error().message();
    return genesis.value_or(std::vector<VertexId>{});
  }

  // Declared before engine_ so that it is destroyed after it: members go in reverse order, and the
  // fixture lets go of the engine before the directory that holds its database.
  testing::EngineTempDir dir_;
  int files_ = 0;
  // Filled in only when the file store could not start; SKIP_WITHOUT_STORE prints it.
  std::string file_unavailable_;
  std::shared_ptr<DagEngine> engine_;
};

// This has to be a macro, because GTEST_SKIP returns from the function it stands in. Inside a
// helper it would leave only the helper, and the test would run on with a null engine_.
#define SKIP_WITHOUT_STORE() \
  if (skip_without_store()) GTEST_SKIP() << "file store unavailable: " << file_unavailable_

INSTANTIATE_TEST_SUITE_P(Backends, DagEngineTest, ::testing::Values(Backend::Memory, Backend::File), backend_label);

// ---- shapes: genesis, frontier, children, walk, Merkle root and proofs ------------------

struct Shape {
  const char* name;
  // One entry per vertex in append order. The diamond {{}, {0}, {0}, {1, 2}} is a root, two
  // children of it and a vertex joining both; an empty entry makes a genesis vertex.
  std::vector<std::vector<std::size_t>> parents;  // by index of earlier vertices
};

// An index may only point backwards, since ids are looked up while the graph is being built. In
// the last shape vertices 5 and 6 have no children and form the frontier, while 0 is the only
// genesis. The shape with {2, 2} names one parent twice.
const Shape kShapes[] = {
    {"single", {{}}},
    {"chain", {{}, {0}, {1}, {2}, {3}}},
    {"diamond", {{}, {0}, {0}, {1, 2}}},
    {"fan-out", {{}, {0}, {0}, {0}, {0}, {0}}},
    {"two roots merging, repeated parent", {{}, {}, {0, 1}, {2, 2}, {0}}},
    {"fan-out then fan-in", {{}, {0}, {0}, {0}, {1, 2, 3}, {4}, {1}}},
};

// Checks the session against the model of what was appended: sets, counts, children, walk,
// root and a proof of every vertex, each recomputed without the engine.
void expect_session_matches(DagEngine& engine, const SessionId& session, const GraphModel& model,
                            const std::string& label) {
  // The label is added to each failure message in this function, which runs for many sessions.
  SCOPED_TRACE(label);
  auto s = engine.get_session(session);
  ASSERT_TRUE(s.has_value());
  // The sets are compared as vectors, so their order must match the model and not just their
  // content.
  EXPECT_EQ(s->genesis.to_vector(), model.genesis());
  EXPECT_EQ(s->frontier.to_vector(), model.frontier());
  EXPECT_EQ(s->vertex_count, model.appended.size());
  // The public view and the lists read one at a time show the same as the record.
  auto info = engine.session_info(session);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(*info, SessionInfo::from_session(*s));
  EXPECT_EQ(engine.session_frontier(session).value(), model.frontier());
  EXPECT_EQ(engine.session_genesis(session).value(), model.genesis());
  // Children are asked for every vertex, including the last ones, where the model expects an empty
  // list.
  for (const auto& [id, parents] : model.appended) {
    auto children = engine.get_children(session, id);
    ASSERT_TRUE(children.has_value());
    EXPECT_EQ(*children, model.children(id));
  }
  auto walk = engine.get_session_vertices(session);
  ASSERT_TRUE(walk.has_value());
  // The order of the walk matters beyond this comparison: the root is taken over the ids in this
  // order, and a vertex's place in it is its proof position.
  const std::vector<VertexId> walked = ids_of(*walk);
  EXPECT_EQ(walked, model.walk());
  const Hash32 root = naive_merkle_root(walked);
  auto engine_root = engine.compute_merkle_root(session);
  ASSERT_TRUE(engine_root.has_value());
  EXPECT_EQ(*engine_root, root);
  for (std::size_t i = 0; i < walked.size(); ++i) {
    auto proof = engine.merkle_proof(session, walked[i]);
    ASSERT_TRUE(proof.has_value()) << proof.error().message();
    EXPECT_EQ(proof->position, i);
    EXPECT_EQ(proof->total_vertices, walked.size());
    EXPECT_EQ(proof->root, root);
    // The proof is replayed by hand. It starts from the vertex id as the leaf and hashes in one
    // sibling per level: a Left sibling gives blake3(sibling + h), a Right one blake3(h +
    // sibling). Swapping the sides would give another root. A session with one vertex can have no
    // siblings, so h stays the id, which is then the root itself.
    Hash32 h = walked[i].bytes;
    for (const auto& [side, sibling] : proof->siblings) {
      Bytes joined;
      const Hash32& left = side == ProofSide::Left ? sibling : h;
      const Hash32& right = side == ProofSide::Left ? h : sibling;
      joined.insert(joined.end(), left.begin(), left.end());
      joined.insert(joined.end(), right.begin(), right.end());
      h = blake3(joined);
    }
    EXPECT_EQ(h, root) << "proof of vertex " << i;
  }
}

TEST_P(DagEngineTest, ShapesKeepGenesisFrontierChildrenWalkAndRoot) {
  SKIP_WITHOUT_STORE();
  // The counter runs on across all shapes, so vertices of different shapes have different numbers.
  std::uint64_t n = 0;
  for (const Shape& shape : kShapes) {
    // Once vertex by vertex, once as one batch.
    const SessionId one_by_one = new_session();
    // Both sessions receive the same vertices with the same ids, which also shows that one session
    // holding a vertex does not stop another from taking it.
    const SessionId batched = new_session();
    GraphModel model;
    std::vector<Vertex> batch;
    std::vector<VertexId> ids;
    for (const auto& parent_indices : shape.parents) {
      std::vector<VertexId> parents;
      // Safe to index because a shape names only earlier vertices, whose ids were pushed in
      // previous rounds.
      for (std::size_t p : parent_indices) parents.push_back(ids[p]);
      Vertex v = numbered_vertex(++n, parents);
      ids.push_back(id_of(v));
      model.add(ids.back(), parents);
      batch.push_back(v);
      // The engine must arrive at the id computed outside it. The vertex is moved away here, so
      // the copy for the batch has to be taken first.
      EXPECT_EQ(append(one_by_one, std::move(v)), ids.back());
    }
    auto batch_ids = engine_->append_batch(batched, std::move(batch));
    ASSERT_TRUE(batch_ids.has_value()) << batch_ids.error().message();
    // A batch answers with its ids in the order of its vertices.
    EXPECT_EQ(*batch_ids, ids);
    expect_session_matches(*engine_, one_by_one, model, std::string(shape.name) + " one by one");
    expect_session_matches(*engine_, batched, model, std::string(shape.name) + " batched");
  }
}

TEST_P(DagEngineTest, EmptyAndUnknownSessions) {
  SKIP_WITHOUT_STORE();
  const SessionId empty = new_session();
  auto s = engine_->get_session(empty);
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->genesis.empty());
  EXPECT_TRUE(s->frontier.empty());
  EXPECT_EQ(s->vertex_count, 0u);
  // With no vertices the root is all zeros, not an error.
  EXPECT_EQ(*engine_->compute_merkle_root(empty), Hash32{});

  const SessionId unknown = SessionId::generate();
  const std::string not_found = "session not found: " + unknown.to_string();
  EXPECT_EQ(engine_->session_info(unknown).error().message(), not_found);
  EXPECT_EQ(engine_->session_frontier(unknown).error().message(), not_found);
  EXPECT_EQ(engine_->session_genesis(unknown).error().message(), not_found);
  // The calls treat an unknown session differently: the walk gives an empty list, while the root,
  // the session info and the appends report that the session was not found.
  EXPECT_TRUE(engine_->get_session_vertices(unknown)->empty());
  EXPECT_EQ(engine_->compute_merkle_root(unknown).error().message(), "session not found: " + unknown.to_string());
  // A proof looks for the vertex within the session, so an unknown session shows up as a missing
  // vertex.
  EXPECT_EQ(engine_->merkle_proof(unknown, testing::id_filled(1)).error().message(),
            "vertex not found: " + testing::id_filled(1).short_hex());
  EXPECT_EQ(engine_->append_vertex(unknown, numbered_vertex(1)).error().message(),
            "session not found: " + unknown.to_string());
  // An empty batch returns before the session is looked up.
  EXPECT_TRUE(engine_->append_batch(unknown, {})->empty());
  EXPECT_EQ(engine_->metrics().vertices_appended, 0u);
}

// A lone vertex is its own tree, so its id is the root without further hashing. Reading it through
// session b fails although the engine holds it, because the session is part of the key.
TEST_P(DagEngineTest, SingleVertexRootIsItsIdAndVertexReadsAreScopedBySession) {
  SKIP_WITHOUT_STORE();
  const SessionId a = new_session();
  const SessionId b = new_session();
  Vertex v = numbered_vertex(7, {}, "did:key:alice");
  const VertexId id = append(a, v);
  EXPECT_EQ(*engine_->compute_merkle_root(a), id.bytes);
  auto read = engine_->get_vertex(a, id);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, v);
  EXPECT_EQ(engine_->get_vertex(b, id).error().message(), "vertex not found: " + id.short_hex());
  EXPECT_EQ(engine_->vertex_session(id), a);
  EXPECT_EQ(engine_->merkle_proof(b, id).error().message(), "vertex not found: " + id.short_hex());
  // The agent named by the vertex has been added to the session's list of agents.
  EXPECT_EQ(engine_->get_session(a)->agents.to_vector(), std::vector<Did>{Did("did:key:alice")});
}

// ---- queries ----------------------------------------------------------------------------

TEST_P(DagEngineTest, QueriesFilterInWalkOrderAndCount) {
  SKIP_WITHOUT_STORE();
  const SessionId s = new_session();
  // A chain whose walk order is its append order; agents alternate, every third is a Custom.
  std::vector<Vertex> chain;
  std::vector<VertexId> ids;
  // Even indices carry the agent and multiples of three the tick type, so vertices 0 and 6 have
  // both. The different steps make a query that ignores one of its filters return a visibly
  // different list.
  for (std::uint64_t i = 0; i < 9; ++i) {
    std::vector<VertexId> parents;
    if (!ids.empty()) parents.push_back(ids.back());
    Vertex v = numbered_vertex(100 + i, parents, i % 2 == 0 ? std::optional<std::string>("did:key:even") : std::nullopt);
    if (i % 3 == 0) v.event_type = event::Custom{"d", "tick"};
    // The id is taken only now, after the event type has been set, so that it belongs to the
    // vertex as it will be appended.
    ids.push_back(id_of(v));
    chain.push_back(std::move(v));
  }
  ASSERT_TRUE(engine_->append_batch(s, chain).has_value());

  auto q = [](std::optional<std::vector<EventType>> types, std::optional<Did> agent, std::optional<std::uint64_t> limit) {
    VertexQuery query;
    query.event_types = std::move(types);
    query.agent = std::move(agent);
    query.limit = limit;
    return query;
  };
  const auto none = std::nullopt;
  const EventType tick = event::Custom{"d", "tick"};
  const EventType other_tick = event::Custom{"d", "tock"};
  struct Case {
    const char* name;
    VertexQuery query;
    std::vector<std::size_t> expected;  // indices into the chain
  };
  // A filter that is absent and one that is empty mean different things: no type list lets every
  // type through, while an empty list matches nothing. A limit of 0 likewise returns nothing and
  // does not mean unlimited. In the last row 0 and 6 match, and the limit of 1 keeps vertex 0.
  const Case cases[] = {
      {"no filter", q(none, none, none), {0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"limit 2", q(none, none, 2), {0, 1}},
      {"limit 0", q(none, none, 0), {}},
      {"empty type list", q(std::vector<EventType>{}, none, none), {}},
      {"type", q(std::vector<EventType>{tick}, none, none), {0, 3, 6}},
      {"type fields must match", q(std::vector<EventType>{other_tick}, none, none), {}},
      {"agent", q(none, Did("did:key:even"), none), {0, 2, 4, 6, 8}},
      {"agent is compared whole", q(none, Did("did:key:eve"), none), {}},
      {"type and agent, limited", q(std::vector<EventType>{tick}, Did("did:key:even"), 1), {0}},
  };
  std::uint64_t queries = engine_->metrics().queries_executed;
  for (const Case& c : cases) {
    auto result = engine_->query_vertices(s, c.query);
    ASSERT_TRUE(result.has_value()) << c.name;
    std::vector<VertexId> expected;
    for (std::size_t i : c.expected) expected.push_back(ids[i]);
    EXPECT_EQ(ids_of(*result), expected) << c.name;
    // Each query raises the counter by exactly one, even when its result is empty.
    EXPECT_EQ(engine_->metrics().queries_executed, ++queries) << c.name;
  }
}

// ---- duplicates, parents, limits, states ------------------------------------------------

TEST_P(DagEngineTest, DuplicateAppendChangesNothingAndKeepsTheFirstStoredVertex) {
  SKIP_WITHOUT_STORE();
  const SessionId s = new_session();
  Vertex first = numbered_vertex(1);
  const VertexId id = append(s, first);
  const Session before = *engine_->get_session(s);
  const ServiceMetrics metrics = engine_->metrics();

  Vertex signed_copy = numbered_vertex(1, {}, std::nullopt);
  // The signature does not enter the id: the signed copy gets the id of the unsigned vertex. It is
  // therefore a duplicate, and the check further down shows that the stored vertex still has no
  // signature.
  signed_copy.signature = Signature(Bytes{1, 2, 3});
  EXPECT_EQ(append(s, signed_copy), id);
  auto batch = engine_->append_batch(s, {numbered_vertex(1), numbered_vertex(1)});
  ASSERT_TRUE(batch.has_value());
  // The answer has one id per vertex handed in, so a duplicate repeats its id and is not left out.
  EXPECT_EQ(*batch, (std::vector<VertexId>{id, id}));

  const Session after = *engine_->get_session(s);
  EXPECT_EQ(after.vertex_count, 1u);
  EXPECT_EQ(after.genesis, before.genesis);
  EXPECT_EQ(after.frontier, before.frontier);
  // All metrics are compared at once, so no counter may move for a duplicate.
  EXPECT_EQ(engine_->metrics(), metrics);
  EXPECT_FALSE(engine_->get_vertex(s, id)->signature.has_value());
  EXPECT_EQ(engine_->get_session_vertices(s)->size(), 1u);
}

TEST_P(DagEngineTest, DuplicateInsideABatchIsAppendedOnce) {
  SKIP_WITHOUT_STORE();
  const SessionId s = new_session();
  Vertex a = numbered_vertex(1);
  Vertex b = numbered_vertex(2, {id_of(a)});
  auto ids = engine_->append_batch(s, {a, b, a});
  ASSERT_TRUE(ids.has_value());
  // Three vertices go in and three ids come out, but only two are stored and counted. The repeated
  // a must not return to the frontier either, since b already builds on it.
  EXPECT_EQ(*ids, (std::vector<VertexId>{id_of(a), id_of(b), id_of(a)}));
  EXPECT_EQ(engine_->get_session(s)->vertex_count, 2u);
  EXPECT_EQ(engine_->metrics().vertices_appended, 2u);
  EXPECT_EQ(engine_->get_session(s)->frontier.to_vector(), std::vector<VertexId>{id_of(b)});
}

// A parent must already be in the same session or stand earlier in the same batch. One bad parent
// refuses the whole call.
TEST_P(DagEngineTest, UnknownParentIsRefusedAndChangesNothing) {
  SKIP_WITHOUT_STORE();
  const SessionId s = new_session();
  const SessionId other = new_session();
  const VertexId root = append(s, numbered_vertex(1));
  const VertexId elsewhere = append(other, numbered_vertex(2));
  const Session before = *engine_->get_session(s);

  struct Case {
    const char* name;
    std::vector<Vertex> batch;
    VertexId missing;
  };
  // Built ahead of the cases so that the last one can name its id as a parent while the vertex
  // itself comes second in the batch.
  Vertex later = numbered_vertex(10, {root});
  const Case cases[] = {
      {"never appended", {numbered_vertex(3, {testing::id_filled(9)})}, testing::id_filled(9)},
      {"in another session", {numbered_vertex(4, {elsewhere})}, elsewhere},
      {"second of two parents", {numbered_vertex(5, {root, testing::id_filled(8)})}, testing::id_filled(8)},
      {"named before it stands in the batch", {numbered_vertex(11, {id_of(later)}), later}, id_of(later)},
  };
  for (const Case& c : cases) {
    std::optional<CoreError> failure;
    // Lone vertices go through append_vertex and longer lists through append_batch, so both paths
    // must give the same error.
    if (c.batch.size() == 1) {
      auto result = engine_->append_vertex(s, c.batch.front());
      if (!result) failure = result.error();
    } else {
      auto result = engine_->append_batch(s, c.batch);
      if (!result) failure = result.error();
    }
    ASSERT_TRUE(failure.has_value()) << c.name;
    // The error carries the id of the parent that is missing. With two parents, of which the first
    // is known, it names the second.
    EXPECT_EQ(*failure, CoreError{error::ParentNotFound{c.missing}}) << c.name;
    EXPECT_EQ(failure->message(), "parent vertex not found: " + c.missing.short_hex()) << c.name;
  }
  const Session after = *engine_->get_session(s);
  EXPECT_EQ(after.vertex_count, before.vertex_count);
  EXPECT_EQ(after.frontier, before.frontier);
  EXPECT_EQ(engine_->get_session_vertices(s)->size(), 1u);
}

TEST_P(DagEngineTest, VertexLimitIsEnforced) {
  SKIP_WITHOUT_STORE();
  SessionConfig config = SessionConfig::make(session_type::General{});
  config.max_vertices = 3;
  const SessionId s = new_session(config);
  const std::string text = "session " + s.to_string() + " exceeded max_vertices: 3";
  append(s, numbered_vertex(1));
  // A batch that would pass the limit appends none of its vertices.
  auto batch = engine_->append_batch(s, {numbered_vertex(2), numbered_vertex(3), numbered_vertex(4)});
  ASSERT_FALSE(batch.has_value());
  EXPECT_EQ(batch.error().message(), text);
  EXPECT_EQ(engine_->get_session(s)->vertex_count, 1u);
  append(s, numbered_vertex(2));
  append(s, numbered_vertex(3));
  // The limit is inclusive: the third vertex was accepted and the fourth is refused. A duplicate
  // needs no room, so it must be recognised before the limit is applied.
  EXPECT_EQ(engine_->append_vertex(s, numbered_vertex(4)).error().message(), text);
  // A duplicate of a recorded vertex still answers with its id.
  EXPECT_TRUE(engine_->append_vertex(s, numbered_vertex(3)).has_value());
  EXPECT_EQ(engine_->get_session(s)->vertex_count, 3u);
  EXPECT_EQ(engine_->metrics().vertices_appended, 3u);
}

TEST_P(DagEngineTest, PayloadByteLimitIsEnforcedOnThePayloadSizes) {
  SKIP_WITHOUT_STORE();
  SessionConfig config = SessionConfig::make(session_type::General{});
  config.max_payload_bytes = 100;
  const SessionId s = new_session(config);
  const std::string text = "session " + s.to_string() + " exceeded max_payload_bytes: 100";
  // 60 bytes are taken. Another 41 would make 101 and is refused, while 40 makes exactly 100 and
  // is accepted.
  append(s, numbered_vertex(1, {}, std::nullopt, 60));
  EXPECT_EQ(engine_->append_vertex(s, numbered_vertex(2, {}, std::nullopt, 41)).error().message(), text);
  append(s, numbered_vertex(3, {}, std::nullopt, 40));
  append(s, numbered_vertex(4));  // no payload: no bytes
  // With 100 bytes used, adding UINT64_MAX in 64 bits would wrap round to 99 and seem to fit. The
  // check must not be fooled by that.
  EXPECT_EQ(engine_->append_vertex(s, numbered_vertex(5, {}, std::nullopt, UINT64_MAX)).error().message(), text);
  const Session after = *engine_->get_session(s);
  // The refused vertices have added nothing: 60 + 40 + 0 bytes from three vertices.
  EXPECT_EQ(after.payload_bytes, 100u);
  EXPECT_EQ(after.vertex_count, 3u);
}

TEST_P(DagEngineTest, OnlyActiveSessionsAcceptAppends) {
  SKIP_WITHOUT_STORE();
  const SessionState states[] = {
      session_state::Paused{"break"},
      session_state::Resolving{Timestamp{1}},
      session_state::Committed{CommitRef{}, Timestamp{2}},
      session_state::Discarded{discard_reason::Manual{"x"}, Timestamp{3}},
      session_state::Expired{Timestamp{4}},
  };
  // Each state gets a new session, so nothing carries over from the state before it.
  for (const SessionState& state : states) {
    const SessionId s = new_session();
    ASSERT_TRUE(engine_->set_session_state(s, state).has_value());
    EXPECT_EQ(engine_->append_vertex(s, numbered_vertex(1)).error().message(), "internal error: session not active");
    EXPECT_EQ(engine_->append_batch(s, {numbered_vertex(1)}).error().message(), "internal error: session not active");
    EXPECT_EQ(engine_->get_session(s)->vertex_count, 0u);
    // Reads go on: the root of a session in any state.
    EXPECT_EQ(*engine_->compute_merkle_root(s), Hash32{});
  }
  EXPECT_EQ(engine_->metrics().vertices_appended, 0u);
}

TEST_P(DagEngineTest, StoppedEngineRefusesAppendsAndCreationsButServesReads) {
  SKIP_WITHOUT_STORE();
  const SessionId s = new_session();
  const VertexId id = append(s, numbered_vertex(1));
  // The state is set directly, without a real shutdown, so the store stays open and reads can be
  // tried in the same test.
  core::FaultSeam::set_state(*engine_, LifecycleState::Stopping);
  const std::string text = "internal error: tarvel not running";
  EXPECT_EQ(engine_->append_vertex(s, numbered_vertex(2)).error().message(), text);
  // Even an empty batch is refused here, though on a running engine it succeeds for an unknown
  // session. The check for a running engine therefore comes before the shortcut for empty batches.
  EXPECT_EQ(engine_->append_batch(s, {}).error().message(), text);
  EXPECT_EQ(engine_->create_session(SessionConfig::make(session_type::General{})).error().message(), text);
  EXPECT_TRUE(engine_->get_vertex(s, id).has_value());
  EXPECT_EQ(engine_->get_session(s)->vertex_count, 1u);
}

// ---- batch all or none ------------------------------------------------------------------

TEST_P(DagEngineTest, FailedStoreWriteLeavesTheSessionAsItWas) {
  SKIP_WITHOUT_STORE();
  const SessionId s = new_session();
  const VertexId root = append(s, numbered_vertex(1));
  const Session before = *engine_->get_session(s);
  const ServiceMetrics metrics = engine_->metrics();
  const CoreError failure{error::Storage{"Failed to insert vertex: disk full"}};
  inject_store_failure(failure);

  // The three form a chain on top of root, so if the writes took effect partly, root would gain a
  // child or the frontier would move.
  Vertex a = numbered_vertex(2, {root});
  Vertex b = numbered_vertex(3, {id_of(a)});
  Vertex c = numbered_vertex(4, {id_of(b)});
  auto batch = engine_->append_batch(s, {a, b, c});
  ASSERT_FALSE(batch.has_value());
  EXPECT_EQ(batch.error(), failure);
  EXPECT_EQ(engine_->append_vertex(s, a).error(), failure);
  // This vertex has no parents, so a leftover from it would show in the genesis set.
  EXPECT_EQ(engine_->append_vertex(s, numbered_vertex(5)).error(), failure);

  const Session after = *engine_->get_session(s);
  EXPECT_EQ(after.vertex_count, before.vertex_count);
  EXPECT_EQ(after.genesis, before.genesis);
  EXPECT_EQ(after.frontier, before.frontier);
  EXPECT_EQ(engine_->metrics(), metrics);
  EXPECT_EQ(ids_of(*engine_->get_session_vertices(s)), std::vector<VertexId>{root});
  EXPECT_FALSE(engine_->vertex_session(id_of(a)).has_value());
  // The store as before: no row of the refused vertices, the index rows as they were.
  const DagStore store = *engine_->store_handle();
  for (const Vertex* v : {&a, &b, &c}) EXPECT_FALSE(*store.vertex_exists(s, id_of(*v)));
  EXPECT_TRUE(store.get_children(s, root)->empty());
  EXPECT_EQ(store_genesis(s), std::vector<VertexId>{root});
  // Only the file store keeps a frontier of its own, so this check has no counterpart in memory.
  if (const auto* file = store.file()) {
    EXPECT_EQ(*(*file)->get_frontier(s), std::vector<VertexId>{root});
  }

  // Nothing was reserved for good: the same batch goes through once the store works.
  inject_store_failure(std::nullopt);
  // The same vertices must be taken as new. Had the failed attempt left their ids behind as
  // reserved, they would count as duplicates and never be stored.
  auto retried = engine_->append_batch(s, {a, b, c});
  ASSERT_TRUE(retried.has_value()) << retried.error().message();
  EXPECT_EQ(*retried, (std::vector<VertexId>{id_of(a), id_of(b), id_of(c)}));
  // The root and the three vertices of the batch.
  EXPECT_EQ(engine_->get_session(s)->vertex_count, 4u);
  EXPECT_EQ(engine_->get_session(s)->frontier.to_vector(), std::vector<VertexId>{id_of(c)});
  EXPECT_EQ(ids_of(*engine_->get_session_vertices(s)), (std::vector<VertexId>{root, id_of(a), id_of(b), id_of(c)}));
  if (const auto* file = store.file()) {
    EXPECT_EQ(*(*file)->get_frontier(s), std::vector<VertexId>{id_of(c)});
  }
}

// A write that stores a vertex drops the session's cached root, whether a walk or a caller put
// it there; one that stores nothing (a vertex already held, a refused one, one the store
// failed) keeps it. The root asked for after a write is that of the session as it is then.
TEST_P(DagEngineTest, AStoringWriteDropsTheCachedRootAndAnyOtherWriteKeepsIt) {
  SKIP_WITHOUT_STORE();
  const SessionId s = new_session();
  const VertexId a = append(s, numbered_vertex(1));
  append(s, numbered_vertex(2));
  // Starts above the numbers 1 and 2 used so far, and each write raises it, so a vertex is a
  // duplicate only where the table means it to be.
  std::uint64_t n = 10;
  // The merge needs at least two vertices in the frontier. The rows before it see to that: two
  // children of a and two batches of one parentless vertex leave five there, and each of the two
  // merges replaces two by one.
  auto frontier_merge = [&] {
    const std::vector<VertexId> frontier = engine_->get_session(s)->frontier.to_vector();
    return engine_->merge(s, numbered_vertex(++n, {frontier[0], frontier[1]})).has_value();
  };
  auto import_one = [&] {
    return engine_->import_vertices(s, {ImportCandidate{numbered_vertex(++n), false}}, std::nullopt).has_value();
  };
  // The failure is lifted again before returning, so that the checks after the write and the next
  // rows meet a working store.
  auto failed_put = [&] {
    inject_store_failure(CoreError{error::Storage{"disk gone"}});
    const bool appended = engine_->append_batch(s, {numbered_vertex(++n), numbered_vertex(++n)}).has_value();
    inject_store_failure(std::nullopt);
    return appended;
  };
  // Success and storing are separate columns because a duplicate succeeds without storing
  // anything. The cache follows the second column only.
  const struct {
    const char* name;
    std::function<bool()> write;
    bool succeeds;
    bool stores;
  } writes[] = {
      {"single vertex", [&] { return engine_->append_vertex(s, numbered_vertex(++n, {a})).has_value(); }, true, true},
      {"batch", [&] { return engine_->append_batch(s, {numbered_vertex(++n)}).has_value(); }, true, true},
      {"merge", frontier_merge, true, true},
      {"import", import_one, true, true},
      {"vertex already held", [&] { return engine_->append_vertex(s, numbered_vertex(1)).has_value(); }, true, false},
      {"unknown parent",
       [&] { return engine_->append_vertex(s, numbered_vertex(++n, {testing::id_filled(9)})).has_value(); }, false,
       false},
      {"store write fails", failed_put, false, false},
  };
  for (const auto& write : writes) {
    // Each write runs twice, once with the root put in by cache_tree_hash and once with it left
    // there by session_tree_hash.
    for (const bool walked : {false, true}) {
      SCOPED_TRACE(std::string(write.name) + (walked ? ", root from a walk" : ", root cached by a caller"));
      if (walked) {
        ASSERT_TRUE(engine_->session_tree_hash(s).has_value());
      } else {
        engine_->cache_tree_hash(s, *engine_->compute_merkle_root(s));
      }
      // Checked before the write, since a cache that was empty from the start would make the check
      // for a dropped root pass for no reason.
      ASSERT_TRUE(engine_->cached_tree_hash(s).has_value());
      EXPECT_EQ(write.write(), write.succeeds);
      // The cached root must be gone exactly when a vertex was stored.
      EXPECT_EQ(engine_->cached_tree_hash(s).has_value(), !write.stores);
      // compute_merkle_root serves as the reference, so a stale root that survived a storing write
      // would differ from it here.
      EXPECT_EQ(*engine_->session_tree_hash(s), *engine_->compute_merkle_root(s));
    }
  }
}

// ---- discard ----------------------------------------------------------------------------

TEST_P(DagEngineTest, DiscardRemovesTheSessionItsRowsAndItsIndexes) {
  SKIP_WITHOUT_STORE();
  const SessionId s = new_session();
  const SessionId kept = new_session();
  const VertexId a = append(s, numbered_vertex(1));
  const VertexId b = append(s, numbered_vertex(2, {a}));
  const VertexId k = append(kept, numbered_vertex(3));
  engine_->set_dehydration_status(s, dehydration_status::ComputingRoot{});
  // The value does not matter here, only that an entry exists which the discard has to remove.
  engine_->cache_tree_hash(s, Hash32{});
  engine_->cache_tree_hash(kept, Hash32{});
  SliceCheckoutRequest request;
  request.session_id = s;
  auto slice = engine_->checkout_slice(request);
  request.session_id = kept;
  auto kept_slice = engine_->checkout_slice(request);
  ASSERT_TRUE(slice && kept_slice);

  ASSERT_TRUE(engine_->discard_session(s).has_value());
  EXPECT_EQ(engine_->get_session(s).error().message(), "session not found: " + s.to_string());
  EXPECT_TRUE(engine_->get_session_vertices(s)->empty());
  // Asks the store itself, because an empty walk alone could also come from the missing session.
  EXPECT_FALSE(*engine_->store_handle()->vertex_exists(s, a));
  EXPECT_FALSE(*engine_->store_handle()->vertex_exists(s, b));
  EXPECT_FALSE(engine_->vertex_session(a).has_value());
  EXPECT_FALSE(engine_->cached_tree_hash(s).has_value());
  // Pending is the answer for a session without a recorded status, so it shows that the
  // ComputingRoot entry is gone.
  EXPECT_EQ(engine_->get_dehydration_status(s), DehydrationStatus{dehydration_status::Pending{}});
  EXPECT_FALSE(engine_->get_slice(*slice).has_value());
  EXPECT_EQ(engine_->session_count(), 1u);
  // A second discard reports the session as unknown; it is not accepted silently.
  EXPECT_EQ(engine_->discard_session(s).error().message(), "session not found: " + s.to_string());

  EXPECT_TRUE(engine_->get_slice(*kept_slice).has_value());
  EXPECT_TRUE(engine_->cached_tree_hash(kept).has_value());
  EXPECT_EQ(engine_->vertex_session(k), kept);
  EXPECT_EQ(engine_->get_session_vertices(kept)->size(), 1u);
}

// A discard takes effect in several places, so when the store refuses the delete, the session must
// come back whole and usable, not stay half removed.
TEST_P(DagEngineTest, FailedDeleteRestoresTheSession) {
  SKIP_WITHOUT_STORE();
  const SessionId s = new_session();
  const VertexId a = append(s, numbered_vertex(1));
  const CoreError failure{error::Storage{"Failed to delete: busy"}};
  inject_store_failure(failure);
  EXPECT_EQ(engine_->discard_session(s).error(), failure);
  inject_store_failure(std::nullopt);

  // The session, its index entries and its rows are all still there, and it takes appends.
  auto restored = engine_->get_session(s);
  ASSERT_TRUE(restored.has_value());
  // The state must be Active again, since any of the other states tried above would refuse the
  // append that follows.
  EXPECT_TRUE(std::holds_alternative<session_state::Active>(restored->state));
  EXPECT_EQ(engine_->session_count(), 1u);
  EXPECT_EQ(engine_->vertex_session(a), s);
  const DagStore store = *engine_->store_handle();
  EXPECT_TRUE(*store.vertex_exists(s, a));
  EXPECT_EQ(store_genesis(s), std::vector<VertexId>{a});
  // The new vertex names a as its parent, which works only if a is still known to the session.
  const VertexId b = append(s, numbered_vertex(2, {a}));
  EXPECT_EQ(engine_->get_session(s)->vertex_count, 2u);
  EXPECT_EQ(ids_of(*engine_->get_session_vertices(s)), (std::vector<VertexId>{a, b}));

  // The discard can be retried and then removes everything.
  ASSERT_TRUE(engine_->discard_session(s).has_value());
  EXPECT_FALSE(engine_->get_session(s).has_value());
  EXPECT_FALSE(*store.vertex_exists(s, a));
  EXPECT_FALSE(*store.vertex_exists(s, b));
  EXPECT_TRUE(store_genesis(s).empty());
  EXPECT_FALSE(engine_->vertex_session(a).has_value());
  EXPECT_EQ(engine_->session_count(), 0u);
}

// Appenders race a discard: afterwards no row of the session is left, no index names one,
// and every append either happened before the discard or was refused.
TEST_P(DagEngineTest, AppendsRacingADiscardLeaveNoRowsOrIndexes) {
  SKIP_WITHOUT_STORE();
  // The race depends on timing, so it is repeated with new sessions; the file store gets fewer
  // rounds.
  const int rounds = in_memory() ? 20 : 3;
  for (int round = 0; round < rounds; ++round) {
    const SessionId s = new_session();
    std::atomic<bool> go{false};
    // One list per thread, made before the threads start, so each writer touches only its own and
    // needs no lock.
    std::vector<std::vector<VertexId>> accepted(4);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
      // The thread index is captured by value because the loop variable moves on while the thread
      // runs.
      writers.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        for (std::uint64_t i = 0; i < 400; ++i) {
          // The three factors keep the numbers apart: round 2, thread 3 and i = 5 give 2,030,005.
          // Each thread uses 400 numbers of its 10,000, and four threads stay far below the
          // million that separates rounds.
          auto id = engine_->append_vertex(s, numbered_vertex(round * 1'000'000ULL + t * 10'000ULL + i));
          if (id) {
            accepted[t].push_back(*id);
            continue;
          }
          const std::string text = id.error().message();
          // Which refusal comes back depends on timing: a writer may meet the session while it is
          // closed to appends or after it has been removed. Any other error fails the test.
          EXPECT_TRUE(text == "internal error: session not active" || text == "session not found: " + s.to_string())
              << text;
          return;
        }
      });
    }
    // The writers wait for this flag so that they start at about the same time and the discard
    // falls among their appends.
    go = true;
    std::this_thread::yield();
    ASSERT_TRUE(engine_->discard_session(s).has_value());
    // The threads must be finished before the checks, both because their lists are read next and
    // because a late append could otherwise slip in after a check.
    for (auto& w : writers) w.join();
    EXPECT_TRUE(engine_->get_session_vertices(s)->empty());
    auto store = *engine_->store_handle();
    for (const auto& ids : accepted) {
      // Only ids that the engine accepted are looked up, since those are the ones the discard must
      // have cleaned away.
      for (const VertexId& id : ids) {
        EXPECT_FALSE(*store.vertex_exists(s, id));
        EXPECT_FALSE(engine_->vertex_session(id).has_value());
      }
    }
    EXPECT_FALSE(engine_->get_session(s).has_value());
  }
}

// ---- concurrency ------------------------------------------------------------------------

TEST_P(DagEngineTest, EightThreadsIntoManySessionsAndIntoOne) {
  SKIP_WITHOUT_STORE();
  constexpr int kThreads = 8;
  const std::uint64_t per_thread = in_memory() ? 300 : 40;

  // Each thread builds a chain from its own genesis vertex into `target(t)`.
  auto run = [&](auto target, std::uint64_t base) {
    // Each thread appends only to its own entry, and the outer vector does not grow while they
    // run, so no lock is needed. The next append needs the id of the last one, which makes each
    // thread's vertices a chain.
    std::vector<std::vector<VertexId>> chains(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (std::uint64_t i = 0; i < per_thread; ++i) {
          std::vector<VertexId> parents;
          if (!chains[t].empty()) parents.push_back(chains[t].back());
          // Thread t numbers its vertices from base + t * 100,000, so the first run stays below
          // 800,000 and the second, from 10,000,000 on, cannot repeat any of them.
          auto id = engine_->append_vertex(target(t), numbered_vertex(base + t * 100'000ULL + i, parents));
          // Inside the lambda a failed ASSERT ends only this thread's work, and the join below
          // still completes.
          ASSERT_TRUE(id.has_value()) << id.error().message();
          chains[t].push_back(*id);
        }
      });
    }
    for (auto& thread : threads) thread.join();
    return chains;
  };

  std::vector<SessionId> sessions;
  for (int t = 0; t < kThreads; ++t) sessions.push_back(new_session());
  auto many = run([&](int t) { return sessions[t]; }, 0);
  for (int t = 0; t < kThreads; ++t) {
    GraphModel model;
    for (std::size_t i = 0; i < many[t].size(); ++i) {
      // The model is fed from the returned ids: the first has no parent, and each later one has
      // the id before it.
      model.add(many[t][i], i == 0 ? std::vector<VertexId>{} : std::vector<VertexId>{many[t][i - 1]});
    }
    const Session s = *engine_->get_session(sessions[t]);
    EXPECT_EQ(s.vertex_count, per_thread);
    EXPECT_EQ(s.genesis.to_vector(), model.genesis());
    EXPECT_EQ(s.frontier.to_vector(), model.frontier());
    EXPECT_EQ(ids_of(*engine_->get_session_vertices(sessions[t])), model.walk());
    EXPECT_EQ(*engine_->compute_merkle_root(sessions[t]), naive_merkle_root(model.walk()));
  }

  const SessionId shared = new_session();
  auto chains = run([&](int) { return shared; }, 10'000'000);
  const Session s = *engine_->get_session(shared);
  // In memory this is 8 * 300 = 2400 vertices and with the file store 8 * 40 = 320; a lost update
  // would leave the count short.
  EXPECT_EQ(s.vertex_count, kThreads * per_thread);
  std::set<VertexId> heads, tails, all;
  for (const auto& chain : chains) {
    heads.insert(chain.front());
    tails.insert(chain.back());
    all.insert(chain.begin(), chain.end());
    // In each chain every vertex but the last has exactly one child, the next one, even though all
    // chains share the session. The last is left out of this loop and checked through the
    // frontier.
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
      EXPECT_EQ(*engine_->get_children(shared, chain[i]), std::vector<VertexId>{chain[i + 1]});
    }
  }
  // Compared as sets, because the order in which the threads got their first vertices in is not
  // known.
  EXPECT_EQ(std::set<VertexId>(s.genesis.begin(), s.genesis.end()), heads);
  EXPECT_EQ(std::set<VertexId>(s.frontier.begin(), s.frontier.end()), tails);
  const std::vector<VertexId> walked = ids_of(*engine_->get_session_vertices(shared));
  // The size is checked along with the set, since a vertex walked twice would not show in a set.
  EXPECT_EQ(walked.size(), all.size());
  EXPECT_EQ(std::set<VertexId>(walked.begin(), walked.end()), all);
  // The walk starts with the genesis set in its order, and the root is the root of the walk.
  EXPECT_EQ(std::vector<VertexId>(walked.begin(), walked.begin() + kThreads), s.genesis.to_vector());
  EXPECT_EQ(*engine_->compute_merkle_root(shared), naive_merkle_root(walked));
  // Both runs count, so the engine must have recorded 4800 appends in memory or 640 with the file
  // store.
  EXPECT_EQ(engine_->metrics().vertices_appended, 2 * kThreads * per_thread);
}

// ---- sessions, slices, statuses ---------------------------------------------------------

TEST_P(DagEngineTest, SessionLimitHoldsUnderConcurrentCreates) {
  SKIP_WITHOUT_STORE();
  RpcConfig config = RpcConfig::defaults(env_of());
  config.max_sessions = 5;
  // Replaces the engine from SetUp, because the limit of 5 has to be in the config the engine is
  // made with.
  engine_ = started_engine(config);
  ASSERT_NE(engine_, nullptr);
  // Atomic, since all eight threads count into them.
  std::atomic<int> created{0}, refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 4; ++i) {
        auto id = engine_->create_session(SessionConfig::make(session_type::General{}));
        if (id) {
          ++created;
        } else {
          EXPECT_EQ(id.error().message(), "internal error: max sessions exceeded");
          ++refused;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Eight threads try four times each, which makes 32 attempts. Exactly 5 may succeed and 27 must
  // be refused; checking the limit and adding the session in separate steps could let a sixth
  // through.
  EXPECT_EQ(created.load(), 5);
  EXPECT_EQ(refused.load(), 27);
  EXPECT_EQ(engine_->list_sessions().size(), 5u);
  EXPECT_EQ(engine_->metrics().sessions_created, 5u);
  // A discard frees a place.
  ASSERT_TRUE(engine_->discard_session(engine_->list_sessions().front().id).has_value());
  EXPECT_TRUE(engine_->create_session(SessionConfig::make(session_type::General{})).has_value());
}

TEST_P(DagEngineTest, SlicesResolveOnceAndStatusesDefaultToPending) {
  SKIP_WITHOUT_STORE();
  SliceCheckoutRequest request;
  request.session_id = new_session();
  request.owner = Did("did:key:owner");
  auto id = engine_->checkout_slice(request);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(engine_->metrics().slices_checked_out, 1u);
  EXPECT_EQ(engine_->list_slices().size(), 1u);
  EXPECT_EQ(engine_->get_slice(*id)->owner, Did("did:key:owner"));

  const ResolutionOutcome first = resolution_outcome::Committed{Hash32{7}};
  ASSERT_TRUE(engine_->resolve_slice(*id, first).has_value());
  // A slice can be resolved once. The second attempt fails although its outcome is different, and
  // the stored outcome below is still the first one.
  EXPECT_EQ(engine_->resolve_slice(*id, resolution_outcome::Consumed{}).error().message(),
            "slice already resolved: " + id->to_string());
  const Slice slice = *engine_->get_slice(*id);
  const auto* resolved = std::get_if<slice_state::Resolved>(&slice.state);
  ASSERT_NE(resolved, nullptr);
  EXPECT_EQ(resolved->outcome, first);

  const SliceId unknown = SliceId::generate();
  EXPECT_EQ(engine_->get_slice(unknown).error().message(), "slice not found: " + unknown.to_string());
  EXPECT_EQ(engine_->resolve_slice(unknown, first).error().message(), "slice not found: " + unknown.to_string());
  // A session the engine has never seen also reads as Pending, so this status does not prove that
  // a session exists.
  EXPECT_EQ(engine_->get_dehydration_status(SessionId::generate()), DehydrationStatus{dehydration_status::Pending{}});
}

TEST_P(DagEngineTest, PurgeRemovesExactlyTheSessionsSlicesAndIndexes) {
  SKIP_WITHOUT_STORE();
  const SessionId a = new_session();
  const SessionId b = new_session();
  const VertexId va = append(a, numbered_vertex(1));
  const VertexId vb = append(b, numbered_vertex(2));
  SliceCheckoutRequest request;
  request.session_id = a;
  // Two slices for session a, so that a purge which stops after the first match would be noticed.
  ASSERT_TRUE(engine_->checkout_slice(request) && engine_->checkout_slice(request));
  request.session_id = b;
  auto kept = engine_->checkout_slice(request);
  engine_->set_dehydration_status(a, dehydration_status::Committing{});
  engine_->purge_session_indexes(a);
  ASSERT_EQ(engine_->list_slices().size(), 1u);
  // The slice left over must be the one of session b; the size alone would not show which was
  // removed.
  EXPECT_EQ(engine_->list_slices().front().id, *kept);
  // The index entry for a's vertex is gone although its row stays in the store, as the last check
  // shows, so the purge works on the indexes alone.
  EXPECT_FALSE(engine_->vertex_session(va).has_value());
  EXPECT_EQ(engine_->vertex_session(vb), b);
  EXPECT_EQ(engine_->get_dehydration_status(a), DehydrationStatus{dehydration_status::Pending{}});
  // The session and its rows stay: discard handles those.
  EXPECT_TRUE(engine_->get_session(a).has_value());
  EXPECT_EQ(engine_->get_session_vertices(a)->size(), 1u);
}

}  // namespace dag_engine_test
}  // namespace dravolumen::core
