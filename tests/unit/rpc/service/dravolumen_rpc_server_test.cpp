/*
 * Drives session, slice, health and dehydration requests through the RPC server and compares the
 * answers with exact values and error texts. Requests go through the fixture's call helper, while
 * engine_ is read or altered directly, so a test can hold what the server reports against what the
 * engine has. The fixture suites run over both the in-memory and the file store. Tests that stop
 * the engine first create the sessions and vertices they need, because a stopped engine refuses
 * both. The placement and share tests compare tables indexed by operation number with sets written
 * out by hand.
 */
#include <chrono>
#include <set>
#include <thread>

#include "core/base/hex.hpp"
#include "rpc/binrpc/binrpc_dispatch.hpp"
#include "rpc/service/call_placement.hpp"
#include "unit/rpc/service/service_test_support.hpp"
#include "unit/core/fault_seam.hpp"

namespace dravolumen::rpc {
namespace dravolumen_rpc_server_test {

using testing::Backend;
using testing::ServiceTest;

// Adds nothing to the fixture; a class of its own gives these tests their own suite name, which is
// instantiated over the backends at the end.
class ServerSessionTest : public ServiceTest {};

// Sends the same request twice and reads the session back both from the engine and through the
// RPC, so a field lost on either path shows up.
TEST_P(ServerSessionTest, CreateCopiesTheRequestAndIgnoresTheParent) {
  SERVICE_SKIP_WITHOUT_STORE();
  // The two zeros are given values, not missing ones: the checks below want them to arrive as 0
  // and not be replaced by a default. The generated id belongs to no session made here, yet
  // creation succeeds.
  CreateSessionRequest request{core::session_type::Gaming{}, std::string(""), core::SessionId::generate(), 0, 0};
  auto id = call(request::CreateSession{request});
  ASSERT_TRUE(id.has_value()) << id.error().message();
  auto session = engine_->get_session(*id);
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->config.description, std::optional<std::string>(""));
  EXPECT_EQ(session->config.max_vertices, 0u);
  EXPECT_EQ(session->config.ttl, core::Duration::from_secs(0));
  // Starts from the stock config of the same session type and overrides just three fields, so the
  // equality also fails if the parent id or anything else from the request leaks into the config.
  core::SessionConfig expected = core::SessionConfig::make(core::session_type::Gaming{});
  expected.description = "";
  expected.max_vertices = 0;
  expected.ttl = core::Duration::from_secs(0);
  EXPECT_EQ(session->config, expected);

  auto info = call(request::GetSession{*id});
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->id, *id);
  EXPECT_EQ(info->vertex_count, 0u);
  EXPECT_TRUE(info->agents.empty() && info->genesis.empty() && info->frontier.empty());

  // Creation does not merge equal requests: the same content gives a second session with its own
  // id, so the list grows to 2.
  auto second = call(request::CreateSession{request});
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *id);
  EXPECT_EQ(call(request::ListSessions{})->size(), 2u);
}

// Sorts the operations by what they check first, the session or the running state. Some arguments
// are valid and some name an unknown session, so the text that comes back tells which check was
// reached.
TEST_P(ServerSessionTest, LookupsAnswerWhileStoppedAndEverythingElseRefuses) {
  SERVICE_SKIP_WITHOUT_STORE();
  EXPECT_TRUE(call(request::ListSessions{})->empty());
  const core::SessionId s = new_session();
  const core::VertexId a = append(s, "a");
  // The session and its vertex have to exist before this line, since creating and appending are
  // refused from here on.
  core::FaultSeam::set_state(*engine_, core::LifecycleState::Stopped);
  const std::string not_running = "core error: internal error: tarvel not running";
  const core::SessionId unknown = core::SessionId::generate();

  EXPECT_TRUE(call(request::GetSession{s}).has_value());
  EXPECT_EQ(call(request::ListSessions{})->size(), 1u);
  EXPECT_EQ(*call(request::GetFrontier{s}), std::vector<core::VertexId>{a});
  EXPECT_EQ(*call(request::GetGenesis{s}), std::vector<core::VertexId>{a});
  // The phrase appears twice because the RPC error puts its own prefix before an engine message
  // that already begins with the same words. The batch entries in the dehydration test carry the
  // inner message alone.
  EXPECT_EQ(testing::outcome_text(call(request::GetFrontier{unknown})),
            "session not found: session not found: " + unknown.to_string());
  EXPECT_EQ(testing::outcome_text(call(request::CreateSession{{core::session_type::General{}, {}, {}, {}, {}}})),
            not_running);
  EXPECT_EQ(testing::outcome_text(call(request::AppendEvent{event(s, "b")})), not_running);
  // Session s and vertex a both exist, so the refusal can come from the stopped state and not from
  // a failed lookup.
  EXPECT_EQ(testing::outcome_text(call(request::GetVertex{s, a})), not_running);
  EXPECT_EQ(testing::outcome_text(call(request::QueryVertices{s, {}})), not_running);
  EXPECT_EQ(testing::outcome_text(call(request::GetChildren{s, a})), not_running);
  EXPECT_EQ(testing::outcome_text(call(request::GetMerkleProof{s, a})), not_running);
  // Roots look the session up before the running state.
  EXPECT_EQ(testing::outcome_text(call(request::GetMerkleRoot{unknown})),
            "session not found: session not found: " + unknown.to_string());
  // An empty batch has nothing to append and succeeds even while stopped.
  EXPECT_TRUE(call(request::AppendBatch{{}})->empty());
  // Discard asks in the opposite order to the Merkle root: the id is unknown, yet the stopped
  // state is what gets reported.
  EXPECT_EQ(testing::outcome_text(call(request::DiscardSession{unknown})), not_running);
}

// Checks that a discard takes the session's slices along, and that it is not idempotent: a second
// discard of the same id reports the session as missing instead of succeeding.
TEST_P(ServerSessionTest, DiscardRemovesTheSessionAndItsSlices) {
  SERVICE_SKIP_WITHOUT_STORE();
  const core::SessionId s = new_session();
  const core::VertexId a = append(s, "a");
  CheckoutSliceRequest checkout;
  // 64 hex digits decode to the 32 bytes an entry hash must have, so this checkout gets past the
  // hash check.
  checkout.entry_hash = std::string(64, 'a');
  checkout.mode = core::slice_mode_kind::Copy{};
  checkout.session_id = s;
  checkout.checkout_vertex = a;
  auto slice = call(request::CheckoutSlice{checkout});
  ASSERT_TRUE(slice.has_value()) << slice.error().message();
  EXPECT_TRUE(call(request::DiscardSession{s}).has_value());
  EXPECT_EQ(testing::outcome_text(call(request::GetSession{s})),
            "session not found: session not found: " + s.to_string());
  EXPECT_EQ(testing::outcome_text(call(request::GetSlice{*slice})),
            "slice not found: slice not found: " + slice->to_string());
  EXPECT_EQ(testing::outcome_text(call(request::DiscardSession{s})),
            "session not found: session not found: " + s.to_string());
}

// ---- slices ------------------------------------------------------------------------------

class ServerSliceTest : public ServiceTest {
 protected:
  // Builds a request that succeeds whenever the session and vertex exist. Owner and holder differ
  // on purpose for the read-back test, where a swap would otherwise go unseen. No duration is set,
  // so a slice made from it has no expiry unless the test adds one.
  CheckoutSliceRequest checkout(const core::SessionId& session, const core::VertexId& vertex,
                                std::string entry_hash = std::string(64, '0')) {
    CheckoutSliceRequest request;
    request.spine_id = "spine";
    request.entry_hash = std::move(entry_hash);
    request.entry_index = 7;
    request.mode = core::slice_mode_kind::Copy{};
    request.owner = core::Did("did:key:owner");
    request.holder = core::Did("did:key:holder");
    request.session_id = session;
    request.checkout_vertex = vertex;
    request.certificate_id = "cert";
    return request;
  }
};

// Fixes the order of the checks by combining errors. The first rows are wrong in hash, session and
// vertex at once and report the hash; a later row has a good hash with an unknown session; the
// next has just the vertex wrong.
TEST_P(ServerSliceTest, CheckoutChecksTheHashThenTheSessionThenTheVertex) {
  SERVICE_SKIP_WITHOUT_STORE();
  const core::SessionId s = new_session();
  const core::VertexId a = append(s, "a");
  const core::SessionId unknown = core::SessionId::generate();
  // The vertex is built for its id alone and is not appended, so no session here holds it.
  const core::VertexId absent = core::testing::id_of(core::testing::numbered_vertex(99));
  struct Case {
    std::string entry_hash;
    core::SessionId session;
    core::VertexId vertex;
    std::string outcome;
  };
  // The length is checked after decoding: 66 digits are valid hex but give 33 bytes, while the
  // three digits of "abc" fail earlier because they cannot be paired. The last three rows use
  // upper-case digits, which are accepted.
  const Case cases[] = {
      {"abc", unknown, absent, "invalid request: invalid entry_hash hex: Odd number of digits"},
      {"g0", unknown, absent, "invalid request: invalid entry_hash hex: Invalid character 'g' at position 0"},
      {"", s, a, "invalid request: invalid entry_hash hex: expected 32 bytes, got 0"},
      {std::string(66, 'a'), s, a, "invalid request: invalid entry_hash hex: expected 32 bytes, got 33"},
      {std::string(64, 'A'), unknown, a, "session not found: session not found: " + unknown.to_string()},
      {std::string(64, 'A'), s, absent, "vertex not found: vertex not found: " + absent.short_hex()},
      {std::string(64, 'A'), s, a, "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(testing::outcome_text(call(request::CheckoutSlice{checkout(c.session, c.vertex, c.entry_hash)})),
              c.outcome)
        << c.entry_hash;
  }
  // Of the seven rows one succeeds, so one slice and a count of 1 also prove that refused
  // checkouts leave neither a slice nor a metric behind.
  EXPECT_EQ(call(request::ListSlices{})->size(), 1u);
  EXPECT_EQ(engine_->metrics().slices_checked_out, 1u);

  // Hash errors come first, also while the engine is stopped.
  core::FaultSeam::set_state(*engine_, core::LifecycleState::Stopped);
  EXPECT_EQ(testing::outcome_text(call(request::CheckoutSlice{checkout(s, a, "abc")})),
            "invalid request: invalid entry_hash hex: Odd number of digits");
  // The same session and vertex with a well-formed hash get as far as the state check.
  EXPECT_EQ(testing::outcome_text(call(request::CheckoutSlice{checkout(s, a)})),
            "core error: internal error: tarvel not running");
}

TEST_P(ServerSliceTest, CheckedOutSliceCarriesTheRequestAndItsExpiry) {
  SERVICE_SKIP_WITHOUT_STORE();
  const core::SessionId s = new_session();
  const core::VertexId a = append(s, "a");
  // The 62 zeros fill bytes 0 to 30, so "Ff" lands in byte 31. Checking that byte for 0xff covers
  // the byte order and the mixed letter case together.
  CheckoutSliceRequest request = checkout(s, a, std::string(62, '0') + "Ff");
  request.duration_seconds = 90;
  auto id = call(request::CheckoutSlice{request});
  ASSERT_TRUE(id.has_value()) << id.error().message();
  auto slice = call(request::GetSlice{*id});
  ASSERT_TRUE(slice.has_value());
  EXPECT_EQ(slice->origin.entry_hash[31], 0xff);
  EXPECT_EQ(slice->origin.spine_id, "spine");
  EXPECT_EQ(slice->origin.entry_index, 7u);
  EXPECT_EQ(slice->origin.certificate_id, std::optional<std::string>("cert"));
  EXPECT_EQ(slice->owner, core::Did("did:key:owner"));
  // The owner is kept in two places, on the slice itself and in its origin, and both come from the
  // one request field.
  EXPECT_EQ(slice->origin.owner, core::Did("did:key:owner"));
  EXPECT_EQ(slice->holder, core::Did("did:key:holder"));
  EXPECT_EQ(slice->session_id, s);
  EXPECT_EQ(slice->checkout_vertex, a);
  EXPECT_EQ(slice->constraints, core::SliceConstraints{});
  EXPECT_FALSE(slice->constraints.max_reslice_depth.has_value());
  ASSERT_TRUE(slice->expires_at.has_value());
  // The expiry counts from the slice's own checkout time and not from a clock read in the test,
  // which lets the comparison be exact: 90 seconds are 90'000'000'000 nanoseconds.
  EXPECT_EQ(slice->expires_at->nanos, slice->checked_out_at.nanos + 90'000'000'000ULL);

  // This many seconds cannot be expressed in 64-bit nanoseconds. The expiry has to stop at the
  // largest timestamp; a wrapped value could lie in the past and expire the slice at once.
  request.duration_seconds = UINT64_MAX;
  auto saturated = call(request::CheckoutSlice{request});
  ASSERT_TRUE(saturated.has_value());
  EXPECT_EQ(call(request::GetSlice{*saturated})->expires_at, core::Timestamp{UINT64_MAX});
  // Without a duration the expiry is absent, which is not the same as the largest timestamp above.
  request.duration_seconds.reset();
  auto open = call(request::CheckoutSlice{request});
  EXPECT_FALSE(call(request::GetSlice{*open})->expires_at.has_value());
}

// Resolving needs the session the slice was checked out from and works once. A foreign session
// gets the same text as an unknown slice.
TEST_P(ServerSliceTest, OnlyTheSlicesSessionResolvesItOnce) {
  SERVICE_SKIP_WITHOUT_STORE();
  const core::SessionId s = new_session();
  const core::VertexId a = append(s, "a");
  auto id = call(request::CheckoutSlice{checkout(s, a)});
  ASSERT_TRUE(id.has_value());
  const std::string unknown_text = "slice not found: slice not found: " + id->to_string();
  EXPECT_EQ(testing::outcome_text(call(request::ResolveSlice{*id, core::SessionId::generate()})), unknown_text);
  // The refused attempt must not have changed the slice; if it had, the rightful resolve on the
  // next line would fail.
  EXPECT_TRUE(std::holds_alternative<core::slice_state::Active>(call(request::GetSlice{*id})->state));
  EXPECT_EQ(testing::outcome_text(call(request::ResolveSlice{*id, s})), "ok");
  // A resolved slice is still known to the engine, so the inner message says so, although the
  // outer prefix stays "slice not found".
  EXPECT_EQ(testing::outcome_text(call(request::ResolveSlice{*id, s})),
            "slice not found: slice already resolved: " + id->to_string());
  const core::SliceId never = core::SliceId::generate();
  EXPECT_EQ(testing::outcome_text(call(request::ResolveSlice{never, s})),
            "slice not found: slice not found: " + never.to_string());
}

// Whichever side wins, no slice may outlive its session. A checkout that finds the session, loses
// the race and then stores its slice would leave one that the discard had no chance to remove.
// Twenty rounds give the threads more chances to interleave.
TEST_P(ServerSliceTest, CheckoutRacingADiscardLeavesNoSlice) {
  SERVICE_SKIP_WITHOUT_STORE();
  for (int round = 0; round < 20; ++round) {
    const core::SessionId s = new_session();
    const core::VertexId a = append(s, "a");
    // The lambda holds s by reference, so the thread has to be joined before the round ends.
    std::thread discard([&] { EXPECT_TRUE(call(request::DiscardSession{s}).has_value()); });
    // The results are dropped because both outcomes are right here: a checkout may come before the
    // discard or find the session gone.
    for (int i = 0; i < 20; ++i) (void)call(request::CheckoutSlice{checkout(s, a)});
    discard.join();
    // Listing waits for the join and for the last checkout, so a slice of s found now is a
    // leftover and not work in progress.
    const std::vector<core::Slice> slices = *call(request::ListSlices{});
    for (const core::Slice& slice : slices) EXPECT_NE(slice.session_id, s);
  }
}

// ---- health, metrics, capabilities, dehydration status ------------------------------------

class ServerHealthTest : public ServiceTest {};

// Vertices a and b in one session and c in the other make 2 sessions and 3 vertices. Expiring a
// session does not take it out of the counts, and stopping the engine changes the flag and the
// state name but not the numbers.
TEST_P(ServerHealthTest, HealthCountsEverySessionAndFollowsTheState) {
  SERVICE_SKIP_WITHOUT_STORE();
  HealthStatus fresh = *call(request::Health{});
  EXPECT_EQ(fresh, (HealthStatus{true, "running", 0, 0, 0}));
  const core::SessionId s = new_session();
  append(s, "a");
  append(s, "b");
  const core::SessionId t = new_session();
  append(t, "c");
  ASSERT_TRUE(engine_->set_session_state(t, core::session_state::Expired{}).has_value());
  EXPECT_EQ(*call(request::Health{}), (HealthStatus{true, "running", 2, 3, 0}));
  core::FaultSeam::set_state(*engine_, core::LifecycleState::Stopped);
  EXPECT_EQ(*call(request::Health{}), (HealthStatus{false, "stopped", 2, 3, 0}));

  // This engine is left in the state it was made in, which health reports as "created" and not
  // healthy. The server's second argument is the instant its uptime counts from.
  auto created = core::DagEngine::make(core::RpcConfig::defaults(core::testing::env_of()));
  DravoLumenRpcServer idle(created, DravoLumenRpcServer::Clock::now() - std::chrono::seconds(5));
  HealthStatus status = *call_on(idle, request::Health{});
  EXPECT_EQ(status.state, "created");
  EXPECT_FALSE(status.healthy);
  // A lower bound, since some time passes between building the server and asking it.
  EXPECT_GE(status.uptime_seconds, 5u);
  // With a start an hour ahead the elapsed time is negative. It has to be reported as 0, because
  // converting it to an unsigned count would give a huge uptime.
  DravoLumenRpcServer later(created, DravoLumenRpcServer::Clock::now() + std::chrono::hours(1));
  EXPECT_EQ(call_on(later, request::Health{})->uptime_seconds, 0u);
}

TEST_P(ServerHealthTest, MetricsCapabilitiesAndStatusComeFromTheEngine) {
  SERVICE_SKIP_WITHOUT_STORE();
  const core::SessionId s = new_session();
  append(s, "a");
  (void)call(request::QueryVertices{s, {}});
  // One session, one append and one query were made above, so each of these counters stands at 1.
  core::ServiceMetrics metrics = *call(request::Metrics{});
  EXPECT_EQ(metrics.sessions_created, 1u);
  EXPECT_EQ(metrics.vertices_appended, 1u);
  EXPECT_EQ(metrics.queries_executed, 1u);

  auto first = *call(request::ListCapabilities{});
  ASSERT_EQ(first.size(), 8u);
  EXPECT_EQ(first.front().domain, "auth");
  // Changes the caller's copy; the next call must still answer "auth", which shows that the list
  // handed out is not shared with the server's own.
  first.front().domain = "changed";
  EXPECT_EQ(call(request::ListCapabilities{})->front().domain, "auth");

  // An id that names no session gives Pending and not an error.
  EXPECT_TRUE(std::holds_alternative<core::dehydration_status::Pending>(
      *call(request::GetDehydrationStatus{core::SessionId::generate()})));
}

// ---- dehydration entry points ------------------------------------------------------------

// Where each operation runs. On the loop: the bounded, table-only operations always; reading
// a vertex and checking a slice out only over the in-memory store; an append only there and
// with no discovery source (no signer to ask). On the provider pool: whatever may wait on a
// sibling (merges, federation, dehydrations, and appends, batches and ingests once a signer can
// be asked). The request pool has everything else: what walks or lists, and every read whose
// answer grows with a session (its record, a vertex's children).
TEST_P(ServerHealthTest, PlacementsFollowTheStoreAndTheDiscoverySource) {
  // The sets hold operation numbers and not request types, so they can be compared with what a
  // loop over the numbers finds.
  const std::set<std::size_t> always_loop{
      kRpcOperationIndex<request::CreateSession>, kRpcOperationIndex<request::VerifyProof>,
      kRpcOperationIndex<request::GetSlice>,      kRpcOperationIndex<request::ResolveSlice>,
      kRpcOperationIndex<request::GetDehydrationStatus>, kRpcOperationIndex<request::Health>,
      kRpcOperationIndex<request::Metrics>,       kRpcOperationIndex<request::ListCapabilities>};
  const std::set<std::size_t> loop_in_memory{kRpcOperationIndex<request::GetVertex>,
                                             kRpcOperationIndex<request::CheckoutSlice>};
  const std::set<std::size_t> always_provider{
      kRpcOperationIndex<request::MergeBranches>, kRpcOperationIndex<request::Federate>,
      kRpcOperationIndex<request::Dehydrate>, kRpcOperationIndex<request::DehydrateBatch>};
  // These three change place with the discovery source: they join the provider pool once one is
  // installed.
  const std::set<std::size_t> signing{kRpcOperationIndex<request::AppendEvent>, kRpcOperationIndex<request::AppendBatch>,
                                      kRpcOperationIndex<request::PipelineIngest>};
  for (const bool with_source : {false, true}) {
    SCOPED_TRACE(with_source ? "with a discovery source" : "without a discovery source");
    core::EngineIntegrations integrations;
    if (with_source) testing::install_signing_source(integrations);
    auto engine = make_engine(std::move(integrations));
    // No engine comes back when the file store cannot be set up, so this is a skip and not a
    // failure.
    if (!engine) GTEST_SKIP() << file_unavailable_;
    const DravoLumenRpcServer server(engine);
    std::set<std::size_t> loop = always_loop;
    std::set<std::size_t> provider = always_provider;
    if (GetParam() == Backend::Memory) {
      loop.insert(loop_in_memory.begin(), loop_in_memory.end());
      // Expected on the loop: 8 operations over the file store, 10 over the in-memory store with a
      // source, and 11 there without one. The provider pool holds 4 without a source and 7 with
      // one.
      if (!with_source) loop.insert(kRpcOperationIndex<request::AppendEvent>);
    }
    if (with_source) provider.insert(signing.begin(), signing.end());
    std::set<std::size_t> found_loop;
    std::set<std::size_t> found_provider;
    // Collects full sets, so an operation placed wrongly shows up as missing from one or extra in
    // the other. What lands in neither set has the remaining place and is not compared by name.
    for (std::size_t operation = 0; operation < kRpcOperationCount; ++operation) {
      const CallPlace place = server.placement(operation);
      if (place == CallPlace::Loop) found_loop.insert(operation);
      if (place == CallPlace::ProviderPool) found_provider.insert(operation);
    }
    EXPECT_EQ(found_loop, loop);
    EXPECT_EQ(found_provider, provider);
    // The number just past the last operation is answered with the provider pool and does not
    // index beyond the table.
    EXPECT_EQ(server.placement(kRpcOperationCount), CallPlace::ProviderPool);
  }
}

// What a call that may run on the provider pool takes of its shares: the kinds of sibling it
// waits on, and no longer than they may take; a call that never waits on one takes none.
TEST(CallShares, EachPooledCallNeedsTheSiblingsItWaitsOn) {
  using enum ProviderKind;
  // The expected kinds are packed into one 8-bit mask, so an extra kind fails the comparison as
  // well as a missing one; 0 stands for a call that takes no shares.
  const std::pair<std::size_t, std::uint8_t> cases[] = {
      {kRpcOperationIndex<request::AppendEvent>, kinds_of<Signing>},
      {kRpcOperationIndex<request::AppendBatch>, kinds_of<Signing>},
      {kRpcOperationIndex<request::PipelineIngest>, kinds_of<Signing>},
      {kRpcOperationIndex<request::MergeBranches>, kinds_of<Signing>},
      {kRpcOperationIndex<request::Federate>, kinds_of<Signing, Provenance, Gossip>},
      {kRpcOperationIndex<request::Dehydrate>, kinds_of<Dehydration, Storage, Provenance, Gossip>},
      {kRpcOperationIndex<request::DehydrateBatch>, kinds_of<Dehydration, Storage, Provenance, Gossip>},
      {kRpcOperationIndex<request::GetSession>, 0},
      {kRpcOperationIndex<request::ListSessions>, 0},
      {kRpcOperationIndex<request::Health>, 0},
  };
  for (const auto& [operation, kinds] : cases) {
    const ShareNeed need = call_shares(operation);
    EXPECT_EQ(need.kinds, kinds) << rpc_operation_method(operation);
    // The wait has a meaning just for calls that take shares, so it is left unchecked where the
    // mask is 0.
    if (kinds != 0) {
      EXPECT_GE(need.wait, std::chrono::seconds(15)) << rpc_operation_method(operation);
    }
  }
  // A dehydration may wait as long as its storage commit, its two provenance notices and its
  // gossip event may take.
  EXPECT_EQ(call_shares(kRpcOperationIndex<request::Dehydrate>).wait, std::chrono::seconds(53));
  // An out-of-range number still asks for shares, in line with its placement on the provider pool.
  EXPECT_NE(call_shares(kRpcOperationCount).kinds, 0);
}

class ServerDehydrationTest : public ServiceTest {};

TEST_P(ServerDehydrationTest, DehydrateGivesTheRootBytesAndBatchEntriesTheHexRootOrTheErrorText) {
  SERVICE_SKIP_WITHOUT_STORE();
  const core::SessionId a = new_session();
  append(a, "a1");
  const core::SessionId b = new_session();
  append(b, "b1");
  append(b, "b2");
  const core::SessionId unknown = core::SessionId::generate();

  auto root = call(request::Dehydrate{a});
  ASSERT_TRUE(root.has_value()) << root.error().message();
  // The root is read again after the dehydration, which also shows that the session can still be
  // read then.
  EXPECT_EQ(*root, *call(request::GetMerkleRoot{a}));
  EXPECT_TRUE(std::holds_alternative<core::dehydration_status::Completed>(*call(request::GetDehydrationStatus{a})));
  EXPECT_EQ(testing::outcome_text(call(request::Dehydrate{unknown})),
            "session not found: session not found: " + unknown.to_string());

  // Session b is named twice, and a was already dehydrated above. Four ids give three entries in
  // order of first appearance: b once, the unknown one, and a with the same root as before.
  auto entries = call(request::DehydrateBatch{{b, unknown, b, a}});
  ASSERT_TRUE(entries.has_value());
  // A failing id fails its own entry and not the call. Its entry has no root and carries the
  // engine's message without the extra RPC prefix.
  const std::vector<BatchDehydrationEntry> expected{
      {b, core::to_hex(*call(request::GetMerkleRoot{b})), true, std::nullopt},
      {unknown, std::nullopt, false, "session not found: " + unknown.to_string()},
      {a, core::to_hex(*root), true, std::nullopt},
  };
  EXPECT_EQ(*entries, expected);
  EXPECT_TRUE(call(request::DehydrateBatch{{}})->empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, ServerSessionTest, ::testing::Values(Backend::Memory, Backend::File),
                         testing::service_backend_label);
INSTANTIATE_TEST_SUITE_P(Backends, ServerSliceTest, ::testing::Values(Backend::Memory, Backend::File),
                         testing::service_backend_label);
INSTANTIATE_TEST_SUITE_P(Backends, ServerDehydrationTest, ::testing::Values(Backend::Memory, Backend::File),
                         testing::service_backend_label);
INSTANTIATE_TEST_SUITE_P(Backends, ServerHealthTest, ::testing::Values(Backend::Memory, Backend::File),
                         testing::service_backend_label);

}  // namespace dravolumen_rpc_server_test
}  // namespace dravolumen::rpc
