/*
 * Checks the operations that derive vertices or roots from existing ones: branching and comparing
 * sessions, merging tips, importing vertices made elsewhere and dehydrating a selection. A request
 * goes in through the fixture's call helper, and the outcome is then read back from engine_ to
 * compare ids, order, signatures and counts. Tests that need a signer or outgoing notices install
 * another engine with use_engine, and create the sessions they use with it after that, since
 * sessions live in the engine that made them. The racing tests check totals that hold whichever
 * thread gets there first.
 */
#include <atomic>
#include <map>
#include <thread>

#include "core/base/hex.hpp"
#include "core/base/log.hpp"
#include "unit/core/clients/transport/line_server.hpp"
#include "unit/rpc/service/service_test_support.hpp"
#include "unit/core/fault_seam.hpp"

namespace dravolumen::rpc {
namespace service_branch_ops_test {

using testing::Backend;
using testing::ScriptedProvider;
using testing::ServiceTest;

class BranchTest : public ServiceTest {
 protected:
  // Gives the ids in the engine's walk order. A failed walk is recorded as a test failure and then
  // yields an empty list, so the caller's comparison goes on without touching a missing value.
  std::vector<core::VertexId> walk_ids(const core::SessionId& session) {
    auto walk = engine_->get_session_vertices(session);
    EXPECT_TRUE(walk.has_value());
    return core::testing::ids_of(walk.value_or(std::vector<core::Vertex>{}));
  }
};

TEST_P(BranchTest, BranchCopiesTheClosureParentsFirst) {
  SERVICE_SKIP_WITHOUT_STORE();
  const core::SessionId s = new_session();
  const core::VertexId a = append(s, "a");
  const core::VertexId b = append(s, "b", {a});
  const core::VertexId c = append(s, "c", {b});
  // Vertex d hangs directly below a and also at the end of a, b, c. It can therefore be met one
  // step from a although its other parent, c, is three vertices into the chain.
  const core::VertexId d = append(s, "d", {a, c});
  append(s, "sibling", {a});
  // The walk reaches d (a child of a) before c.
  const auto walk = walk_ids(s);
  // Guards the set-up: if the walk listed c before d, copying in plain walk order would pass too,
  // and the test would no longer show that parents are written first.
  ASSERT_LT(std::find(walk.begin(), walk.end(), d), std::find(walk.begin(), walk.end(), c));

  // The closure of d is a, b, c and d, hence 4 vertices; "sibling" is a child of a but no ancestor
  // of d and stays behind.
  auto branched = call(request::BranchSession{s, d, std::string("feature"), std::string("ignored")});
  ASSERT_TRUE(branched.has_value()) << branched.error().message();
  EXPECT_EQ(branched->vertex_count, 4u);
  EXPECT_EQ(branched->parent_session_id, s);
  auto info = call(request::GetSession{branched->session_id});
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->frontier, std::vector<core::VertexId>{d});
  EXPECT_EQ(info->genesis, std::vector<core::VertexId>{a});
  // The third field of the request, the branch's name, ends up as the new session's description;
  // the text in the fourth does not.
  EXPECT_EQ(info->description, std::optional<std::string>("feature"));
  EXPECT_EQ(engine_->get_session(branched->session_id)->config.max_vertices, 100'000u);

  // A genesis vertex has no ancestors, so its closure is the vertex itself.
  auto at_genesis = call(request::BranchSession{s, a, std::nullopt, std::nullopt});
  ASSERT_TRUE(at_genesis.has_value());
  EXPECT_EQ(at_genesis->vertex_count, 1u);
}

// The copies are the source's vertices field for field, signatures and payload references
// included, under the same ids: both for the whole session (a branch at the tip of a chain)
// and for the ancestors of an inner vertex.
TEST_P(BranchTest, BranchedVerticesAreTheSourceVerticesWithTheirSignatures) {
  SERVICE_SKIP_WITHOUT_STORE();
  const core::SessionId s = new_session();
  std::vector<core::VertexId> chain;
  // Builds a chain with mixed content: vertices 1 and 3 are signed, vertex 2 has a payload
  // reference, and 0 has neither. A copy that dropped or invented one of these would differ from
  // its source.
  for (int i = 0; i < 4; ++i) {
    std::vector<core::VertexId> parents;
    if (!chain.empty()) parents.push_back(chain.back());
    core::Metadata metadata{{"step", core::MetadataValue(std::int64_t{i})}};
    std::optional<core::PayloadRef> payload;
    if (i == 2) payload = core::PayloadRef{core::Hash32{7}, 4096};
    core::Vertex vertex = core::Vertex::make(core::event::AgentAction{"step"}, std::move(parents),
                                             core::Did("did:key:z6Mkbranch"), payload, std::move(metadata),
                                             core::Timestamp{1000 + static_cast<std::uint64_t>(i)});
    // The signature is filled with the vertex's own number, so a signature copied to the wrong
    // vertex would be noticed; vertex 1 carries 64 bytes of value 1.
    if (i % 2 == 1) vertex.signature = core::Signature(core::Bytes(64, static_cast<std::uint8_t>(i)));
    auto id = engine_->append_vertex(s, std::move(vertex));
    ASSERT_TRUE(id.has_value()) << id.error().message();
    chain.push_back(*id);
  }
  const auto source = engine_->get_session_vertices(s);
  ASSERT_TRUE(source.has_value());

  auto whole = call(request::BranchSession{s, chain.back(), {}, {}});
  ASSERT_TRUE(whole.has_value()) << whole.error().message();
  EXPECT_EQ(whole->vertex_count, 4u);
  EXPECT_EQ(walk_ids(whole->session_id), chain);
  // Compares the complete walks, contents and order together; matching ids alone would not show
  // whether the signatures came along.
  EXPECT_EQ(engine_->get_session_vertices(whole->session_id), source);
  // Vertex 2 has the only payload, so the branch's total is its 4096 bytes.
  EXPECT_EQ(engine_->get_session(whole->session_id)->payload_bytes, 4096u);

  auto inner = call(request::BranchSession{s, chain[1], {}, {}});
  ASSERT_TRUE(inner.has_value()) << inner.error().message();
  // A branch at the second vertex takes two of the four; the later ones are descendants and not
  // ancestors.
  EXPECT_EQ(walk_ids(inner->session_id), (std::vector<core::VertexId>{chain[0], chain[1]}));
  auto copied = engine_->get_vertex(inner->session_id, chain[1]);
  ASSERT_TRUE(copied.has_value());
  EXPECT_EQ(*copied, (*source)[1]);
  EXPECT_EQ(copied->signature, std::optional<core::Signature>(core::Signature(core::Bytes(64, 1))));
}

TEST_P(BranchTest, FailedBranchesLeaveNoSession) {
  SERVICE_SKIP_WITHOUT_STORE();
  const core::SessionId s = new_session();
  const core::SessionId other = new_session();
  const core::VertexId a = append(s, "a");
  const core::VertexId elsewhere = append(other, "x");
  const core::SessionId unknown = core::SessionId::generate();
  // Counted once both sessions exist, so a session left behind by one of the failed branches below
  // would raise it.
  const std::size_t sessions = engine_->session_count();
  EXPECT_EQ(testing::outcome_text(call(request::BranchSession{s, elsewhere, {}, {}})),
            "vertex not found: vertex not found: " + elsewhere.short_hex());
  EXPECT_EQ(testing::outcome_text(call(request::BranchSession{unknown, a, {}, {}})),
            "session not found: session not found: " + unknown.to_string());
  // The store fails while a valid branch is being made, the case where a half-built session could
  // remain. The failure is cleared again before the count is compared.
  inject_store_failure(core::CoreError{core::error::Storage{"disk full"}});
  EXPECT_EQ(testing::outcome_text(call(request::BranchSession{s, a, {}, {}})), "core error: storage error: disk full");
  inject_store_failure(std::nullopt);
  EXPECT_EQ(engine_->session_count(), sessions);
  // The session and vertex are still valid, so the refusal comes from the state.
  core::FaultSeam::set_state(*engine_, core::LifecycleState::Stopped);
  EXPECT_EQ(testing::outcome_text(call(request::BranchSession{s, a, {}, {}})),
            "core error: internal error: tarvel not running");
}

TEST_P(BranchTest, DiffListsIdsInWalkOrder) {
  SERVICE_SKIP_WITHOUT_STORE();
  const core::SessionId s = new_session();
  const core::VertexId a = append(s, "a");
  const core::VertexId b = append(s, "b", {a});
  const core::VertexId c = append(s, "c", {a});
  // The branch holds a and b. Adding e there, with c left in the source, gives each side one
  // vertex of its own.
  auto branched = call(request::BranchSession{s, b, {}, {}});
  ASSERT_TRUE(branched.has_value());
  const core::VertexId e = append(branched->session_id, "e", {b});

  auto diff = call(request::DiffSessions{s, branched->session_id});
  ASSERT_TRUE(diff.has_value());
  // Left alone has c, right alone has e, and a and b are shared, which makes 2. Copies keep their
  // ids, and that is how they count as shared.
  EXPECT_EQ(*diff, (DiffResult{{c}, {e}, 2}));
  EXPECT_EQ(*call(request::DiffSessions{s, branched->session_id}), *diff);
  EXPECT_EQ(*call(request::DiffSessions{s, s}), (DiffResult{{}, {}, 3}));
  // An unknown session on the right side is treated as having no vertices and is not an error: the
  // three on the left are listed and none are shared.
  EXPECT_EQ(*call(request::DiffSessions{s, core::SessionId::generate()}), (DiffResult{{a, b, c}, {}, 0}));
}

// ---- merge -------------------------------------------------------------------------------

class MergeTest : public ServiceTest {
 protected:
  // Leaves the agent unset, so a merge made from this asks for no signature unless the test adds
  // an agent. The key "k" is given twice on purpose; the stored vertex is later checked to hold
  // the last value.
  static MergeRequest merge(const core::SessionId& session, std::vector<core::VertexId> parents) {
    MergeRequest request;
    request.session_id = session;
    request.parents = std::move(parents);
    request.event_type = core::event::AgentAction{"merge"};
    request.metadata = {{"k", "1"}, {"k", "2"}};
    return request;
  }
};

TEST_P(MergeTest, MergeJoinsFrontierVerticesAndChecksInOrder) {
  SERVICE_SKIP_WITHOUT_STORE();
  const core::SessionId s = new_session();
  const core::VertexId a = append(s, "a");
  const core::VertexId x = append(s, "x", {a});
  const core::VertexId y = append(s, "y", {a});
  const core::SessionId unknown = core::SessionId::generate();
  const std::string too_few = "core error: invalid vertex: merge requires at least 2 parent vertices";
  struct Case {
    MergeRequest request;
    std::string outcome;
  };
  // The parent count is checked before the session lookup, as the first row has both wrong.
  // Repeats do not count: {x, x} is one parent. The last row names a, which stopped being a tip
  // when x and y were added under it.
  const Case cases[] = {
      {merge(unknown, {x}), too_few},
      {merge(s, {}), too_few},
      {merge(s, {x, x}), too_few},
      {merge(unknown, {x, y}), "session not found: session not found: " + unknown.to_string()},
      {merge(s, {a, y}), "core error: invalid vertex: parent " + a.short_hex() + " is not in the session frontier"},
  };
  for (const Case& c : cases) EXPECT_EQ(testing::outcome_text(call(request::MergeBranches{c.request})), c.outcome);

  // Three entries with two distinct parents are enough to pass. The stored vertex still keeps the
  // list as sent, repeat and order included.
  auto merged = call(request::MergeBranches{merge(s, {y, x, y})});
  ASSERT_TRUE(merged.has_value()) << merged.error().message();
  // The merge takes the place of both x and y, leaving one tip.
  EXPECT_EQ(*call(request::GetFrontier{s}), std::vector<core::VertexId>{*merged});
  const core::Vertex vertex = *engine_->get_vertex(s, *merged);
  EXPECT_EQ(vertex.parents, (std::vector<core::VertexId>{y, x, y}));
  EXPECT_EQ(vertex.metadata, (core::Metadata{{"k", core::MetadataValue("2")}}));
  EXPECT_FALSE(vertex.agent.has_value());

  // Two fresh tips make the next merges valid in themselves, so the errors below can come from the
  // session or engine state alone.
  const core::VertexId p = append(s, "p", {*merged});
  const core::VertexId q = append(s, "q", {*merged});
  ASSERT_TRUE(engine_->set_session_state(s, core::session_state::Paused{"hold"}).has_value());
  EXPECT_EQ(testing::outcome_text(call(request::MergeBranches{merge(s, {p, q})})),
            "core error: internal error: session not active");
  // The session is still paused here, so this also shows that the stopped engine is reported ahead
  // of the paused session.
  core::FaultSeam::set_state(*engine_, core::LifecycleState::Stopped);
  EXPECT_EQ(testing::outcome_text(call(request::MergeBranches{merge(s, {p, q})})),
            "core error: internal error: tarvel not running");
}

TEST_P(MergeTest, RefusedMergeAsksNoSignatureAndAcceptedOneIsSigned) {
  auto provider = std::make_shared<ScriptedProvider>();
  // 86 letters and two padding signs are 88 base64 characters, which decode to 64 bytes, the size
  // checked at the end.
  provider->answer("crypto.sign_ed25519", R"({"signature":")" + std::string(86, 'A') + "==\"}");
  // The engine is swapped before the store check and before the sessions are made, so that
  // everything after it concerns the engine with the provider.
  use_engine(make_engine(testing::with_provider(provider)));
  SERVICE_SKIP_WITHOUT_STORE();
  const core::SessionId s = new_session();
  const core::VertexId a = append(s, "a");
  const core::VertexId b = append(s, "b");
  // One parent is too few, but an agent is set, so a merge that asked for its signature before
  // checking the parents would show up as a provider call.
  MergeRequest refused = merge(s, {a});
  refused.agent = core::Did("did:key:m");
  ASSERT_FALSE(call(request::MergeBranches{refused}).has_value());
  EXPECT_TRUE(provider->calls().empty());
  MergeRequest accepted = merge(s, {a, b});
  accepted.agent = core::Did("did:key:m");
  auto id = call(request::MergeBranches{accepted});
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(provider->calls().size(), 1u);
  EXPECT_EQ(engine_->get_vertex(s, *id)->signature->bytes().size(), 64u);
}

// Both merges are valid on their own, but the first to finish takes x and y out of the frontier,
// and the other must notice. Both succeeding would mean that the frontier check and the write are
// not one step.
TEST_P(MergeTest, TwoThreadsMergingOnePairGetOneMerge) {
  SERVICE_SKIP_WITHOUT_STORE();
  for (int round = 0; round < 20; ++round) {
    const core::SessionId s = new_session();
    const core::VertexId x = append(s, "x");
    const core::VertexId y = append(s, "y");
    // Each thread writes its own element, and both are joined before either is read, so no lock is
    // needed.
    RpcResult<core::VertexId> results[2];
    std::thread first([&] { results[0] = call(request::MergeBranches{merge(s, {x, y})}); });
    std::thread second([&] { results[1] = call(request::MergeBranches{merge(s, {x, y})}); });
    first.join();
    second.join();
    // Being unequal means that exactly one succeeded.
    ASSERT_NE(results[0].has_value(), results[1].has_value()) << round;
    const RpcResult<core::VertexId>& lost = results[0] ? results[1] : results[0];
    // The loser may be told about x or y, so the text is matched around the id.
    EXPECT_TRUE(lost.error().message().starts_with("core error: invalid vertex: parent ")) << lost.error().message();
    EXPECT_TRUE(lost.error().message().ends_with(" is not in the session frontier"));
    EXPECT_EQ(call(request::GetFrontier{s})->size(), 1u);
  }
}

// ---- federation --------------------------------------------------------------------------

class FederateTest : public ServiceTest {
 protected:
  // A chain of three vertices made elsewhere, each signed by its agent.
  static std::vector<core::Vertex> signed_chain(std::uint64_t base = 0) {
    // The base shifts the vertex numbers: the default gives 0 to 2 and signed_chain(10) gives 10
    // to 12, a chain the session does not hold yet. The signatures are filled with 1, 2 and 3, so
    // they can be told apart.
    std::vector<core::Vertex> chain;
    std::vector<core::VertexId> parents;
    for (std::uint64_t i = 0; i < 3; ++i) {
      core::Vertex v = core::testing::numbered_vertex(base + i, parents, "did:key:remote");
      v.signature = core::Signature(core::Bytes(64, static_cast<std::uint8_t>(i + 1)));
      // The id is taken before v is moved into the list, as a moved-from vertex should not be
      // read.
      parents = {core::testing::id_of(v)};
      chain.push_back(std::move(v));
    }
    return chain;
  }
  RpcResult<FederateResult> federate(const core::SessionId& s, std::vector<core::Vertex> vertices,
                                     std::optional<std::string> gate, bool verify = false) {
    return call(request::Federate{s, std::move(vertices), std::move(gate), verify});
  }
};

TEST_P(FederateTest, GatedChainIsStampedWholeAndRecorded) {
  SERVICE_SKIP_WITHOUT_STORE();
  const core::SessionId s = new_session();
  const std::vector<core::Vertex> chain = signed_chain();
  // Importing through a gate writes the gate's name into each vertex's metadata, so the stored
  // vertex is no longer the one that was sent and has another id. Links between parents and
  // children have to follow the new ids for the chain to hold together.
  auto first = federate(s, chain, std::string("g"));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->imported, 3u);
  EXPECT_EQ(first->skipped + first->rejected, 0u);

  auto walk = engine_->get_session_vertices(s);
  ASSERT_EQ(walk->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // The stamped copy does not keep the sender's signature; that is preserved in the import
    // record, next to both ids.
    EXPECT_FALSE((*walk)[i].signature.has_value());
    EXPECT_EQ((*walk)[i].metadata.at("source_gate"), core::MetadataValue("g"));
    EXPECT_EQ((*walk)[i].timestamp, chain[i].timestamp);
  }
  // The stamped chain stays one chain: one genesis, one tip, the root over all three.
  EXPECT_EQ(first->frontier, std::vector<core::VertexId>{core::testing::id_of((*walk)[2])});
  EXPECT_EQ(call(request::GetGenesis{s})->size(), 1u);
  EXPECT_EQ(*call(request::GetMerkleRoot{s}), core::testing::naive_merkle_root(core::testing::ids_of(*walk)));
  const auto records = engine_->imported_vertex_records(s);
  ASSERT_EQ(records.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(records[i].stored_id, core::testing::id_of((*walk)[i]));
    EXPECT_EQ(records[i].sent_id, core::testing::id_of(chain[i]));
    EXPECT_EQ(records[i].sent_signature, chain[i].signature);
    EXPECT_EQ(records[i].gate, "g");
    EXPECT_FALSE(records[i].verified);
  }

  // The same gate leads to the same stored vertices, so they are skipped. Gate "h" leads to
  // different ones and adds a second chain: 3 + 3 vertices and two tips.
  auto again = federate(s, chain, std::string("g"));
  EXPECT_EQ(again->imported, 0u);
  EXPECT_EQ(again->skipped, 3u);
  auto other_gate = federate(s, chain, std::string("h"));
  EXPECT_EQ(other_gate->imported, 3u);
  EXPECT_EQ(engine_->get_session(s)->vertex_count, 6u);
  // Only the tip of the "g" chain stays the one of its chain; so does the "h" one.
  EXPECT_EQ(call(request::GetFrontier{s})->size(), 2u);

  // A later call that carries only the tail still finds its parent through the "g" stamps.
  auto tail = federate(s, {core::testing::numbered_vertex(9, {core::testing::id_of(chain[2])})}, std::string("g"));
  EXPECT_EQ(tail->imported, 1u);
}

TEST_P(FederateTest, UngatedVerticesAreStoredAsSentAndOrphansRejected) {
  SERVICE_SKIP_WITHOUT_STORE();
  const core::SessionId s = new_session();
  std::vector<core::Vertex> chain = signed_chain();
  // Its parent, number 51, is neither in the list nor in the session.
  const core::Vertex orphan = core::testing::numbered_vertex(50, {core::testing::id_of(core::testing::numbered_vertex(51))});
  // The children come before their parents and chain[0] appears twice. The five entries split into
  // 3 imported, 1 skipped as a repeat and 1 rejected as an orphan, so order in the list does not
  // matter.
  std::vector<core::Vertex> sent{chain[2], chain[0], orphan, chain[1], chain[0]};
  // Has to exist before the call whose log lines it is meant to collect.
  core::log::Capture capture;
  auto result = federate(s, sent, std::nullopt);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->imported, 3u);
  EXPECT_EQ(result->skipped, 1u);
  EXPECT_EQ(result->rejected, 1u);
  EXPECT_TRUE(capture.contains("WARN federate: parent vertex not found — rejecting parent=" +
                               core::testing::id_of(core::testing::numbered_vertex(51)).short_hex()));
  EXPECT_EQ(engine_->get_vertex(s, core::testing::id_of(chain[1]))->signature, chain[1].signature);
  // An ungated vertex is stored as it was sent, with its id and signature, and leaves no import
  // record.
  EXPECT_TRUE(engine_->imported_vertex_records(s).empty());
}

// This engine has no signer to ask. Vertices that cannot be checked are rejected and not let
// through unverified, and the call itself still succeeds with counts.
TEST_P(FederateTest, VerificationFailsClosed) {
  SERVICE_SKIP_WITHOUT_STORE();
  const core::SessionId s = new_session();
  core::log::Capture capture;
  auto result = federate(s, signed_chain(), std::string("g"), true);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->rejected, 3u);
  EXPECT_EQ(result->imported, 0u);
  EXPECT_TRUE(capture.contains(
      "WARN federate: signature verification failed — rejecting error=\"no signing provider available\""));
}

TEST_P(FederateTest, ProviderVerdictsDecideEachVertex) {
  auto provider = std::make_shared<ScriptedProvider>();
  use_engine(make_engine(testing::with_provider(provider)));
  SERVICE_SKIP_WITHOUT_STORE();
  const core::SessionId s = new_session();
  std::vector<core::Vertex> chain = signed_chain();
  core::Vertex unsigned_vertex = core::testing::numbered_vertex(70, {}, "did:key:remote");

  provider->answer("crypto.verify_ed25519", std::string(R"({"valid":true})"));
  auto accepted = federate(s, {chain[0], unsigned_vertex}, std::nullopt, true);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->imported, 1u);
  EXPECT_EQ(accepted->rejected, 1u);
  // Two vertices but one provider call: the unsigned one is rejected without asking.
  ASSERT_EQ(provider->calls().size(), 1u);

  provider->answer("crypto.verify_ed25519", std::string(R"({"valid":false})"));
  core::log::Capture capture;
  // The parent, chain[0], was imported above, so the rejection is due to the verdict and not to a
  // missing parent.
  EXPECT_EQ(federate(s, {chain[1]}, std::nullopt, true)->rejected, 1u);
  EXPECT_TRUE(capture.contains("WARN federate: vertex signature invalid — rejecting"));
  // A provider that fails has the same effect as a negative verdict but logs a different line,
  // which tells an outage from a bad signature.
  provider->answer("crypto.verify_ed25519", std::unexpected(core::CoreError{core::error::Integration{"down"}}));
  EXPECT_EQ(federate(s, {chain[1]}, std::nullopt, true)->rejected, 1u);
  EXPECT_TRUE(capture.contains(
      "WARN federate: signature verification failed — rejecting error=\"integration error: down\""));

  provider->answer("crypto.verify_ed25519", std::string(R"({"valid":true})"));
  // The vertices refused before can be sent again. Its parent was stored without a gate, and the
  // gated import still finds it under the id it was sent with.
  EXPECT_EQ(federate(s, {chain[1]}, std::string("g"), true)->imported, 1u);
  EXPECT_TRUE(engine_->imported_vertex_records(s).front().verified);
}

TEST_P(FederateTest, RefusalsComeFromTheEngine) {
  SERVICE_SKIP_WITHOUT_STORE();
  const core::SessionId s = new_session();
  const core::SessionId unknown = core::SessionId::generate();
  // An empty list does not skip the session lookup.
  EXPECT_EQ(testing::outcome_text(federate(unknown, {}, std::nullopt)),
            "session not found: session not found: " + unknown.to_string());
  auto empty = federate(s, {}, std::nullopt);
  EXPECT_EQ(*empty, (FederateResult{0, 0, 0, {}}));
  const std::vector<core::Vertex> chain = signed_chain();
  ASSERT_EQ(federate(s, chain, std::nullopt)->imported, 3u);
  ASSERT_TRUE(engine_->set_session_state(s, core::session_state::Paused{"hold"}).has_value());
  // Everything already held: nothing to write, so the state is not asked.
  EXPECT_EQ(federate(s, chain, std::nullopt)->skipped, 3u);
  // These vertices are new to the session, so there is something to write and the pause counts.
  EXPECT_EQ(testing::outcome_text(federate(s, signed_chain(10), std::nullopt)),
            "core error: internal error: session not active");
  core::FaultSeam::set_state(*engine_, core::LifecycleState::Stopped);
  // A stopped engine refuses even an empty list, which the running engine accepted above.
  EXPECT_EQ(testing::outcome_text(federate(s, {}, std::nullopt)), "core error: internal error: tarvel not running");
}

TEST_P(FederateTest, AnImportNotifiesProvenanceAndGossipAndStandaloneSendsNothing) {
  SERVICE_SKIP_WITHOUT_STORE();
  const core::SessionId standalone = new_session();
  ASSERT_EQ(federate(standalone, signed_chain(), std::string("g"))->imported, 3u);  // no provider: nothing sent

  // Local servers on Unix sockets take the part of the two siblings and keep the requests they
  // receive. The socket paths go into the environment as JSON, where the doubled braces in the fmt
  // pattern stand for single ones.
  auto provenance = core::testing::LineServer::unix_socket(core::testing::temp_socket_path("fedprov"), {.reply = "{\"ok\":1}\n"});
  auto gossip = core::testing::LineServer::unix_socket(core::testing::temp_socket_path("fedgos"), {.reply = "spread\n"});
  const auto uds = [](const core::testing::LineServer& server) {
    return fmt::format("{{\"transport\":\"uds\",\"path\":\"{}\"}}", std::get<core::endpoint::Uds>(server.endpoint()).path);
  };
  core::EngineIntegrations integrations;
  const std::map<std::string, std::string> env{{"PROVENANCE_ENDPOINT", uds(*provenance)}, {"GOSSIP_RELAY_ENDPOINT", uds(*gossip)}};
  integrations.env = core::testing::env_of(env);
  // The same environment is given to the integrations and to the config, so both see the same
  // endpoints. The standalone session stays behind in the old engine, and a new one is made below.
  use_engine(make_engine(std::move(integrations), core::RpcConfig::defaults(core::testing::env_of(env))));
  const core::SessionId s = new_session();
  ASSERT_EQ(federate(s, signed_chain(), std::string("g"))->imported, 3u);
  // Waits for the request to arrive before requests() is read, since front() on an empty list is
  // undefined.
  ASSERT_TRUE(provenance->wait_for(1));
  ASSERT_TRUE(gossip->wait_for(1));
  EXPECT_TRUE(provenance->requests().front().starts_with(
      R"({"id":1,"jsonrpc":"2.0","method":"contribution.record_provenance","params":{"agent_count":1,)"))
      << provenance->requests().front();
  // Matches the whole line, key order and final newline included, so a changed field or order in
  // the message fails here.
  EXPECT_EQ(gossip->requests().front(),
            fmt::format(R"({{"id":1,"jsonrpc":"2.0","method":"gossip.spread","params":{{"domain":"dag","event":)"
                        R"({{"imported_count":3,"kind":"Federated","session_id":"{}","source_gate":"g"}},"source_tarvel":"dravoLumen"}}}})"
                        "\n",
                        s.to_string()));
  // Everything held already: no import, no notice.
  EXPECT_EQ(federate(s, signed_chain(), std::string("g"))->skipped, 3u);
  EXPECT_EQ(gossip->requests().size(), 1u);
}

TEST_P(FederateTest, EightThreadsFederatingOneListImportItOnce) {
  SERVICE_SKIP_WITHOUT_STORE();
  const core::SessionId s = new_session();
  std::vector<core::Vertex> list;
  std::vector<core::VertexId> parents;
  // Each vertex is the parent of the next, giving one chain of 40 in which a thread that misses a
  // parent would reject the rest.
  for (std::uint64_t i = 0; i < 40; ++i) {
    list.push_back(core::testing::numbered_vertex(100 + i, parents));
    parents = {core::testing::id_of(list.back())};
  }
  std::atomic<std::uint64_t> imported{0}, skipped{0}, rejected{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      auto result = federate(s, list, std::string("g"));
      // ASSERT returns from the lambda only, so a failing thread adds nothing to the totals and
      // the sums below fail as well.
      ASSERT_TRUE(result.has_value()) << result.error().message();
      imported += result->imported;
      skipped += result->skipped;
      rejected += result->rejected;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(imported.load(), 40u);
  // Eight threads send 40 vertices each, 320 in all. Whichever thread writes a vertex, it is
  // imported once and skipped seven times, which makes 40 + 280.
  EXPECT_EQ(skipped.load(), 7u * 40u);
  EXPECT_EQ(rejected.load(), 0u);
  EXPECT_EQ(engine_->get_session(s)->vertex_count, 40u);
}

// ---- partial dehydration -----------------------------------------------------------------

class PartialDehydrateTest : public ServiceTest {};

TEST_P(PartialDehydrateTest, RootOverTheSelectionAndCountsOfTheRest) {
  SERVICE_SKIP_WITHOUT_STORE();
  const core::SessionId s = new_session();
  const core::VertexId a = append(s, "a");
  const core::VertexId b = append(s, "b", {a});
  const core::VertexId c = append(s, "c", {a});
  const std::string root_hex = core::to_hex(*call(request::GetMerkleRoot{s}));
  // An empty selection stands for the whole session: the root equals the session's own, with 3
  // vertices chosen and none left over.
  EXPECT_EQ(*call(request::PartialDehydrate{s, {}}), (PartialDehydrateResult{root_hex, 3, 0, true}));
  // The repeated c counts once, so 2 are chosen and 1 is left. The root is taken over a and then
  // c, so it does not follow the order of the request.
  EXPECT_EQ(*call(request::PartialDehydrate{s, {c, a, c}}),
            (PartialDehydrateResult{core::to_hex(core::testing::naive_merkle_root({a, c})), 2, 1, true}));
  // An id the session does not hold is no error. It selects nothing, which gives a root of 64 zero
  // digits, 0 chosen and 3 left.
  EXPECT_EQ(*call(request::PartialDehydrate{s, {core::VertexId{}}}),
            (PartialDehydrateResult{std::string(64, '0'), 0, 3, true}));
  (void)b;
  ASSERT_TRUE(engine_->set_session_state(s, core::session_state::Paused{"x"}).has_value());
  // A paused session can still be partly dehydrated; the answer just reports it as not open.
  EXPECT_FALSE(call(request::PartialDehydrate{s, {}})->session_open);
  const core::SessionId unknown = core::SessionId::generate();
  core::FaultSeam::set_state(*engine_, core::LifecycleState::Stopped);
  // The unknown session is reported although the engine is stopped, so the lookup comes before the
  // state check.
  EXPECT_EQ(testing::outcome_text(call(request::PartialDehydrate{unknown, {}})),
            "session not found: session not found: " + unknown.to_string());
  EXPECT_EQ(testing::outcome_text(call(request::PartialDehydrate{s, {}})),
            "core error: internal error: tarvel not running");
}

INSTANTIATE_TEST_SUITE_P(Backends, BranchTest, ::testing::Values(Backend::Memory, Backend::File),
                         testing::service_backend_label);
INSTANTIATE_TEST_SUITE_P(Backends, MergeTest, ::testing::Values(Backend::Memory, Backend::File),
                         testing::service_backend_label);
INSTANTIATE_TEST_SUITE_P(Backends, FederateTest, ::testing::Values(Backend::Memory, Backend::File),
                         testing::service_backend_label);
INSTANTIATE_TEST_SUITE_P(Backends, PartialDehydrateTest, ::testing::Values(Backend::Memory, Backend::File),
                         testing::service_backend_label);

}  // namespace service_branch_ops_test
}  // namespace dravolumen::rpc
