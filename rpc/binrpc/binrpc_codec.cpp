/*
 * Encodes and decodes the pieces that binary RPC messages are built from: errors, trace contexts
 * and service data records. Each reader takes its fields in wire order from a shared cursor and
 * stops at the first failure, returning that error instead of a partly filled value. The readers
 * leave the cursor just past their value so they can be nested, and the check for leftover bytes
 * is a separate step for the end of a whole message.
 */
#include "rpc/binrpc/binrpc_codec.hpp"

namespace dravolumen::rpc {

DecodeError DecodeError::from(core::CompactError error) {
  return DecodeError{error.kind, std::move(error.message)};
}

DecodeError DecodeError::trailing_bytes() {
  return DecodeError{DecodeErrorKind::TrailingBytes, "Slice had bytes remaining after deserialization"};
}

// Call it once, after the outermost value; inside a nested reader it would reject the fields that
// follow.
std::expected<void, DecodeError> finish_message(const core::CompactReader& reader) {
  if (reader.remaining() != 0) return std::unexpected(DecodeError::trailing_bytes());
  return {};
}

// The detail is written just for kinds that have one, so text set on another kind is lost. The
// size function and the decoder use the same test, and all three must change together.
void encode_rpc_error(core::CompactWriter& writer, const RpcError& error) {
  writer.write_enum_index(static_cast<std::uint32_t>(error.kind));
  if (RpcError::has_detail(error.kind)) writer.write_text(error.detail);
}

std::size_t rpc_error_compact_size(const RpcError& error) {
  std::size_t size = 1;  // every kind's index is below 251
  if (RpcError::has_detail(error.kind)) {
    // The text costs its length prefix plus its bytes: a 5-byte detail gives 1 + 1 + 5 = 7. The
    // sum has to match what the encoder writes.
    size += core::compact_varint_size(error.detail.size()) + error.detail.size();
  }
  return size;
}

core::CompactResult<RpcError> decode_rpc_error(core::CompactReader& reader) {
  // The bound is checked before the cast, so an index outside the known kinds fails here and does
  // not become an invalid enum value.
  auto index = reader.read_enum_index(kRpcErrorKindCount);
  if (!index) return std::unexpected(std::move(index.error()));
  RpcError error{static_cast<RpcErrorKind>(*index), {}};
  if (RpcError::has_detail(error.kind)) {
    auto detail = reader.read_text();
    if (!detail) return std::unexpected(std::move(detail.error()));
    error.detail = std::move(*detail);
  }
  return error;
}

void encode_trace_context(core::CompactWriter& writer, const TraceContext& trace) {
  // The id goes out raw with no length prefix, as its size is fixed; the decoder takes exactly
  // that many bytes.
  writer.write_raw(trace.trace_id);
  writer.write_varint(trace.span_id);
  writer.write_enum_index(static_cast<std::uint32_t>(trace.sampling_decision));
}

core::CompactResult<TraceContext> decode_trace_context(core::CompactReader& reader) {
  TraceContext trace;
  auto id = reader.take(trace.trace_id.size());
  if (!id) return std::unexpected(std::move(id.error()));
  std::copy(id->begin(), id->end(), trace.trace_id.begin());
  auto span = reader.read_varint();
  if (!span) return std::unexpected(std::move(span.error()));
  trace.span_id = *span;
  // Accepts 0 and 1, so a further sampling decision would need this bound raised as well.
  auto sampling = reader.read_enum_index(2);
  if (!sampling) return std::unexpected(std::move(sampling.error()));
  trace.sampling_decision = static_cast<SamplingDecision>(*sampling);
  return trace;
}

namespace wire {

core::CompactResult<core::ServiceMetrics> get_service_metrics(core::CompactReader& r) {
  core::ServiceMetrics metrics;
  // The list order is the wire order. The counters share one type, so reordering them would swap
  // values without a decode error: varints 3 then 2 mean 3 sessions created and 2 resolved.
  for (std::uint64_t* counter : {&metrics.sessions_created, &metrics.sessions_resolved,
                                 &metrics.vertices_appended, &metrics.queries_executed,
                                 &metrics.slices_checked_out, &metrics.dehydrations_completed}) {
    auto value = r.read_varint();
    if (!value) return pass_on(value);
    *counter = *value;
  }
  return metrics;
}

core::CompactResult<core::MethodCostEntry> get_method_cost_entry(core::CompactReader& r) {
  core::MethodCostEntry entry;
  // Name and cost are both texts side by side, so reading them in the wrong order would go
  // unnoticed.
  auto name = r.read_text();
  if (!name) return pass_on(name);
  entry.name = std::move(*name);
  auto cost = r.read_text();
  if (!cost) return pass_on(cost);
  entry.cost = std::move(*cost);
  auto deps = get<std::vector<std::string>>(r);
  if (!deps) return pass_on(deps);
  entry.deps = std::move(*deps);
  return entry;
}

core::CompactResult<core::MethodDescriptor> get_method_descriptor(core::CompactReader& r) {
  core::MethodDescriptor descriptor;
  auto domain = r.read_text();
  if (!domain) return pass_on(domain);
  descriptor.domain = std::move(*domain);
  auto methods = get<std::vector<core::MethodCostEntry>>(r);
  if (!methods) return pass_on(methods);
  descriptor.methods = std::move(*methods);
  // The version follows the variable-length method list, so it can be reached just by decoding
  // every entry first.
  auto version = r.read_text();
  if (!version) return pass_on(version);
  descriptor.version = std::move(*version);
  return descriptor;
}

}  // namespace wire
}  // namespace dravolumen::rpc
