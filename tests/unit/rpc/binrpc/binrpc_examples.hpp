/*
 * Builds fixed sample values for checking that requests and responses survive encoding and
 * decoding. Small builders make ids, hashes, a vertex, a proof, a session info and a slice;
 * all_requests and all_ok_responses combine them into two lists in the same variant order, so
 * position i of one answers position i of the other, and err_response makes a failing response for
 * a given position. The functions share no state and return fresh values, so they can be called in
 * any order. Adding, removing or moving a protocol variant means changing both lists at the same
 * position.
 */
#pragma once

// One example value for every request and response variant of the binary RPC protocol, with
// every optional present somewhere and nested records of some depth, for the round trips.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/base/reflect.hpp"
#include "core/base/uuid.hpp"
#include "rpc/binrpc/binrpc_request.hpp"
#include "rpc/binrpc/binrpc_response.hpp"
#include "unit/core/test_support.hpp"

namespace dravolumen::rpc::testing {

using core::testing::id_filled;

// The parse result is dereferenced unchecked, so the literal has to stay a well-formed UUID. Its
// bytes vary, unlike those of a filled hash, so a wrong byte order changes the value.
inline core::SessionId session_a() { return {*core::parse_uuid("01234567-89ab-7def-8123-456789abcdef")}; }
// Differs from session_a so that swapped fields show up where two sessions sit side by side, as in
// DiffSessions.
inline core::SessionId session_b() { return {*core::parse_uuid("0190f3a2-7c41-7d2e-9a61-3b5c0e8f1d24")}; }
inline core::SliceId slice_a() { return {*core::parse_uuid("0190f3a2-0000-7000-8000-00000000000a")}; }

inline core::Hash32 hash_filled(std::uint8_t byte) {
  core::Hash32 hash;
  hash.fill(byte);
  return hash;
}

// The key k appears twice with different values, so merging duplicates would lose an entry. The
// key ü takes two bytes in UTF-8, which tells a byte count from a character count, and its value
// is empty.
inline AppendEventRequest append_example() {
  return AppendEventRequest{session_a(),
                            core::event::SliceCheckout{slice_a(), core::slice_mode::Escrow{3}},
                            core::Did("did:key:alice"),
                            {id_filled(1), id_filled(2)},
                            {{"k", "v"}, {"k", "w"}, {"ü", ""}},
                            "blake3:00ff:12"};
}

inline core::Vertex signed_vertex() {
  core::Vertex vertex = core::testing::child_example(id_filled(9));
  vertex.agent = core::Did("did:key:bob");
  vertex.signature = core::Signature(core::Bytes{1, 2, 3});
  vertex.metadata.emplace("nested", core::MetadataValue(core::MetadataArray{core::MetadataValue(true)}));
  return vertex;
}

// The hashes are fills, not computed from one another, so the proof suits encoding checks and not
// verification. Fills 4 and 5 differ so that swapped steps are noticed.
inline core::MerkleProof proof_example() {
  return core::MerkleProof{id_filled(3), 2, 5,
                           {{core::ProofSide::Left, hash_filled(4)}, {core::ProofSide::Right, hash_filled(5)}},
                           hash_filled(6)};
}

// The state is nested: Discarded holds LimitExceeded, which holds a string. The larger timestamp
// needs more than 32 bits, so a narrowed integer would be caught.
inline core::SessionInfo info_example() {
  return core::SessionInfo{session_a(),
                           core::session_type::Custom{"mesh-trust"},
                           core::session_state::Discarded{core::discard_reason::LimitExceeded{"vertices"},
                                                          core::Timestamp{7}},
                           2,
                           core::Timestamp{1700000000000000000ULL},
                           "desc",
                           {core::Did("did:key:a"), core::Did("did:key:b")},
                           {id_filled(1)},
                           {id_filled(2), id_filled(3)}};
}

inline core::Slice slice_example() {
  using namespace core;
  Slice slice;
  slice.id = slice_a();
  slice.origin = SliceOrigin{"spine", hash_filled(7), 42, "cert", Did("did:key:owner")};
  slice.holder = Did("did:key:holder");
  slice.owner = Did("did:key:owner");
  slice.mode = slice_mode_kind::Loan{LoanTerms{Duration{5, 6}, std::nullopt, true}, false};
  // A Conditional route holds further routes, one in its condition list and one as the default, so
  // the route type is recursive. Both must be filled in before the move into the slice below.
  resolution_route::Conditional conditional;
  conditional.conditions.push_back(
      ConditionalRoute{route_condition::EventOccurred{"x"}, ResolutionRoute(resolution_route::RouteToSpine{"s2"})});
  conditional.default_route = ResolutionRoute(resolution_route::CommitToOrigin{true});
  slice.resolution_route = ResolutionRoute(std::move(conditional));
  // The times 11, 12 and, in the state below, 13 differ so that exchanged fields would not compare
  // equal.
  slice.checked_out_at = Timestamp{11};
  slice.expires_at = Timestamp{12};
  slice.constraints = SliceConstraints{Duration{60, 0}, true, 3, {"burn"}};
  slice.state = slice_state::Resolved{resolution_outcome::Consumed{}, Timestamp{13}};
  slice.session_id = session_b();
  slice.checkout_vertex = id_filled(8);
  return slice;
}

// Request i holds the variant of index i.
inline std::vector<DravoLumenRpcRequest> all_requests() {
  using namespace request;
  const CreateSessionRequest create{core::session_type::Gaming{"g"}, "d", session_b(), 500, 60};
  const CheckoutSliceRequest checkout{"spine", std::string(64, 'a'), 9, core::slice_mode_kind::Transfer{core::Did("did:key:n")},
                                      core::Did("did:key:o"), core::Did("did:key:h"), session_a(), id_filled(4),
                                      "cert", 3600};
  const MergeRequest merge{session_a(), {id_filled(1), id_filled(2)}, core::event::Custom{"dom", "merge"},
                           std::nullopt, {{"reason", "join"}}};
  // A full append is followed by a default-made one, so empty fields are encoded right after
  // filled ones.
  const PipelineIngestRequest ingest{core::session_type::General{}, std::nullopt,
                                     {append_example(), AppendEventRequest{}}, true};
  // The absent fourth field sits between set ones, so a decoder that mishandles it would also
  // misread the 10 that follows.
  const VertexQuery query{std::vector<core::EventType>{core::event::DataCreate{"schema"}, core::event::ItemDrop{}},
                          core::Did("did:key:q"), 1, std::nullopt, 10};
  // Position is the only link to the variant index: CreateSession is 0, GetSlice 16 and
  // ListCapabilities 30, which makes 31 entries.
  return {
      CreateSession{create},
      GetSession{session_a()},
      ListSessions{},
      DiscardSession{session_b()},
      AppendEvent{append_example()},
      AppendBatch{{append_example(), append_example()}},
      GetVertex{session_a(), id_filled(5)},
      GetFrontier{session_a()},
      GetGenesis{session_b()},
      QueryVertices{session_a(), query},
      GetChildren{session_a(), id_filled(6)},
      GetMerkleRoot{session_a()},
      SessionTreeHash{session_b()},
      GetMerkleProof{session_a(), id_filled(7)},
      VerifyProof{hash_filled(6), proof_example()},
      CheckoutSlice{checkout},
      GetSlice{slice_a()},
      ListSlices{},
      ResolveSlice{slice_a(), session_b()},
      BranchSession{session_a(), id_filled(1), "branch", std::nullopt},
      DiffSessions{session_a(), session_b()},
      MergeBranches{merge},
      Federate{session_a(), {core::testing::genesis_example(), signed_vertex()}, "gate-7", true},
      PartialDehydrate{session_a(), {id_filled(1), id_filled(2), id_filled(3)}},
      Dehydrate{session_a()},
      GetDehydrationStatus{session_b()},
      DehydrateBatch{{session_a(), session_b()}},
      PipelineIngest{ingest},
      Health{},
      Metrics{},
      ListCapabilities{},
  };
}

// Response i holds the variant of index i with an Ok value.
inline std::vector<DravoLumenRpcResponse> all_ok_responses() {
  using namespace response;
  using core::dehydration_status::Completed;
  // DiscardSession and ResolveSlice carry no value, so default construction already means success.
  // GetGenesis covers an empty list, and DehydrateBatch has one entry with a hash and no error and
  // one with an error and no hash.
  return {
      CreateSession{session_a()},
      GetSession{info_example()},
      ListSessions{std::vector<core::SessionInfo>{info_example(), info_example()}},
      DiscardSession{},
      AppendEvent{id_filled(1)},
      AppendBatch{std::vector<core::VertexId>{id_filled(1), id_filled(2)}},
      GetVertex{signed_vertex()},
      GetFrontier{std::vector<core::VertexId>{id_filled(3)}},
      GetGenesis{std::vector<core::VertexId>{}},
      QueryVertices{std::vector<core::Vertex>{core::testing::genesis_example(), signed_vertex()}},
      GetChildren{std::vector<core::VertexId>{id_filled(4), id_filled(5)}},
      GetMerkleRoot{hash_filled(1)},
      SessionTreeHash{hash_filled(2)},
      GetMerkleProof{proof_example()},
      VerifyProof{true},
      CheckoutSlice{slice_a()},
      GetSlice{slice_example()},
      ListSlices{std::vector<core::Slice>{slice_example()}},
      ResolveSlice{},
      BranchSession{BranchResult{session_b(), 4, session_a()}},
      DiffSessions{DiffResult{{id_filled(1)}, {id_filled(2), id_filled(3)}, 7}},
      MergeBranches{id_filled(9)},
      Federate{FederateResult{2, 1, 0, {id_filled(4)}}},
      PartialDehydrate{PartialDehydrateResult{std::string(64, 'f'), 3, 1, true}},
      Dehydrate{hash_filled(3)},
      GetDehydrationStatus{core::DehydrationStatus{Completed{core::CommitRef{"spine", hash_filled(4), 2}}}},
      DehydrateBatch{std::vector<BatchDehydrationEntry>{{session_a(), std::string(64, '0'), true, std::nullopt},
                                                        {session_b(), std::nullopt, false, "boom"}}},
      PipelineIngest{PipelineIngestResult{session_a(), {id_filled(1)}, std::nullopt, 1}},
      Health{HealthStatus{true, "running", 3, 12, 99}},
      Metrics{core::ServiceMetrics{1, 2, 3, 4, 5, 300}},
      ListCapabilities{core::method_descriptor_list()},
  };
}

// The response variant of `index` failing with `error`.
inline DravoLumenRpcResponse err_response(std::size_t index, const RpcError& error) {
  // Starts as the default first alternative and is replaced inside the callback below.
  DravoLumenRpcResponse out;
  // Turns the run-time index into the compile-time constant I; index 16, for example, runs the
  // body for GetSlice. A new response type therefore needs a default constructor and a result
  // member that accepts an RpcError as its error.
  core::reflect::with_alternative<DravoLumenRpcResponse>(index, [&]<std::size_t I>(std::in_place_index_t<I>) {
    std::variant_alternative_t<I, DravoLumenRpcResponse> alternative;
    alternative.result = std::unexpected(error);
    out = DravoLumenRpcResponse(std::in_place_index<I>, std::move(alternative));
  });
  return out;
}

}  // namespace dravolumen::rpc::testing
