/*
 * Checks what appends, signing, bulk ingest, queries and Merkle requests answer through the
 * facade, with each test run on both stores. Requests go in through the fixture, and the answers
 * are compared with the engine's own state, with fixed values or with a root computed separately.
 * Faults come from three places: the scripted provider's answers, an injected store write failure
 * and a forced lifecycle state. Tests that need a provider swap in a new engine first and check
 * for a missing store afterwards, since the swap can itself leave no engine.
 */
#include <atomic>
#include <thread>

#include "core/base/base64.hpp"
#include "core/base/blake3_hash.hpp"
#include "core/base/hex.hpp"
#include "core/base/log.hpp"
#include "unit/rpc/service/service_test_support.hpp"
#include "unit/core/fault_seam.hpp"

namespace dravolumen::rpc {
namespace service_vertex_ops_test {

using testing::Backend;
using testing::ScriptedProvider;
using testing::ServiceTest;

// ---- appends and signing -----------------------------------------------------------------

class AppendTest : public ServiceTest {
 protected:
  // Restarts the facade on an engine whose signing provider is `provider_`.
  void use_provider() { use_engine(make_engine(testing::with_provider(provider_))); }

  // Reads from the engine directly, so what was stored is checked without relying on the facade's
  // own read path.
  core::Vertex stored(const core::SessionId& session, const core::VertexId& id) {
    auto vertex = engine_->get_vertex(session, id);
    EXPECT_TRUE(vertex.has_value());
    return vertex.value_or(core::Vertex{});
  }

  // Shared with the engine's adapter factory, so a test can script answers and read the calls
  // after the engine has started.
  std::shared_ptr<ScriptedProvider> provider_ = std::make_shared<ScriptedProvider>();
};

TEST_P(AppendTest, StandaloneAppendNamingAnAgentIsStoredUnsignedWithoutWarning) {
  SERVICE_SKIP_WITHOUT_STORE();
  const core::SessionId s = new_session();
  // Starts after the session exists, so only log lines from the append can be seen.
  core::log::Capture capture;
  auto id = call(request::AppendEvent{event(s, "a", {}, "did:key:alice")});
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_FALSE(stored(s, *id).signature.has_value());
  EXPECT_FALSE(capture.contains("WARN"));
  EXPECT_FALSE(capture.contains("Requesting signature"));
}

TEST_P(AppendTest, ProviderSignsTheCanonicalBytesInTheAgentsNameWithoutChangingTheId) {
  // Must come before the skip check: the new engine may be the one whose file store does not open.
  use_provider();
  SERVICE_SKIP_WITHOUT_STORE();
  // Sixty-four equal bytes are no real signature by the agent's key, yet the append is expected to
  // keep them. What counts here is that the answer decodes to the right length.
  const std::string signature = core::encode_base64(core::Bytes(64, 0x5a));
  provider_->answer("crypto.sign_ed25519", R"({"signature":")" + signature + R"(","key_id":"k","algorithm":"ed25519"})");
  const core::SessionId s = new_session();
  AppendEventRequest request = event(s, "a", {}, "did:key:alice");
  auto id = call(request::AppendEvent{request});
  ASSERT_TRUE(id.has_value()) << id.error().message();

  const core::Vertex vertex = stored(s, *id);
  ASSERT_TRUE(vertex.signature.has_value());
  EXPECT_EQ(vertex.signature->bytes(), core::Bytes(64, 0x5a));
  // The id is the hash of the canonical bytes. Hashing the vertex with its signature removed must
  // give the id that was returned, so signing cannot have moved the vertex to another id.
  core::Vertex without = vertex;
  without.signature.reset();
  EXPECT_EQ(*without.hash_canonical_bytes(), *id);
  const auto calls = provider_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "crypto.sign_ed25519");
  // The expected message is built from the stored vertex, which already carries its signature. It
  // can match what the provider was sent before signing only if the canonical bytes leave the
  // signature out. The key asked for is the agent's DID, not the "k" of the provider's answer.
  EXPECT_EQ(calls[0].params, R"({"message":")" + core::encode_base64(**vertex.to_canonical_bytes()) +
                                 R"(","key_id":"did:key:alice"})");
  // No agent: nothing is asked.
  ASSERT_TRUE(call(request::AppendEvent{event(s, "b", {*id})}).has_value());
  EXPECT_EQ(provider_->calls().size(), 1u);
}

TEST_P(AppendTest, EverySigningFailureWarnsAndAppendsUnsigned) {
  use_provider();
  SERVICE_SKIP_WITHOUT_STORE();
  const core::SessionId s = new_session();
  // One case for each stage at which signing can fail: the call itself, the missing JSON field,
  // the base64 text and the length. "AAAA" is valid base64, but four characters of 6 bits make 24
  // bits, so it decodes to 3 bytes instead of 64.
  const std::pair<std::expected<std::string, core::CoreError>, std::string> cases[] = {
      {std::unexpected(core::CoreError{core::error::Integration{"provider down"}}), "integration error: provider down"},
      {std::string("{}"), "integration error: Failed to deserialize response: missing field `signature` at line 1 column 2"},
      {std::string(R"({"signature":"%%%%"})"),
       "integration error: Invalid base64 signature from provider: invalid character '%' at position 0"},
      {std::string(R"({"signature":"AAAA"})"),
       "integration error: Invalid signature length from provider: 3 bytes (expected 64)"},
  };
  int n = 0;
  for (const auto& [answer, error] : cases) {
    provider_->answer("crypto.sign_ed25519", answer);
    // A new capture for each case, so a warning left by an earlier case cannot satisfy this one.
    core::log::Capture capture;
    auto id = call(request::AppendEvent{event(s, fmt::format("step-{}", n++), {}, "did:key:alice")});
    ASSERT_TRUE(id.has_value()) << id.error().message();
    EXPECT_FALSE(stored(s, *id).signature.has_value()) << error;
    // The expected line goes through the logger's own `render`, so this pins the message and its
    // fields and leaves their layout to the logger.
    EXPECT_TRUE(capture.contains(core::log::render("Failed to sign vertex — continuing unsigned",
                                                   {{"error", error}, {"agent", "did:key:alice"}})))
        << capture.text();
  }
}

TEST_P(AppendTest, RequestFieldsBecomeTheVertex) {
  SERVICE_SKIP_WITHOUT_STORE();
  const core::SessionId s = new_session();
  AppendEventRequest request = event(s, "a");
  // "k" is given twice and the later value wins, so the stored map holds "b" for it. The order in
  // which the request lists its keys does not matter.
  request.metadata = {{"k", "a"}, {"k", "b"}, {"j", "x"}};
  request.payload_ref = "abc";
  auto id = call(request::AppendEvent{request});
  ASSERT_TRUE(id.has_value());
  const core::Vertex vertex = stored(s, *id);
  EXPECT_EQ(vertex.metadata, (core::Metadata{{"j", core::MetadataValue("x")}, {"k", core::MetadataValue("b")}}));
  ASSERT_TRUE(vertex.payload.has_value());
  // "abc" is not a 64-digit hex text, so the reference is the BLAKE3 hash of its three bytes, with
  // size 3.
  EXPECT_EQ(vertex.payload->hash, core::blake3(core::Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(vertex.payload->size, 3u);

  // 62 zeros and "Ab" make 64 hex digits, which are taken as the 32-byte hash itself. The last
  // byte comes out as 0xab, so upper and lower case digits may be mixed. The size is 0, because a
  // bare hash does not tell how long the payload is.
  const std::string hex64 = std::string(62, '0') + "Ab";
  const auto direct = payload_ref_from_text(hex64);
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->hash[31], 0xab);
  EXPECT_EQ(direct->size, 0u);
  // The length fits, but "z" is no hex digit, so the text is hashed like any other and its size is
  // its own 64 characters.
  const std::string not_hex = std::string(63, '0') + "z";
  EXPECT_EQ(payload_ref_from_text(not_hex)->size, 64u);
  // An empty text means no payload at all, not the hash of zero bytes.
  EXPECT_FALSE(payload_ref_from_text("").has_value());
}

TEST_P(AppendTest, BatchesKeepTheirPerRequestMeaning) {
  SERVICE_SKIP_WITHOUT_STORE();
  const core::SessionId a = new_session();
  const core::SessionId b = new_session();
  const core::SessionId missing = core::SessionId::generate();

  // One session: one engine batch, all or none, parents may stand earlier in the batch.
  auto first = call(request::AppendBatch{{event(a, "x")}});
  ASSERT_TRUE(first.has_value());
  auto chain = call(request::AppendBatch{{event(a, "y", {(*first)[0]}), event(a, "z")}});
  ASSERT_TRUE(chain.has_value()) << chain.error().message();
  EXPECT_EQ(chain->size(), 2u);
  const core::VertexId unknown_parent = core::testing::id_of(core::testing::numbered_vertex(77));
  // The error kind comes first and the engine's message after it, which is why the expected texts
  // repeat their words.
  EXPECT_EQ(testing::outcome_text(call(request::AppendBatch{{event(a, "p"), event(a, "q", {unknown_parent})}})),
            "vertex not found: parent vertex not found: " + unknown_parent.short_hex());
  // These are x, y and z. "p" was valid and stood before the bad event, yet it must not be stored.
  EXPECT_EQ(engine_->get_session(a)->vertex_count, 3u);

  // Across sessions: every session is checked before the first append, then request by request.
  auto mixed = call(request::AppendBatch{{event(a, "m1"), event(b, "m2"), event(a, "m3")}});
  ASSERT_TRUE(mixed.has_value());
  EXPECT_EQ(mixed->size(), 3u);
  EXPECT_EQ(testing::outcome_text(call(request::AppendBatch{{event(a, "n1"), event(missing, "n2"), event(a, "n3")}})),
            "session not found: session not found: " + missing.to_string());
  // Three from before plus m1 and m3; m2 went to the other session. "n1" would have made it six if
  // the sessions were checked one by one during the appends.
  EXPECT_EQ(engine_->get_session(a)->vertex_count, 5u);
}

TEST_P(AppendTest, AppendRefusalsAreTheEnginesMapped) {
  SERVICE_SKIP_WITHOUT_STORE();
  const core::SessionId s = new_session();
  const core::SessionId missing = core::SessionId::generate();
  EXPECT_EQ(testing::outcome_text(call(request::AppendEvent{event(missing, "a")})),
            "session not found: session not found: " + missing.to_string());
  // A paused session exists, so the refusal is a core error about its state and not "session not
  // found".
  ASSERT_TRUE(engine_->set_session_state(s, core::session_state::Paused{"hold"}).has_value());
  EXPECT_EQ(testing::outcome_text(call(request::AppendEvent{event(s, "a")})), "core error: internal error: session not active");
}

// ---- pipeline ingest ---------------------------------------------------------------------


class PipelineIngestTest : public ServiceTest {
 protected:
  // The events keep whatever session id they were built with; the ingest is expected to ignore it.
  static PipelineIngestRequest ingest(std::vector<AppendEventRequest> events, bool dehydrate,
                                      std::optional<std::string> description = std::nullopt) {
    return PipelineIngestRequest{core::session_type::General{}, std::move(description), std::move(events), dehydrate};
  }
};

TEST_P(PipelineIngestTest, CreatesTheSessionAppendsEveryEventToItAndDehydratesWhenAsked) {
  SERVICE_SKIP_WITHOUT_STORE();
  const core::SessionId other = new_session();
  const core::SessionId missing = core::SessionId::generate();
  struct Case {
    const char* what;
    PipelineIngestRequest request;
    std::size_t appended;
  };
  const Case cases[] = {
      {"empty, no dehydration", ingest({}, false), 0},
      // The session named in an event does not matter: every vertex goes to the new session.
      {"events naming other sessions", ingest({event(other, "x"), event(missing, "y"), event(other, "z")}, false, "bulk"), 3},
      {"dehydrated without a storage provider", ingest({event(other, "d1"), event(other, "d2")}, true), 2},
  };
  for (const Case& c : cases) {
    core::log::Capture capture;
    auto result = call(request::PipelineIngest{c.request});
    ASSERT_TRUE(result.has_value()) << c.what << ": " << result.error().message();
    // The session must be a new one, even when every event names an existing session.
    EXPECT_NE(result->session_id, other) << c.what;
    EXPECT_EQ(result->appended, c.appended) << c.what;
    ASSERT_EQ(result->vertex_ids.size(), c.appended) << c.what;
    auto info = call(request::GetSession{result->session_id});
    ASSERT_TRUE(info.has_value()) << c.what;
    EXPECT_EQ(info->vertex_count, c.appended) << c.what;
    // Compares optionals, so the cases without a description also check that none is made up.
    EXPECT_EQ(info->description, c.request.description) << c.what;
    // The ids must come back in the order of the events: `vertex_ids[i]` is looked up and its
    // event type compared with that of `events[i]`.
    for (std::size_t i = 0; i < c.appended; ++i) {
      auto vertex = engine_->get_vertex(result->session_id, result->vertex_ids[i]);
      ASSERT_TRUE(vertex.has_value()) << c.what;
      EXPECT_EQ(vertex->event_type, c.request.events[i].event_type) << c.what;  // event order
    }
    if (c.request.dehydrate) {
      // No provider: the local-only commit still gives the root.
      ASSERT_TRUE(result->merkle_root.has_value()) << c.what;
      // The ingest gives its root as hex text and GetMerkleRoot gives bytes, hence the conversion.
      // The request also shows that the session can still be read after its dehydration.
      EXPECT_EQ(*result->merkle_root, core::to_hex(*call(request::GetMerkleRoot{result->session_id}))) << c.what;
      EXPECT_TRUE(std::holds_alternative<core::dehydration_status::Completed>(
          *call(request::GetDehydrationStatus{result->session_id})));
    } else {
      // Without the flag there is neither a root nor a started dehydration: the status stays
      // Pending.
      EXPECT_FALSE(result->merkle_root.has_value()) << c.what;
      EXPECT_TRUE(std::holds_alternative<core::dehydration_status::Pending>(
          *call(request::GetDehydrationStatus{result->session_id})));
    }
  }
  // Two of the cases named this session in their events, and it must have received none of them.
  EXPECT_EQ(engine_->get_session(other)->vertex_count, 0u);
}

TEST_P(PipelineIngestTest, AFailedBatchLeavesNoSessionAndAFailedDehydrationStaysASuccess) {
  SERVICE_SKIP_WITHOUT_STORE();
  const core::SessionId s = new_session();
  // The id of a vertex that is never appended, so no session can hold it as a parent.
  const core::VertexId unknown_parent = core::testing::id_of(core::testing::numbered_vertex(91));
  struct Case {
    const char* what;
    std::vector<AppendEventRequest> events;
    std::optional<core::CoreError> store_failure;
    std::string outcome;
  };
  const Case cases[] = {
      {"unknown parent", {event(s, "a"), event(s, "b", {unknown_parent})}, std::nullopt,
       "vertex not found: parent vertex not found: " + unknown_parent.short_hex()},
      {"store failure", {event(s, "a")}, core::CoreError{core::error::Storage{"disk full"}},
       "core error: storage error: disk full"},
  };
  for (const Case& c : cases) {
    // Taken before the fault is set. A failed ingest must leave the count as it was, or each
    // failure would leave an empty session behind.
    const std::size_t sessions = engine_->session_count();
    // The first case passes `nullopt`, so nothing is injected and only the bad parent can fail it.
    // In the second, deletes fail along with writes, and still no session may remain.
    inject_store_failure(c.store_failure);
    EXPECT_EQ(testing::outcome_text(call(request::PipelineIngest{ingest(c.events, true)})), c.outcome) << c.what;
    // Cleared at once, so that the next case meets a working store and fails for its own reason
    // only.
    inject_store_failure(std::nullopt);
    EXPECT_EQ(engine_->session_count(), sessions) << c.what;
  }

  // A storage provider that fails the commit: the ingest stands, without a root, with one WARN.
  auto provider = std::make_shared<ScriptedProvider>();
  core::EngineIntegrations integrations = testing::with_provider(provider);
  // One permanent-storage provider and nothing else, so a dehydration reaches the scripted
  // provider's "commit.session".
  auto source = std::make_shared<core::testing::ScriptedExchange>();
  source->provide("storage:permanent:commit", "storage", "/tmp/storage.sock");
  source->install(integrations);
  use_engine(make_engine(std::move(integrations)));
  SERVICE_SKIP_WITHOUT_STORE();
  core::log::Capture capture;
  // `s` belongs to the engine that was replaced above. The event is accepted all the same, because
  // an ingest puts its events in the session it creates.
  auto result = call(request::PipelineIngest{ingest({event(s, "a")}, true)});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->appended, 1u);
  EXPECT_FALSE(result->merkle_root.has_value());
  EXPECT_EQ(engine_->get_session(result->session_id)->vertex_count, 1u);
  // The provider has no answer for the commit but records the call before it fails. The event
  // names no agent, so no signing request adds to the count.
  ASSERT_EQ(provider->calls().size(), 1u);
  EXPECT_EQ(provider->calls()[0].method, "commit.session");
  // The prefix appears twice because the commit error wraps the provider's own error text.
  const std::string error = "integration error: Failed to commit to permanent storage: integration error: no answer scripted";
  EXPECT_TRUE(capture.contains(core::log::render("pipeline_ingest: dehydration failed (vertices still committed)",
                                                 {{"error", error}, {"session_id", result->session_id.to_string()}})))
      << capture.text();

  // The ingest has to be refused before it creates its session; otherwise the count compared below
  // would have grown.
  core::FaultSeam::set_state(*engine_, core::LifecycleState::Stopped);
  const std::size_t sessions = engine_->session_count();
  EXPECT_EQ(testing::outcome_text(call(request::PipelineIngest{ingest({event(s, "a")}, false)})),
            "core error: internal error: tarvel not running");
  EXPECT_EQ(engine_->session_count(), sessions);
}

// ---- reads and queries -------------------------------------------------------------------

class ReadTest : public ServiceTest {};

TEST_P(ReadTest, QueriesFilterByKindAgentAndInclusiveTimeBeforeTheLimit) {
  SERVICE_SKIP_WITHOUT_STORE();
  const core::SessionId s = new_session();
  // Vertices with known timestamps 100, 200, 300, 400 and agents alternating.
  std::vector<core::Vertex> vertices;
  for (std::uint64_t i = 0; i < 4; ++i) {
    // Built by hand and given to the engine directly, so that the timestamps are known. i = 0 to 3
    // gives 100 to 400; the even agent owns 100 and 300, the odd one 200 and 400.
    vertices.push_back(core::Vertex::make(core::event::AgentAction{fmt::format("v{}", i)}, {},
                                          core::Did(i % 2 ? "did:key:odd" : "did:key:even"), std::nullopt, {},
                                          core::Timestamp{100 * (i + 1)}));
  }
  ASSERT_TRUE(engine_->append_batch(s, vertices).has_value());
  // Each timestamp occurs once, so the list shows both which vertices were found and in what
  // order.
  auto timestamps = [&](VertexQuery query) {
    std::vector<std::uint64_t> out;
    auto found = call(request::QueryVertices{s, std::move(query)});
    EXPECT_TRUE(found.has_value());
    for (const core::Vertex& v : found.value_or(std::vector<core::Vertex>{})) out.push_back(v.timestamp.nanos);
    return out;
  };
  using Ts = std::vector<std::uint64_t>;
  const core::EventType v2 = core::event::AgentAction{"v2"};
  struct Case {
    // Initialised in the order event types, agent, earliest time, latest time, limit; an absent
    // field does not restrict the result.
    VertexQuery query;
    Ts expected;
  };
  // Both time bounds are inclusive, and a reversed range finds nothing instead of failing. The
  // limit is applied last: from 200 with limit 2 gives 200 and 300, while cutting first would keep
  // 100 and 200 and then leave only 200. Event types match with their content, so "v2" finds one
  // vertex although all four are agent actions. An empty type list matches nothing, unlike an
  // absent one, and a limit of 0 means no results, not unlimited ones.
  const Case cases[] = {
      {{}, {100, 200, 300, 400}},
      {{std::nullopt, std::nullopt, 200, 300, std::nullopt}, {200, 300}},
      {{std::nullopt, std::nullopt, 250, std::nullopt, std::nullopt}, {300, 400}},
      {{std::nullopt, std::nullopt, std::nullopt, 100, std::nullopt}, {100}},
      {{std::nullopt, std::nullopt, 300, 200, std::nullopt}, {}},
      {{std::nullopt, std::nullopt, 200, std::nullopt, 2}, {200, 300}},
      {{std::nullopt, core::Did("did:key:odd"), std::nullopt, std::nullopt, std::nullopt}, {200, 400}},
      {{std::vector<core::EventType>{v2}, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, {300}},
      {{std::vector<core::EventType>{}, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, {}},
      {{std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(timestamps(c.query), c.expected);
  // An unknown session is an empty success here, whereas a Merkle root request for one is an
  // error.
  EXPECT_TRUE(call(request::QueryVertices{core::SessionId::generate(), {}})->empty());
}

TEST_P(ReadTest, VertexAndChildrenReadsAreScopedToTheSession) {
  SERVICE_SKIP_WITHOUT_STORE();
  const core::SessionId s = new_session();
  const core::SessionId other = new_session();
  const core::VertexId a = append(s, "a");
  const core::VertexId b = append(s, "b", {a});
  EXPECT_TRUE(call(request::GetVertex{s, a}).has_value());
  // The vertex exists, but in the other session, and a read must not reach across: the answer is
  // the same as for an id that was never stored.
  EXPECT_EQ(testing::outcome_text(call(request::GetVertex{other, a})), "vertex not found: vertex not found: " + a.short_hex());
  EXPECT_EQ(*call(request::GetChildren{s, a}), std::vector<core::VertexId>{b});
  // A vertex without children and a session that does not exist both give an empty list, so a
  // caller cannot tell them apart by this request.
  EXPECT_TRUE(call(request::GetChildren{s, b})->empty());
  EXPECT_TRUE(call(request::GetChildren{core::SessionId::generate(), a})->empty());
}

TEST_P(ReadTest, GetVertexLogsOnlyWhenDebugIsOn) {
  SERVICE_SKIP_WITHOUT_STORE();
  const core::SessionId s = new_session();
  const core::VertexId a = append(s, "a");
  core::log::Capture capture;
  (void)call(request::GetVertex{s, a});
  // Whether debug lines are written depends on the log level of the run, so their text is checked
  // only when that level is on.
  if (core::log::enabled(core::log::Level::Debug)) {
    EXPECT_TRUE(capture.contains(fmt::format("DEBUG get_vertex called: session=SessionId({}), vertex=VertexId({})",
                                             s.to_string(), a.short_hex())));
    EXPECT_TRUE(capture.contains("DEBUG get_vertex result: Ok(Vertex {"));
  }
}

// ---- Merkle ------------------------------------------------------------------------------

class MerkleTest : public ServiceTest {};

TEST_P(MerkleTest, RootsOfEmptyAndSingleSessionsAndUnknownOnes) {
  SERVICE_SKIP_WITHOUT_STORE();
  const core::SessionId s = new_session();
  // An empty session has a root, the default hash, and is not an error.
  EXPECT_EQ(*call(request::GetMerkleRoot{s}), core::MerkleHash{});
  EXPECT_EQ(testing::outcome_text(call(request::GetMerkleProof{s, core::VertexId{}})),
            "vertex not found: vertex not found: " + core::VertexId{}.short_hex());
  const core::VertexId a = append(s, "a");
  // With a single vertex the root is the vertex id itself, with no further hashing.
  EXPECT_EQ(*call(request::GetMerkleRoot{s}), a.bytes);
  const core::SessionId unknown = core::SessionId::generate();
  EXPECT_EQ(testing::outcome_text(call(request::GetMerkleRoot{unknown})),
            "session not found: session not found: " + unknown.to_string());
  EXPECT_EQ(testing::outcome_text(call(request::SessionTreeHash{unknown})),
            "session not found: session not found: " + unknown.to_string());
  // A proof request for an unknown session complains about the vertex, while the two root requests
  // above complain about the session.
  EXPECT_EQ(testing::outcome_text(call(request::GetMerkleProof{unknown, a})),
            "vertex not found: vertex not found: " + a.short_hex());
}

TEST_P(MerkleTest, ProofOfLeafTwoOfThreeVerifiesUntilOneSiblingByteChanges) {
  SERVICE_SKIP_WITHOUT_STORE();
  const core::SessionId s = new_session();
  const core::VertexId a = append(s, "a");
  const core::VertexId b = append(s, "b");
  const core::VertexId c = append(s, "c");
  auto proof = call(request::GetMerkleProof{s, c});
  ASSERT_TRUE(proof.has_value()) << proof.error().message();
  // Positions count from zero, so the third of three leaves is at 2.
  EXPECT_EQ(proof->position, 2u);
  EXPECT_EQ(proof->total_vertices, 3u);
  // Siblings run from the leaf up. c has no partner among three leaves, so its level is padded on
  // the right with the default hash. One level higher its node meets the hash of a and b on the
  // left, and joining those two gives the root.
  const std::vector<std::pair<core::ProofSide, core::MerkleHash>> siblings{
      {core::ProofSide::Right, core::MerkleHash{}}, {core::ProofSide::Left, core::blake3_pair(a.bytes, b.bytes)}};
  EXPECT_EQ(proof->siblings, siblings);
  const core::MerkleHash root = *call(request::GetMerkleRoot{s});
  EXPECT_EQ(proof->root, root);
  EXPECT_EQ(*call(request::VerifyProof{root, *proof}), true);
  // A proof that does not fit the root is a successful answer of false, not an error.
  EXPECT_EQ(*call(request::VerifyProof{core::MerkleHash{}, *proof}), false);

  core::MerkleProof changed = *proof;
  // One flipped bit in the upper sibling must be enough to change the computed root.
  changed.siblings[1].second[0] ^= 1;
  EXPECT_EQ(*call(request::VerifyProof{root, changed}), false);
  core::MerkleProof flipped = *proof;
  // The hashes stay the same and only the side changes. This must fail too, because a pair is
  // hashed in order and padding before c is not the same as c before padding.
  flipped.siblings[0].first = core::ProofSide::Left;
  EXPECT_EQ(*call(request::VerifyProof{root, flipped}), false);

  // The smallest proof: position 0 of 1 with no siblings, where the root equals the vertex id. It
  // verifies against `a.bytes`, not against the root of the three.
  core::MerkleProof bare{a, 0, 1, {}, a.bytes};
  EXPECT_EQ(*call(request::VerifyProof{a.bytes, bare}), true);
  const core::VertexId never = core::testing::id_of(core::testing::numbered_vertex(5));
  // An id that was never stored gives an error and not false, so the vertex is looked up as part
  // of the verification. The request carries no session to look in.
  bare.vertex_id = never;
  EXPECT_EQ(testing::outcome_text(call(request::VerifyProof{root, bare})), "vertex not found: " + never.short_hex());
}

TEST_P(MerkleTest, TreeHashServesItsCacheOnlyWhileTheSessionIsUnchanged) {
  SERVICE_SKIP_WITHOUT_STORE();
  const core::SessionId s = new_session();
  const core::VertexId a = append(s, "a");
  EXPECT_EQ(*call(request::SessionTreeHash{s}), a.bytes);
  // The first request filled the cache; the steps below depend on that entry being there.
  EXPECT_EQ(engine_->cached_tree_hash(s), a.bytes);
  // A hit does not reach the store: it answers with the engine stopped.
  core::FaultSeam::set_state(*engine_, core::LifecycleState::Stopped);
  EXPECT_EQ(*call(request::SessionTreeHash{s}), a.bytes);
  core::FaultSeam::set_state(*engine_, core::LifecycleState::Running);
  // The append must drop the entry for `a`, otherwise the next request would still answer with the
  // old single-vertex hash.
  append(s, "b", {a});
  EXPECT_EQ(*call(request::SessionTreeHash{s}), *call(request::GetMerkleRoot{s}));
  EXPECT_NE(*call(request::SessionTreeHash{s}), a.bytes);
  // Discarding has to drop the cached hash as well. If it stayed, the request below would answer
  // for a session that no longer exists.
  ASSERT_TRUE(call(request::DiscardSession{s}).has_value());
  EXPECT_EQ(testing::outcome_text(call(request::SessionTreeHash{s})),
            "session not found: session not found: " + s.to_string());
}

TEST_P(MerkleTest, TreeHashRacingAppendsEqualsTheRootAfterTheLastAppend) {
  SERVICE_SKIP_WITHOUT_STORE();
  const core::SessionId s = new_session();
  std::atomic<bool> done{false};
  // Keeps computing and caching while the main thread appends. The danger is a hash computed from
  // the older vertices but stored after an append has cleared the cache: it would then be served
  // as current.
  std::thread reader([&] {
    while (!done.load()) (void)call(request::SessionTreeHash{s});
  });
  core::VertexId previous = append(s, "g");
  // Each vertex has the one before it as parent, so the session grows as a single chain of 201
  // vertices.
  for (int i = 0; i < 200; ++i) previous = append(s, fmt::format("v{}", i), {previous});
  done.store(true);
  // The reader has to finish before the comparison, and a thread still joinable at its destruction
  // would end the process. `append` reports failures without leaving the test, so a failed append
  // still gets here.
  reader.join();
  // No append follows that could clear a stale entry, so one left by the race would show up here
  // as a difference.
  EXPECT_EQ(*call(request::SessionTreeHash{s}), *call(request::GetMerkleRoot{s}));
}

// Runs every test of the suite once for each store, with "Memory" or "File" at the end of its
// name. A TEST_P suite without such a line runs nothing.
INSTANTIATE_TEST_SUITE_P(Backends, AppendTest, ::testing::Values(Backend::Memory, Backend::File),
                         testing::service_backend_label);
INSTANTIATE_TEST_SUITE_P(Backends, PipelineIngestTest, ::testing::Values(Backend::Memory, Backend::File),
                         testing::service_backend_label);
INSTANTIATE_TEST_SUITE_P(Backends, ReadTest, ::testing::Values(Backend::Memory, Backend::File),
                         testing::service_backend_label);
// The root answered is the one kept since the session last changed, and it is the root of the
// session as it is: after each kind of change, and after a write that failed and changed nothing.
// Keeping it changes no answer of a stopped engine.
TEST_P(MerkleTest, MerkleRootIsKeptUntilTheSessionChanges) {
  SERVICE_SKIP_WITHOUT_STORE();
  const core::SessionId s = new_session();
  const core::VertexId a = append(s, "a");
  EXPECT_EQ(*call(request::GetMerkleRoot{s}), a.bytes);
  // GetMerkleRoot fills the same cache that SessionTreeHash reads.
  EXPECT_EQ(engine_->cached_tree_hash(s), a.bytes);
  core::FaultSeam::set_state(*engine_, core::LifecycleState::Stopped);
  // The root is cached at this point, yet the request is refused: the running state counts before
  // the cache. SessionTreeHash differs, as it answers from its cache on a stopped engine.
  EXPECT_EQ(testing::outcome_text(call(request::GetMerkleRoot{s})), "core error: internal error: tarvel not running");
  core::FaultSeam::set_state(*engine_, core::LifecycleState::Running);

  const core::VertexId b = append(s, "b", {a});
  const core::VertexId c = append(s, "c");
  // Recomputes the root from the session's current vertices on each call with a plain reference
  // routine, so a stale cached value cannot agree with it by accident.
  auto fresh = [&] { return core::testing::naive_merkle_root(core::testing::ids_of(*engine_->get_session_vertices(s))); };
  EXPECT_EQ(*call(request::GetMerkleRoot{s}), fresh());
  // The leaf order is not the append order. a and c have no parents and come first; b was appended
  // before c but follows it, because it has a as its parent.
  EXPECT_EQ(*call(request::GetMerkleRoot{s}), core::testing::naive_merkle_root({a, c, b}));
  inject_store_failure(core::CoreError{core::error::Storage{"disk gone"}});
  // The failed append must leave the answer as the root of a, b and c, whether or not the cached
  // value was dropped on the way.
  EXPECT_FALSE(call(request::AppendEvent{event(s, "d", {b})}).has_value());
  inject_store_failure(std::nullopt);
  EXPECT_EQ(*call(request::GetMerkleRoot{s}), fresh());
  // The same action as the failed event, now stored and with two parents, so the root has to move
  // on from the one checked above.
  append(s, "d", {b, c});
  EXPECT_EQ(*call(request::GetMerkleRoot{s}), fresh());
  EXPECT_EQ(*call(request::GetMerkleRoot{s}), *engine_->compute_merkle_root(s));
}

INSTANTIATE_TEST_SUITE_P(Backends, MerkleTest, ::testing::Values(Backend::Memory, Backend::File),
                         testing::service_backend_label);

}  // namespace service_vertex_ops_test
}  // namespace dravolumen::rpc
