#pragma once

// One row per operation of the facade, in operation order: what the binary RPC dispatch, the
// placement and the shares of the provider pool read of it. A new or moved operation is one
// row here; the checks below fail the build for a row out of order, a method the method
// table does not know, or a call that may leave for the provider pool without a share.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rpc/binrpc/binrpc_request.hpp"
#include "rpc/method_table.hpp"
#include "rpc/net/provider_share.hpp"

namespace dravolumen::rpc {

// What decides an operation's place besides its kind, by how large its work and its answer
// can grow (call_placement.hpp holds the rule).
enum class PlaceRule : std::uint8_t {
  Loop,            // bounded in time and in the size of its answer, memory only
  LoopInMemory,    // as Loop on the in-memory store; the file store reads disk
  RequestPool,     // its work or its answer grows with a session or with the service's data
  SignsWhenAsked,  // an append: bounded while no signer can be asked, else waits on one
  BatchSigns,      // many appends: grows with the request, and waits on a signer once there is one
  ProviderPool,    // waits on a sibling service
};

struct OperationRow {
  std::size_t operation;  // kRpcOperationIndex of its request
  // The JSON-RPC method whose handler calls the operation: the method the binary RPC gate
  // checks for it.
  std::string_view method;
  PlaceRule place;
  // The shares it takes when it runs on the provider pool.
  ShareNeed shares;
};

namespace operation_limits {
// A sibling's time limits for one call: 5 s to connect and 10 s to answer for signing,
// storage and provenance; 3 s and 5 s for gossip. A share's place frees, at the latest, once
// the call ahead has used the limits of its own calls, so a call waits for its share at most
// as long as the providers it needs may take.
inline constexpr std::chrono::milliseconds kProviderCall{15'000};
inline constexpr std::chrono::milliseconds kGossipCall{8'000};
// An append, a batch, an ingest or a merge waits on the signer.
inline constexpr ShareNeed kSigns{kinds_of<ProviderKind::Signing>, kProviderCall};
// A federation checks signatures with the signer, then notifies provenance and gossip.
inline constexpr ShareNeed kFederates{kinds_of<ProviderKind::Signing, ProviderKind::Provenance, ProviderKind::Gossip>,
                                      2 * kProviderCall + kGossipCall};
// A dehydration commits to storage, sends two provenance notices and one gossip event.
inline constexpr ShareNeed kDehydrates{kinds_of<ProviderKind::Dehydration, ProviderKind::Storage,
                                                ProviderKind::Provenance, ProviderKind::Gossip>,
                                       3 * kProviderCall + kGossipCall};
inline constexpr ShareNeed kNone{};
}  // namespace operation_limits

namespace operation_table_detail {
template <class Request>
constexpr OperationRow row(std::string_view method, PlaceRule place, ShareNeed shares = operation_limits::kNone) {
  return OperationRow{kRpcOperationIndex<Request>, method, place, shares};
}
}  // namespace operation_table_detail

inline constexpr std::array<OperationRow, kRpcOperationCount> kOperationTable = [] {
  using operation_table_detail::row;
  using enum PlaceRule;
  namespace rq = request;
  namespace limits = operation_limits;
  return std::array<OperationRow, kRpcOperationCount>{
      row<rq::CreateSession>("dag.session.create", Loop),
      row<rq::GetSession>("dag.session.get", RequestPool),  // its genesis and frontier grow with the session
      row<rq::ListSessions>("dag.session.list", RequestPool),
      row<rq::DiscardSession>("dag.session.discard", RequestPool),
      row<rq::AppendEvent>("dag.event.append", SignsWhenAsked, limits::kSigns),
      row<rq::AppendBatch>("dag.event.append_batch", BatchSigns, limits::kSigns),
      row<rq::GetVertex>("dag.vertex.get", LoopInMemory),
      row<rq::GetFrontier>("dag.frontier.get", RequestPool),
      row<rq::GetGenesis>("dag.genesis.get", RequestPool),
      row<rq::QueryVertices>("dag.vertex.query", RequestPool),
      row<rq::GetChildren>("dag.vertex.children", RequestPool),  // a vertex may have every other as child
      row<rq::GetMerkleRoot>("dag.merkle.root", RequestPool),
      row<rq::SessionTreeHash>("dag.session.tree_hash", RequestPool),
      row<rq::GetMerkleProof>("dag.merkle.proof", RequestPool),
      row<rq::VerifyProof>("dag.merkle.verify", Loop),
      row<rq::CheckoutSlice>("dag.slice.checkout", LoopInMemory),
      row<rq::GetSlice>("dag.slice.get", Loop),
      row<rq::ListSlices>("dag.slice.list", RequestPool),
      row<rq::ResolveSlice>("dag.slice.resolve", Loop),
      row<rq::BranchSession>("dag.branch", RequestPool),
      row<rq::DiffSessions>("dag.diff", RequestPool),
      row<rq::MergeBranches>("dag.merge", ProviderPool, limits::kSigns),
      row<rq::Federate>("dag.federate", ProviderPool, limits::kFederates),
      row<rq::PartialDehydrate>("dag.partial_dehydrate", RequestPool),
      row<rq::Dehydrate>("dag.dehydrate", ProviderPool, limits::kDehydrates),
      row<rq::GetDehydrationStatus>("dag.dehydration.status", Loop),
      row<rq::DehydrateBatch>("dag.dehydration.trigger_batch", ProviderPool, limits::kDehydrates),
      row<rq::PipelineIngest>("dag.pipeline.ingest", BatchSigns, limits::kSigns),
      row<rq::Health>("health.check", Loop),
      row<rq::Metrics>("health.metrics", Loop),
      row<rq::ListCapabilities>("capabilities.list", Loop),
  };
}();

namespace operation_table_detail {
constexpr bool may_use_provider_pool(PlaceRule rule) {
  return rule == PlaceRule::SignsWhenAsked || rule == PlaceRule::BatchSigns || rule == PlaceRule::ProviderPool;
}

constexpr bool rows_are_sound() {
  for (std::size_t i = 0; i < kOperationTable.size(); ++i) {
    const OperationRow& row = kOperationTable[i];
    if (row.operation != i) return false;
    // "dag.dehydrate" is answered by the JSON-RPC dispatcher on its own, beside the table.
    const bool known = row.method == "dag.dehydrate" ||
                       std::ranges::any_of(core::METHOD_TABLE, [&](const auto& m) { return m.full_name == row.method; });
    if (!known) return false;
    // A call that may wait on a sibling takes a share; one that never does takes none.
    if (may_use_provider_pool(row.place) != (row.shares.kinds != 0)) return false;
  }
  return true;
}
static_assert(rows_are_sound());
}  // namespace operation_table_detail

}  // namespace dravolumen::rpc
