#pragma once

// The 31 operations of the service as one abstract interface: the facade implements it over
// the engine, the binary RPC and JSON-RPC servers call it, tests script it. Members are in
// operation index order (the index of their request and response variants), named as in
// kRpcMethodNames, and take the request context first, then the request's fields in wire order.
// Every member is synchronous, thread-safe and may block (the engine and the provider clients
// do), so servers call them off their I/O threads.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rpc/binrpc/binrpc_request.hpp"
#include "rpc/binrpc/binrpc_response.hpp"
#include "rpc/net/call_pools.hpp"

namespace dravolumen::rpc {

class DravoLumenRpc {
 public:
  virtual ~DravoLumenRpc() = default;

  // Where the operation of index `operation` (its request variant's index) runs for this
  // implementation (rpc/net/call_pools.hpp): on the connection's loop only when it never waits
  // and is bounded in time and in the size of its answer. It may change from call to call (an
  // append once a signer can be asked). ProviderPool by default: an implementation that says
  // nothing is taken to wait on a sibling.
  virtual CallPlace placement(std::size_t operation) const {
    (void)operation;
    return CallPlace::ProviderPool;
  }

  // 0–3: sessions
  virtual RpcResult<core::SessionId> create_session(const RequestContext& context, CreateSessionRequest request) = 0;
  virtual RpcResult<core::SessionInfo> get_session(const RequestContext& context, core::SessionId session_id) = 0;
  virtual RpcResult<std::vector<core::SessionInfo>> list_sessions(const RequestContext& context) = 0;
  virtual RpcResult<void> discard_session(const RequestContext& context, core::SessionId session_id) = 0;

  // 4–14: events, vertices, queries, Merkle
  virtual RpcResult<core::VertexId> append_event(const RequestContext& context, AppendEventRequest request) = 0;
  virtual RpcResult<std::vector<core::VertexId>> append_batch(const RequestContext& context,
                                                             std::vector<AppendEventRequest> requests) = 0;
  virtual RpcResult<core::Vertex> get_vertex(const RequestContext& context, core::SessionId session_id,
                                             core::VertexId vertex_id) = 0;
  virtual RpcResult<std::vector<core::VertexId>> get_frontier(const RequestContext& context,
                                                             core::SessionId session_id) = 0;
  virtual RpcResult<std::vector<core::VertexId>> get_genesis(const RequestContext& context,
                                                            core::SessionId session_id) = 0;
  virtual RpcResult<std::vector<core::Vertex>> query_vertices(const RequestContext& context,
                                                             core::SessionId session_id, VertexQuery query) = 0;
  virtual RpcResult<std::vector<core::VertexId>> get_children(const RequestContext& context,
                                                             core::SessionId session_id,
                                                             core::VertexId vertex_id) = 0;
  virtual RpcResult<core::MerkleHash> get_merkle_root(const RequestContext& context, core::SessionId session_id) = 0;
  virtual RpcResult<core::MerkleHash> session_tree_hash(const RequestContext& context,
                                                        core::SessionId session_id) = 0;
  virtual RpcResult<core::MerkleProof> get_merkle_proof(const RequestContext& context, core::SessionId session_id,
                                                        core::VertexId vertex_id) = 0;
  virtual RpcResult<bool> verify_proof(const RequestContext& context, core::MerkleHash root,
                                       core::MerkleProof proof) = 0;

  // 15–18: slices
  virtual RpcResult<core::SliceId> checkout_slice(const RequestContext& context, CheckoutSliceRequest request) = 0;
  virtual RpcResult<core::Slice> get_slice(const RequestContext& context, core::SliceId slice_id) = 0;
  virtual RpcResult<std::vector<core::Slice>> list_slices(const RequestContext& context) = 0;
  virtual RpcResult<void> resolve_slice(const RequestContext& context, core::SliceId slice_id,
                                        core::SessionId session_id) = 0;

  // 19–22: branches, merges, federation
  virtual RpcResult<BranchResult> branch_session(const RequestContext& context, core::SessionId session_id,
                                                 core::VertexId vertex_id, std::optional<std::string> name,
                                                 std::optional<std::string> description) = 0;
  virtual RpcResult<DiffResult> diff_sessions(const RequestContext& context, core::SessionId base_session_id,
                                              core::SessionId other_session_id) = 0;
  virtual RpcResult<core::VertexId> merge_branches(const RequestContext& context, MergeRequest request) = 0;
  virtual RpcResult<FederateResult> federate(const RequestContext& context, core::SessionId session_id,
                                             std::vector<core::Vertex> vertices,
                                             std::optional<std::string> source_gate, bool verify_signatures) = 0;

  // 23–27: dehydration and pipeline ingest
  virtual RpcResult<PartialDehydrateResult> partial_dehydrate(const RequestContext& context,
                                                              core::SessionId session_id,
                                                              std::vector<core::VertexId> vertex_ids) = 0;
  virtual RpcResult<core::MerkleHash> dehydrate(const RequestContext& context, core::SessionId session_id) = 0;
  virtual RpcResult<core::DehydrationStatus> get_dehydration_status(const RequestContext& context,
                                                                    core::SessionId session_id) = 0;
  virtual RpcResult<std::vector<BatchDehydrationEntry>> dehydrate_batch(const RequestContext& context,
                                                                        std::vector<core::SessionId> session_ids) = 0;
  virtual RpcResult<PipelineIngestResult> pipeline_ingest(const RequestContext& context,
                                                          PipelineIngestRequest request) = 0;

  // 28–30: health, metrics, capabilities
  virtual RpcResult<HealthStatus> health(const RequestContext& context) = 0;
  virtual RpcResult<core::ServiceMetrics> metrics(const RequestContext& context) = 0;
  virtual RpcResult<std::vector<core::MethodDescriptor>> list_capabilities(const RequestContext& context) = 0;
};

// Runs one request on `rpc` and returns the response variant of the same index. An exception
// escaping the operation is answered as RpcError Internal with its text, so no request takes
// a server down.
DravoLumenRpcResponse execute(DravoLumenRpc& rpc, const RequestContext& context, DravoLumenRpcRequest request);

}  // namespace dravolumen::rpc
