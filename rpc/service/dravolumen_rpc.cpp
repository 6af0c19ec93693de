/*
 * Routes a request variant to the DravoLumenRpc member of the same name and wraps the result in
 * the matching response. execute records the request's index, call visits the variant and passes
 * its fields on, and if the member throws, error_response uses that index to build a failed
 * response of the right alternative. Errors a member returns, rather than throws, travel inside
 * the wrapped result untouched. Nothing is kept between calls.
 */
#include "rpc/service/dravolumen_rpc.hpp"

#include <exception>
#include <utility>

#include "core/base/overloaded.hpp"

namespace dravolumen::rpc {

namespace {

// One call per request variant; the response variant of the same index wraps its result.
DravoLumenRpcResponse call(DravoLumenRpc& rpc, const RequestContext& c, DravoLumenRpcRequest&& request) {
  namespace rq = request;
  namespace rs = response;
  // std::visit needs one return type from all handlers, so each lambda spells out
  // DravoLumenRpcResponse instead of its own wrapper type. No lambda takes a generic argument, so
  // a request alternative without a handler does not compile.
  return std::visit(
      core::Overloaded{
          [&](rq::CreateSession& r) -> DravoLumenRpcResponse {
            // The named request is an lvalue inside visit, so each field has to be moved
            // explicitly. That is allowed because execute owns the request and does not read its
            // fields afterwards.
            return rs::CreateSession{rpc.create_session(c, std::move(r.request))};
          },
          [&](rq::GetSession& r) -> DravoLumenRpcResponse { return rs::GetSession{rpc.get_session(c, r.session_id)}; },
          [&](rq::ListSessions&) -> DravoLumenRpcResponse { return rs::ListSessions{rpc.list_sessions(c)}; },
          [&](rq::DiscardSession& r) -> DravoLumenRpcResponse {
            return rs::DiscardSession{rpc.discard_session(c, r.session_id)};
          },
          [&](rq::AppendEvent& r) -> DravoLumenRpcResponse {
            return rs::AppendEvent{rpc.append_event(c, std::move(r.request))};
          },
          [&](rq::AppendBatch& r) -> DravoLumenRpcResponse {
            return rs::AppendBatch{rpc.append_batch(c, std::move(r.requests))};
          },
          [&](rq::GetVertex& r) -> DravoLumenRpcResponse {
            return rs::GetVertex{rpc.get_vertex(c, r.session_id, r.vertex_id)};
          },
          [&](rq::GetFrontier& r) -> DravoLumenRpcResponse { return rs::GetFrontier{rpc.get_frontier(c, r.session_id)}; },
          [&](rq::GetGenesis& r) -> DravoLumenRpcResponse { return rs::GetGenesis{rpc.get_genesis(c, r.session_id)}; },
          [&](rq::QueryVertices& r) -> DravoLumenRpcResponse {
            return rs::QueryVertices{rpc.query_vertices(c, r.session_id, std::move(r.query))};
          },
          [&](rq::GetChildren& r) -> DravoLumenRpcResponse {
            return rs::GetChildren{rpc.get_children(c, r.session_id, r.vertex_id)};
          },
          [&](rq::GetMerkleRoot& r) -> DravoLumenRpcResponse {
            return rs::GetMerkleRoot{rpc.get_merkle_root(c, r.session_id)};
          },
          [&](rq::SessionTreeHash& r) -> DravoLumenRpcResponse {
            return rs::SessionTreeHash{rpc.session_tree_hash(c, r.session_id)};
          },
          [&](rq::GetMerkleProof& r) -> DravoLumenRpcResponse {
            return rs::GetMerkleProof{rpc.get_merkle_proof(c, r.session_id, r.vertex_id)};
          },
          [&](rq::VerifyProof& r) -> DravoLumenRpcResponse {
            // The root is passed as an lvalue and the proof is moved, since a proof may carry a
            // whole path.
            return rs::VerifyProof{rpc.verify_proof(c, r.root, std::move(r.proof))};
          },
          [&](rq::CheckoutSlice& r) -> DravoLumenRpcResponse {
            return rs::CheckoutSlice{rpc.checkout_slice(c, std::move(r.request))};
          },
          [&](rq::GetSlice& r) -> DravoLumenRpcResponse { return rs::GetSlice{rpc.get_slice(c, r.slice_id)}; },
          [&](rq::ListSlices&) -> DravoLumenRpcResponse { return rs::ListSlices{rpc.list_slices(c)}; },
          [&](rq::ResolveSlice& r) -> DravoLumenRpcResponse {
            return rs::ResolveSlice{rpc.resolve_slice(c, r.slice_id, r.session_id)};
          },
          [&](rq::BranchSession& r) -> DravoLumenRpcResponse {
            return rs::BranchSession{
                rpc.branch_session(c, r.session_id, r.vertex_id, std::move(r.name), std::move(r.description))};
          },
          [&](rq::DiffSessions& r) -> DravoLumenRpcResponse {
            // Both ids have the same type, so swapping them would still compile but would reverse
            // base and other in the diff.
            return rs::DiffSessions{rpc.diff_sessions(c, r.base_session_id, r.other_session_id)};
          },
          [&](rq::MergeBranches& r) -> DravoLumenRpcResponse {
            return rs::MergeBranches{rpc.merge_branches(c, std::move(r.request))};
          },
          [&](rq::Federate& r) -> DravoLumenRpcResponse {
            return rs::Federate{rpc.federate(c, r.session_id, std::move(r.vertices), std::move(r.source_gate),
                                             r.verify_signatures)};
          },
          [&](rq::PartialDehydrate& r) -> DravoLumenRpcResponse {
            return rs::PartialDehydrate{rpc.partial_dehydrate(c, r.session_id, std::move(r.vertex_ids))};
          },
          [&](rq::Dehydrate& r) -> DravoLumenRpcResponse { return rs::Dehydrate{rpc.dehydrate(c, r.session_id)}; },
          [&](rq::GetDehydrationStatus& r) -> DravoLumenRpcResponse {
            return rs::GetDehydrationStatus{rpc.get_dehydration_status(c, r.session_id)};
          },
          [&](rq::DehydrateBatch& r) -> DravoLumenRpcResponse {
            return rs::DehydrateBatch{rpc.dehydrate_batch(c, std::move(r.session_ids))};
          },
          [&](rq::PipelineIngest& r) -> DravoLumenRpcResponse {
            return rs::PipelineIngest{rpc.pipeline_ingest(c, std::move(r.request))};
          },
          [&](rq::Health&) -> DravoLumenRpcResponse { return rs::Health{rpc.health(c)}; },
          [&](rq::Metrics&) -> DravoLumenRpcResponse { return rs::Metrics{rpc.metrics(c)}; },
          [&](rq::ListCapabilities&) -> DravoLumenRpcResponse {
            return rs::ListCapabilities{rpc.list_capabilities(c)};
          },
      },
      request);
}

// The response variant at `index` holding `error`, for a call that threw.
template <std::size_t... I>
DravoLumenRpcResponse error_response(std::size_t index, RpcError error, std::index_sequence<I...>) {
  DravoLumenRpcResponse response;
  ((index == I ? (response = std::variant_alternative_t<I, DravoLumenRpcResponse>{std::unexpected(error)}, 0) : 0),
   ...);
  return response;
}

}  // namespace

DravoLumenRpcResponse execute(DravoLumenRpc& rpc, const RequestContext& context, DravoLumenRpcRequest request) {
  // Declared outside the try block so that both handlers below can still name the response
  // alternative.
  const std::size_t index = request.index();
  try {
    // The move is only a cast here, because call takes an rvalue reference; the handlers do the
    // actual moving, field by field.
    return call(rpc, context, std::move(request));
  } catch (const std::exception& e) {
    // The sequence runs from 0 to kRpcOperationCount - 1 and has to cover the response variant
    // exactly. A larger count would not compile, and a smaller one would leave the last operations
    // without their error.
    return error_response(index, RpcError{RpcErrorKind::Internal, e.what()},
                          std::make_index_sequence<kRpcOperationCount>{});
  } catch (...) {
    // Catches thrown values not derived from std::exception, which have no what() to quote, hence
    // the fixed text.
    return error_response(index, RpcError{RpcErrorKind::Internal, "unknown exception"},
                          std::make_index_sequence<kRpcOperationCount>{});
  }
}

}  // namespace dravolumen::rpc
