#include "rpc/binrpc/dravolumen_rpc_client.hpp"

#include <utility>

#include "core/base/log.hpp"
#include "core/base/log_targets.hpp"
#include "core/codec/compact_codec.hpp"
#include "rpc/binrpc/binrpc_request_codec.hpp"
#include "rpc/binrpc/binrpc_response_codec.hpp"

namespace dravolumen::rpc {

// No options are passed, so the channel takes the default limits and starts a loop of its own,
// which is finished when this client's channel is destroyed. The log line is written only after
// the connect succeeded; a failure is returned as text and not logged here.
std::expected<DravoLumenRpcClient, std::string> DravoLumenRpcClient::connect(const RpcClientAddress& address,
                                                                             std::chrono::milliseconds connect_timeout) {
  auto channel = RpcClientChannel::connect(address, connect_timeout);
  if (!channel) return std::unexpected(std::move(channel.error()));
  core::log::kRpcClient.info(fmt::format("connected to dravoLumen RPC at {}", rpc_client_address_text(address)));
  return DravoLumenRpcClient(std::move(*channel));
}

// The deadline is a fixed point in time, set when the context is made rather than when a call
// starts. A context made at second 0 and used at second 7 leaves that call 3 seconds, so make a
// fresh one for each call.
RequestContext DravoLumenRpcClient::default_context() { return RequestContext{RpcClock::now() + kDefaultCallDeadline, {}}; }

std::expected<DravoLumenRpcResponse, RpcClientError> DravoLumenRpcClient::call(const RequestContext& context,
                                                                              const DravoLumenRpcRequest& request) {
  core::Bytes message;
  // Only capacity is set aside: the message stays empty and the writer appends from its start.
  message.reserve(rpc_request_compact_size(request));
  core::CompactWriter writer{message};
  encode_rpc_request(writer, request);
  const TraceContext& trace = context.trace_context;
  // The channel knows none of the service's types, so the sampling decision crosses as a plain
  // integer. Time spent waiting for room in the channel counts against the same deadline as the
  // reply.
  auto reply = channel_->call(context.deadline,
                              RpcCallTrace{trace.trace_id, trace.span_id, static_cast<std::uint32_t>(trace.sampling_decision)},
                              message);
  if (!reply) return std::unexpected(reply.error());
  core::CompactReader reader{*reply};
  auto response = decode_rpc_response(reader);
  // Three checks in order: the bytes decode, none are left over, and the answer is of the
  // request's kind. A reply with index 3 to a get_session request (index 1) is refused here even
  // though it decodes. The wrappers rely on the last check when they pick alternative I.
  if (!response || reader.remaining() != 0 || response->index() != request.index()) {
    return std::unexpected(RpcClientError::Disconnected);
  }
  return std::move(*response);
}

// The return type is read off the result member of response alternative I, so a wrapper whose
// declared type does not fit its index fails to compile. The template is private and defined here,
// so its users must stay in this source file.
template <std::size_t I, class... Fields>
DravoLumenRpcClient::Result<typename decltype(std::variant_alternative_t<I, DravoLumenRpcResponse>::result)::value_type>
DravoLumenRpcClient::typed(const RequestContext& context, Fields&&... fields) {
  using Request = std::variant_alternative_t<I, DravoLumenRpcRequest>;
  // Fields fill the request struct by position through brace initialization, so wrappers must pass
  // them in the struct's declaration order.
  auto response = call(context, DravoLumenRpcRequest(std::in_place_index<I>, Request{std::forward<Fields>(fields)...}));
  if (!response) return std::unexpected(response.error());
  // std::get cannot throw: call returned a value only if its index equals the request's, which is
  // I. An error answered by the server travels inside this value, so callers must check both
  // layers.
  return std::move(std::get<I>(*response).result);
}

// The numbers from here down are positions in both variants. Inserting an alternative in the
// middle shifts every later one, and wrappers whose types happen to match would still compile.
DravoLumenRpcClient::Result<core::SessionId> DravoLumenRpcClient::create_session(const RequestContext& c, CreateSessionRequest r) {
  return typed<0>(c, std::move(r));
}

DravoLumenRpcClient::Result<core::SessionInfo> DravoLumenRpcClient::get_session(const RequestContext& c, core::SessionId s) {
  return typed<1>(c, s);
}

// With no fields to pass, the request is an empty brace initialization; its index alone tells the
// server what is asked.
DravoLumenRpcClient::Result<std::vector<core::SessionInfo>> DravoLumenRpcClient::list_sessions(const RequestContext& c) {
  return typed<2>(c);
}

DravoLumenRpcClient::Result<void> DravoLumenRpcClient::discard_session(const RequestContext& c, core::SessionId s) {
  return typed<3>(c, s);
}

DravoLumenRpcClient::Result<core::VertexId> DravoLumenRpcClient::append_event(const RequestContext& c, AppendEventRequest r) {
  return typed<4>(c, std::move(r));
}

// The whole batch is one request and one frame, so it must fit the channel's frame limit;
// otherwise the call ends with BufferFailed and nothing is sent.
DravoLumenRpcClient::Result<std::vector<core::VertexId>> DravoLumenRpcClient::append_batch(const RequestContext& c, std::vector<AppendEventRequest> r) {
  return typed<5>(c, std::move(r));
}

DravoLumenRpcClient::Result<core::Vertex> DravoLumenRpcClient::get_vertex(const RequestContext& c, core::SessionId s, core::VertexId v) {
  return typed<6>(c, s, v);
}

DravoLumenRpcClient::Result<std::vector<core::VertexId>> DravoLumenRpcClient::get_frontier(const RequestContext& c, core::SessionId s) {
  return typed<7>(c, s);
}

DravoLumenRpcClient::Result<std::vector<core::VertexId>> DravoLumenRpcClient::get_genesis(const RequestContext& c, core::SessionId s) {
  return typed<8>(c, s);
}

DravoLumenRpcClient::Result<std::vector<core::Vertex>> DravoLumenRpcClient::query_vertices(const RequestContext& c, core::SessionId s, VertexQuery q) {
  return typed<9>(c, s, std::move(q));
}

DravoLumenRpcClient::Result<std::vector<core::VertexId>> DravoLumenRpcClient::get_children(const RequestContext& c, core::SessionId s, core::VertexId v) {
  return typed<10>(c, s, v);
}

DravoLumenRpcClient::Result<core::MerkleHash> DravoLumenRpcClient::get_merkle_root(const RequestContext& c, core::SessionId s) {
  return typed<11>(c, s);
}

DravoLumenRpcClient::Result<core::MerkleHash> DravoLumenRpcClient::session_tree_hash(const RequestContext& c, core::SessionId s) {
  return typed<12>(c, s);
}

DravoLumenRpcClient::Result<core::MerkleProof> DravoLumenRpcClient::get_merkle_proof(const RequestContext& c, core::SessionId s, core::VertexId v) {
  return typed<13>(c, s, v);
}

// A false answer is a successful call: it must not be confused with an error in either layer.
DravoLumenRpcClient::Result<bool> DravoLumenRpcClient::verify_proof(const RequestContext& c, core::MerkleHash root, core::MerkleProof p) {
  return typed<14>(c, root, std::move(p));
}

DravoLumenRpcClient::Result<core::SliceId> DravoLumenRpcClient::checkout_slice(const RequestContext& c, CheckoutSliceRequest r) {
  return typed<15>(c, std::move(r));
}

DravoLumenRpcClient::Result<core::Slice> DravoLumenRpcClient::get_slice(const RequestContext& c, core::SliceId s) {
  return typed<16>(c, s);
}

DravoLumenRpcClient::Result<std::vector<core::Slice>> DravoLumenRpcClient::list_slices(const RequestContext& c) {
  return typed<17>(c);
}

DravoLumenRpcClient::Result<void> DravoLumenRpcClient::resolve_slice(const RequestContext& c, core::SliceId s, core::SessionId session) {
  return typed<18>(c, s, session);
}

DravoLumenRpcClient::Result<BranchResult> DravoLumenRpcClient::branch_session(const RequestContext& c, core::SessionId s, core::VertexId v, std::optional<std::string> n, std::optional<std::string> d) {
  return typed<19>(c, s, v, std::move(n), std::move(d));
}

// Both ids have one type, so the compiler cannot notice a swap; a goes first on the wire.
DravoLumenRpcClient::Result<DiffResult> DravoLumenRpcClient::diff_sessions(const RequestContext& c, core::SessionId a, core::SessionId b) {
  return typed<20>(c, a, b);
}

DravoLumenRpcClient::Result<core::VertexId> DravoLumenRpcClient::merge_branches(const RequestContext& c, MergeRequest r) {
  return typed<21>(c, std::move(r));
}

DravoLumenRpcClient::Result<FederateResult> DravoLumenRpcClient::federate(const RequestContext& c, core::SessionId s, std::vector<core::Vertex> v, std::optional<std::string> g, bool verify) {
  return typed<22>(c, s, std::move(v), std::move(g), verify);
}

DravoLumenRpcClient::Result<PartialDehydrateResult> DravoLumenRpcClient::partial_dehydrate(const RequestContext& c, core::SessionId s, std::vector<core::VertexId> v) {
  return typed<23>(c, s, std::move(v));
}

DravoLumenRpcClient::Result<core::MerkleHash> DravoLumenRpcClient::dehydrate(const RequestContext& c, core::SessionId s) {
  return typed<24>(c, s);
}

DravoLumenRpcClient::Result<core::DehydrationStatus> DravoLumenRpcClient::get_dehydration_status(const RequestContext& c, core::SessionId s) {
  return typed<25>(c, s);
}

DravoLumenRpcClient::Result<std::vector<BatchDehydrationEntry>> DravoLumenRpcClient::dehydrate_batch(const RequestContext& c, std::vector<core::SessionId> s) {
  return typed<26>(c, std::move(s));
}

DravoLumenRpcClient::Result<PipelineIngestResult> DravoLumenRpcClient::pipeline_ingest(const RequestContext& c, PipelineIngestRequest r) {
  return typed<27>(c, std::move(r));
}

DravoLumenRpcClient::Result<HealthStatus> DravoLumenRpcClient::health(const RequestContext& c) {
  return typed<28>(c);
}

DravoLumenRpcClient::Result<core::ServiceMetrics> DravoLumenRpcClient::metrics(const RequestContext& c) {
  return typed<29>(c);
}

// The highest index in use is 30, so both variants need at least 31 alternatives.
DravoLumenRpcClient::Result<std::vector<core::MethodDescriptor>> DravoLumenRpcClient::list_capabilities(const RequestContext& c) {
  return typed<30>(c);
}

}  // namespace dravolumen::rpc
