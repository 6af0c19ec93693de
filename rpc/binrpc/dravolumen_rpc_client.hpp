#pragma once

// The service's own binary RPC client: one blocking call per operation of DravoLumenRpc,
// over one connection (TCP or a Unix socket). Each call yields the operation's RpcResult as
// the server answered it, or the channel's own failure (RpcClientError, with its five texts).
// Thread-safe: calls from several threads share the connection (at most 1000 in flight and
// 100 waiting to be sent; beyond that a call waits).

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rpc/binrpc/binrpc_request.hpp"
#include "rpc/binrpc/binrpc_response.hpp"
#include "rpc/binrpc/rpc_client_channel.hpp"

namespace dravolumen::rpc {

inline constexpr std::chrono::seconds kDefaultCallDeadline{10};

class DravoLumenRpcClient {
 public:
  template <class T>
  using Result = std::expected<RpcResult<T>, RpcClientError>;

  // Connects within `connect_timeout` and logs INFO "connected to dravoLumen RPC at {}"; fails
  // with the OS error's text.
  static std::expected<DravoLumenRpcClient, std::string> connect(const RpcClientAddress& address,
                                                                 std::chrono::milliseconds connect_timeout);

  // The context of a call made outside any request: a deadline 10 s from now, no trace.
  static RequestContext default_context();

  // Any request; the response has the request's index. A reply of another index, or one that
  // does not decode, counts as a broken channel (Disconnected).
  std::expected<DravoLumenRpcResponse, RpcClientError> call(const RequestContext& context,
                                                            const DravoLumenRpcRequest& request);

  Result<core::SessionId> create_session(const RequestContext& context, CreateSessionRequest r);
  Result<core::SessionInfo> get_session(const RequestContext& context, core::SessionId s);
  Result<std::vector<core::SessionInfo>> list_sessions(const RequestContext& context);
  Result<void> discard_session(const RequestContext& context, core::SessionId s);
  Result<core::VertexId> append_event(const RequestContext& context, AppendEventRequest r);
  Result<std::vector<core::VertexId>> append_batch(const RequestContext& context, std::vector<AppendEventRequest> r);
  Result<core::Vertex> get_vertex(const RequestContext& context, core::SessionId s, core::VertexId v);
  Result<std::vector<core::VertexId>> get_frontier(const RequestContext& context, core::SessionId s);
  Result<std::vector<core::VertexId>> get_genesis(const RequestContext& context, core::SessionId s);
  Result<std::vector<core::Vertex>> query_vertices(const RequestContext& context, core::SessionId s, VertexQuery q);
  Result<std::vector<core::VertexId>> get_children(const RequestContext& context, core::SessionId s, core::VertexId v);
  Result<core::MerkleHash> get_merkle_root(const RequestContext& context, core::SessionId s);
  Result<core::MerkleHash> session_tree_hash(const RequestContext& context, core::SessionId s);
  Result<core::MerkleProof> get_merkle_proof(const RequestContext& context, core::SessionId s, core::VertexId v);
  Result<bool> verify_proof(const RequestContext& context, core::MerkleHash root, core::MerkleProof p);
  Result<core::SliceId> checkout_slice(const RequestContext& context, CheckoutSliceRequest r);
  Result<core::Slice> get_slice(const RequestContext& context, core::SliceId s);
  Result<std::vector<core::Slice>> list_slices(const RequestContext& context);
  Result<void> resolve_slice(const RequestContext& context, core::SliceId s, core::SessionId session);
  Result<BranchResult> branch_session(const RequestContext& context, core::SessionId s, core::VertexId v, std::optional<std::string> n, std::optional<std::string> d);
  Result<DiffResult> diff_sessions(const RequestContext& context, core::SessionId a, core::SessionId b);
  Result<core::VertexId> merge_branches(const RequestContext& context, MergeRequest r);
  Result<FederateResult> federate(const RequestContext& context, core::SessionId s, std::vector<core::Vertex> v, std::optional<std::string> g, bool verify);
  Result<PartialDehydrateResult> partial_dehydrate(const RequestContext& context, core::SessionId s, std::vector<core::VertexId> v);
  Result<core::MerkleHash> dehydrate(const RequestContext& context, core::SessionId s);
  Result<core::DehydrationStatus> get_dehydration_status(const RequestContext& context, core::SessionId s);
  Result<std::vector<BatchDehydrationEntry>> dehydrate_batch(const RequestContext& context, std::vector<core::SessionId> s);
  Result<PipelineIngestResult> pipeline_ingest(const RequestContext& context, PipelineIngestRequest r);
  Result<HealthStatus> health(const RequestContext& context);
  Result<core::ServiceMetrics> metrics(const RequestContext& context);
  Result<std::vector<core::MethodDescriptor>> list_capabilities(const RequestContext& context);

 private:
  explicit DravoLumenRpcClient(std::unique_ptr<RpcClientChannel> channel) : channel_(std::move(channel)) {}

  template <std::size_t I, class... Fields>
  Result<typename decltype(std::variant_alternative_t<I, DravoLumenRpcResponse>::result)::value_type> typed(
      const RequestContext& context, Fields&&... fields);

  std::unique_ptr<RpcClientChannel> channel_;
};

}  // namespace dravolumen::rpc
