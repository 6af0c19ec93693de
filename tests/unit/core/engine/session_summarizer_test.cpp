/*
 * Checks how a walked session becomes a summary, a Merkle root and a list of gateway witnesses.
 * `at` builds vertices with fixed timestamps and computes their ids at once, because later
 * vertices name those ids as parents. `summarize` derives the id list and the root from the
 * vertices and passes them to summarize_session with a constant resolve time, so two runs over one
 * walk can be compared whole. The partial walk test takes the other route: a store visits its
 * vertices, a SessionSummaryBuilder collects them, and the outcome must equal that of
 * summarize_session.
 */
#include "core/engine/session_summarizer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/codec/json.hpp"
#include "core/model/forms/event_type_json.hpp"
#include "core/store/in_memory_dag_store.hpp"
#include "core/store/kvdb/file_dag_store.hpp"
#include "unit/core/engine/engine_test_support.hpp"
#include "unit/core/test_support.hpp"

namespace dravolumen::core {
namespace session_summarizer_test {

// Lies above the vertex timestamps used in these tests (1 to 60), so a `joined_at` that fell back
// to the session's creation time cannot be mistaken for the time of a vertex.
constexpr Timestamp kCreated{1000};
constexpr Timestamp kResolved{9999};

// Overwrites `created_at` with the constant, since the summary copies it and agents without a join
// get it as their `joined_at`.
Session general_session() {
  Session session = Session::make(SessionConfig::make(session_type::General{}));
  session.created_at = kCreated;
  return session;
}

// The id is computed before the vertex is returned: callers dereference `id()` to name the vertex
// as a parent or to compare it with a result's source.
Vertex at(std::uint64_t t, EventType event, std::vector<VertexId> parents = {}, std::optional<std::string> agent = {},
          std::optional<PayloadRef> payload = {}, Metadata metadata = {}) {
  std::optional<Did> did;
  if (agent) did = Did(*agent);
  Vertex v = Vertex::make(std::move(event), std::move(parents), std::move(did), payload, std::move(metadata), Timestamp{t});
  (void)v.compute_id();
  return v;
}

// The ids must stand in the same order as `walked`, since summarize_session takes the two side by
// side and the root depends on the order of its leaves.
DehydrationRun summarize(const Session& session, const std::vector<Vertex>& walked) {
  auto ids = walked_vertex_ids(walked);
  EXPECT_TRUE(ids);
  return summarize_session(session, walked, *ids, compute_merkle_root_of_ids(*ids), kResolved);
}

// The graph is 0 ← 1, 1 ← 2 and 3, 2 ← 4, 3 ← 5, so vertices 4 and 5 have no children and become
// the results. Alice joins twice, Bob acts without joining, and `did:idle` has no vertex at all,
// which covers the three ways an agent gets into the list.
TEST(SessionSummarizer, RecordsDescribeTheWalkedVertices) {
  Session session = general_session();
  session.agents.insert(Did("did:idle"));
  session.agents.insert(Did("did:alice"));
  // Both refs hold the same hash, yet their sizes add up to 100 + 23 = 123: payload bytes are
  // summed per vertex, not per distinct payload.
  PayloadRef p1{.hash = {}, .size = 100};
  PayloadRef p2{.hash = {}, .size = 23};
  std::vector<Vertex> walked;
  walked.push_back(at(10, event::SessionStart{}));
  walked.push_back(at(20, event::AgentJoin{role::Owner{}}, {*walked[0].id()}, "did:alice", p1));
  walked.push_back(at(30, event::AgentAction{"a"}, {*walked[1].id()}, "did:bob"));
  walked.push_back(at(40, event::AgentJoin{role::Observer{}}, {*walked[1].id()}, "did:alice", p2));
  walked.push_back(at(50, event::SessionEnd{outcome::Failure{"disk full"}}, {*walked[2].id()}));
  walked.push_back(at(60, event::GameEvent{"chess", ""}, {*walked[3].id()}));

  const DehydrationRun run = summarize(session, walked);
  const SessionSummary& s = run.summary;
  EXPECT_EQ(s.merkle_root, run.root);
  EXPECT_EQ(run.root, compute_merkle_root_of_ids(*walked_vertex_ids(walked)));
  EXPECT_EQ(s.vertex_count, 6u);
  EXPECT_EQ(s.payload_bytes, 123u);
  EXPECT_EQ(s.created_at, kCreated);
  EXPECT_EQ(s.resolved_at, kResolved);
  EXPECT_EQ(s.outcome, SessionOutcome{outcome::Failure{"disk full"}});
  EXPECT_EQ(build_dehydration_summary(s).outcome, "Failure { reason: \"disk full\" }");
  EXPECT_TRUE(s.attestations.empty());
  EXPECT_EQ(s.session_type, "\"General\"");

  // Results: the two vertices nobody names as parent, in walk order.
  ASSERT_EQ(s.results.size(), 2u);
  EXPECT_EQ(s.results[0].result_type, "session_end");
  EXPECT_EQ(s.results[0].source_vertex, *walked[4].id());
  EXPECT_EQ(s.results[0].key, walked[4].id()->short_hex());
  EXPECT_EQ(s.results[0].value, event_type_to_json_value(walked[4].event_type));
  // The result type is the event's own name, kept even when it is empty.
  EXPECT_EQ(s.results[1].result_type, "");  // a GameEvent with an empty name

  // Agents by first vertex, then the rest of the session's agent set.
  ASSERT_EQ(s.agents.size(), 3u);
  // Alice is in the session's agent set and also has vertices, but gets one record, placed by her
  // first vertex.
  EXPECT_EQ(s.agents[0].agent.view(), "did:alice");
  EXPECT_EQ(s.agents[0].joined_at, Timestamp{20});  // the first join
  EXPECT_EQ(s.agents[0].role, "observer");           // the last join's role
  EXPECT_FALSE(s.agents[0].left_at);
  EXPECT_EQ(s.agents[0].event_count, 2u);
  EXPECT_EQ(s.agents[1].agent.view(), "did:bob");  // never joined
  EXPECT_EQ(s.agents[1].joined_at, kCreated);
  EXPECT_EQ(s.agents[1].role, "participant");
  EXPECT_EQ(s.agents[1].event_count, 1u);
  EXPECT_EQ(s.agents[2].agent.view(), "did:idle");  // in the set only
  EXPECT_EQ(s.agents[2].event_count, 0u);
  EXPECT_EQ(s.agents[2].joined_at, kCreated);

  // The same walk gives the same records.
  EXPECT_EQ(summarize(session, walked).summary, s);
}

// A session without vertices still gets a full record, with outcome Success and a root of zeros.
// Where several ends occur, the later one in the walk replaces the earlier: Timeout, then
// Cancelled, gives Cancelled.
TEST(SessionSummarizer, LastSessionEndDecidesAndNoneMeansSuccess) {
  Session session = general_session();
  std::vector<Vertex> walked;
  EXPECT_EQ(summarize(session, walked).summary.outcome, SessionOutcome{outcome::Success{}});
  EXPECT_EQ(summarize(session, walked).root, Hash32{});
  walked.push_back(at(1, event::SessionEnd{outcome::Timeout{}}));
  walked.push_back(at(2, event::SessionEnd{outcome::Cancelled{}}));
  EXPECT_EQ(summarize(session, walked).summary.outcome, SessionOutcome{outcome::Cancelled{}});
}

// The id passed in differs from the vertex's own, which shows that the key comes from the `ids`
// argument. Bytes 0 to 7 give the 16 hex digits expected.
TEST(SessionSummarizer, KeyIsTheFirstEightBytesOfTheId) {
  const Session session = general_session();
  const std::vector<Vertex> walked = {at(1, event::SessionStart{})};
  VertexId id;
  for (std::uint8_t i = 0; i < 32; ++i) id.bytes[i] = i;
  const std::vector<VertexId> ids = {id};
  // The root of a single id is that id, so its bytes can be passed as the root.
  const DehydrationRun run = summarize_session(session, walked, ids, id.bytes, kResolved);
  ASSERT_EQ(run.summary.results.size(), 1u);
  EXPECT_EQ(run.summary.results[0].key, "0001020304050607");
}

// Vertices are grouped by the text in their `source_gate` entry. The three of g1 are walked with
// times 30, 10 and 20, and the witness takes the earliest, 10, rather than the first one met.
TEST(SessionSummarizer, GatewayWitnessPerSourceGate) {
  const Session session = general_session();
  auto gate = [](MetadataValue value) {
    Metadata m;
    m.emplace("source_gate", std::move(value));
    return m;
  };
  std::vector<Vertex> walked = {
      at(30, event::AgentAction{"a"}, {}, {}, {}, gate("g1")), at(10, event::AgentAction{"b"}, {}, {}, {}, gate("g1")),
      at(20, event::AgentAction{"c"}, {}, {}, {}, gate("g1")),
      at(5, event::AgentAction{"d"}, {}, {}, {}, gate(std::int64_t{5})),
      at(7, event::AgentAction{"e"}, {}, {}, {}, gate("")),
  };
  const DehydrationRun run = summarize(session, walked);
  // Five vertices give two witnesses: g1 and the empty string, which counts as a gate of its own.
  // The integer 5 is not text and yields none.
  ASSERT_EQ(run.gateway_witnesses.size(), 2u);
  const WitnessRecord& g1 = run.gateway_witnesses[0];
  EXPECT_EQ(g1.agent, "g1");
  EXPECT_EQ(g1.kind, "federation");
  EXPECT_EQ(g1.evidence, "3 vertices");
  EXPECT_EQ(g1.witnessed_at, 10u);
  EXPECT_EQ(g1.encoding, "utf8");
  EXPECT_EQ(g1.tier, "gateway");
  EXPECT_EQ(g1.context, "federated:g1");
  EXPECT_EQ(run.gateway_witnesses[1].agent, "");
  EXPECT_EQ(run.gateway_witnesses[1].evidence, "1 vertices");
  EXPECT_TRUE(summarize(session, {at(1, event::SessionStart{})}).gateway_witnesses.empty());
}

// The in-memory store's partial walk (no parents, one metadata entry, payload hashes of leaves
// only) gives the summary that whole vertices give, read back from either store: over results,
// agents, outcome, payload sizes and witnesses, including a vertex the quick reader leaves to the
// general one.
TEST(SessionSummarizer, PartialWalkSummarizesAsWholeVertices) {
  Session session = general_session();
  session.agents.insert(Did("did:idle"));
  session.agents.insert(Did("did:alice"));
  // Gives each payload its own hash through `fill`, so that a mix-up between vertices would show
  // in the comparison.
  auto payload = [](std::uint8_t fill, std::uint64_t size) {
    PayloadRef ref{.hash = {}, .size = size};
    ref.hash.fill(fill);
    return ref;
  };
  auto metadata = [](std::initializer_list<std::pair<const std::string, MetadataValue>> entries) {
    return Metadata(entries);
  };
  // Nested beyond the quick reader's depth, within the general reader's.
  const MetadataValue deep = testing::nested_metadata(80, std::int64_t{1}).begin()->second;
  std::vector<Vertex> appended;
  // Parents are given as indices into `appended`, so a vertex must be added after the ones it
  // names.
  auto add = [&](std::uint64_t t, EventType event, std::vector<std::size_t> parents, std::optional<std::string> agent,
                 std::optional<PayloadRef> ref, Metadata m) {
    std::vector<VertexId> parent_ids;
    for (std::size_t p : parents) parent_ids.push_back(*appended[p].id());
    appended.push_back(at(t, std::move(event), std::move(parent_ids), std::move(agent), ref, std::move(m)));
  };
  add(10, event::SessionStart{}, {}, {}, {}, {});
  // The gate entry has other keys on both sides, `a` and `z`, so a reader after that one entry has
  // to step over values of several types to reach it and to finish.
  add(20, event::AgentJoin{role::Owner{}}, {0}, "did:alice", payload(1, 100),
      metadata({{"a", std::int64_t{-4}}, {"source_gate", "g1"}, {"z", MetadataArray{1.5, true, MetadataNull{}}}}));
  add(30, event::AgentAction{"a"}, {1}, "did:bob", {}, metadata({{"source_gate", std::int64_t{5}}}));
  add(25, event::AgentJoin{role::Observer{}}, {1}, "did:alice", payload(2, 23),
      metadata({{"nested", MetadataObject{{"b", Bytes{1, 2}}, {"s", "text"}}}, {"source_gate", "g2"}}));
  // Two parents, 2 and 3, lead here, yet the vertex must be counted once.
  add(15, event::GameEvent{"chess", ""}, {2, 3}, "did:carol", payload(3, 7), metadata({{"source_gate", "g1"}}));
  // The gate g3 has to be found although the entry beside it is nested 80 levels deep.
  add(40, event::AgentLeave{}, {4}, "did:alice", {}, metadata({{"deep", deep}, {"source_gate", "g3"}}));
  add(50, event::SessionEnd{outcome::Failure{"disk full"}}, {5}, {}, payload(4, 1), {});
  add(45, event::AgentAction{"side"}, {3}, "did:bob", payload(5, 2), metadata({{"source_gate", "g2"}}));
  // Breadth first this vertex is walked third, after 0 and 1, and so before the Failure end at
  // index 6, although it is appended later and carries a later time. The two ends thus tell walk
  // order apart from append order and time order.
  add(60, event::SessionEnd{outcome::Cancelled{}}, {0}, "did:alice", {}, metadata({{"source_gate", ""}}));
  // Its parent is not in the store, so no path from a genesis vertex leads to it. It must add
  // neither to the vertex count nor to the agents.
  Vertex unreached = at(5, event::AgentAction{"x"}, {testing::id_filled(7)}, "did:ghost");

  InMemoryDagStore memory;
  ASSERT_TRUE(memory.put_vertices(session.id, appended).has_value());
  ASSERT_TRUE(memory.put_vertex(session.id, unreached).has_value());
  // The builder is fed during the walk and finished afterwards, because the root can be computed
  // only from the ids that the walk returns.
  SessionSummaryBuilder builder(session);
  auto ids = memory.visit_session_walk(session.id, PartialVertexRequest{.metadata_key = kSourceGateKey}, true,
                                       [&](const PartialVertex& vertex, const VertexId& id, bool named_as_parent) {
                                         // A partial vertex has no parent list from which leaves
                                         // could be worked out, so the walk itself says whether a
                                         // vertex is named as a parent; those that are not become
                                         // results.
                                         builder.add(vertex, id, named_as_parent);
                                       });
  ASSERT_TRUE(ids.has_value());
  const MerkleHash root = compute_merkle_root_of_ids(*ids);
  const DehydrationRun partial = builder.finish(root, kResolved);
  // The leaves are the vertices at indices 6, 7 and 8.
  EXPECT_EQ(partial.summary.results.size(), 3u);
  // One each for g1, g2, g3 and the empty string; the integer gate of vertex 2 gives none.
  EXPECT_EQ(partial.gateway_witnesses.size(), 4u);
  EXPECT_EQ(partial.summary.vertex_count, appended.size());

  // Declared ahead of the store, so it is destroyed after it and the directory is removed once the
  // store object is gone.
  testing::EngineTempDir dir;
  auto file = FileDagStore::open(dir.path() / "store.kvdb");
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE((*file)->put_vertices(session.id, appended).has_value());
  auto from_memory = memory.get_session_vertices(session.id);
  auto from_file = (*file)->get_session_vertices(session.id);
  for (const auto* whole : {&from_memory, &from_file}) {
    ASSERT_TRUE(whole->has_value());
    auto whole_ids = walked_vertex_ids(**whole);
    ASSERT_TRUE(whole_ids.has_value());
    // Ids must agree in order as well as in content, which is what lets the one `root` serve both
    // runs.
    EXPECT_EQ(*whole_ids, *ids);
    const DehydrationRun run = summarize_session(session, **whole, *whole_ids, root, kResolved);
    EXPECT_EQ(partial.summary, run.summary);
    EXPECT_EQ(partial.gateway_witnesses, run.gateway_witnesses);
    EXPECT_EQ(partial.root, run.root);
  }
}

// The text is compact JSON: a kind without data is a bare string, quotes included, and a kind with
// data is an object with one key. The Gaming text has 27 characters, which leaves no room for
// spaces.
TEST(SessionSummarizer, SessionTypeTexts) {
  EXPECT_EQ(session_type_text(session_type::General{}), "\"General\"");
  const std::string gaming = session_type_text(session_type::Gaming{"g1"});
  EXPECT_EQ(gaming, "{\"Gaming\":{\"game_id\":\"g1\"}}");
  EXPECT_EQ(gaming.size(), 27u);
  EXPECT_EQ(session_type_text(session_type::Custom{"x\"y"}), "{\"Custom\":{\"domain\":\"x\\\"y\"}}");
  // In the summary's JSON the text is a string with its quotes escaped.
  SessionSummary summary;
  summary.session_type = session_type_text(session_type::General{});
  EXPECT_NE(commit_session_params(summary).find("\"session_type\":\"\\\"General\\\"\""), std::string::npos);
}

}  // namespace session_summarizer_test
}  // namespace dravolumen::core
