/*
 * Turns client messages into frame payloads and back, carrying a request's deadline as time left
 * rather than as a clock value. Encoding runs the same writer twice, first against a sizer and
 * then against the real buffer, and decoding reads the fields in the same order and stops at the
 * first error. Both directions take `now` from the caller, and all functions here are stateless
 * apart from the writer or reader passed in.
 */
#include "rpc/binrpc/binrpc_request_codec.hpp"

#include <chrono>
#include <limits>

#include "core/base/overloaded.hpp"

namespace dravolumen::rpc {
namespace {

using core::CompactDuration;
using core::CompactReader;
using core::CompactResult;
using core::CompactWriter;
using core::kNanosPerSecond;

constexpr std::uint32_t kClientMessageVariantCount = 2;

// One writer for the size pass and the write, so that the two cannot disagree.
template <class W>
void put_client_message(W& w, const ClientMessage& message, RpcClock::time_point now) {
  std::visit(core::Overloaded{
                 [&](const client_message::Request& request) {
                   w.write_enum_index(0);
                   // The time left depends on `now`, and its seconds are a varint, so the size
                   // pass and the write must be given the same `now` to agree on the length.
                   w.write_duration(remaining_until(request.context.deadline, now));
                   wire::put(w, request.context.trace_context);
                   w.write_varint(request.id);
                   wire::put(w, request.message);
                 },
                 [&](const client_message::Cancel& cancel) {
                   w.write_enum_index(1);
                   wire::put(w, cancel.trace_context);
                   w.write_varint(cancel.request_id);
                 },
             },
             message);
}

CompactResult<ClientMessage> read_client_message(CompactReader& r, RpcClock::time_point now) {
  auto index = r.read_enum_index(kClientMessageVariantCount);
  if (!index) return std::unexpected(std::move(index.error()));
  // Reads must mirror the order in put_client_message, since no field carries a tag that would
  // reveal a swap.
  if (*index == 0) {
    auto remaining = r.read_duration();
    if (!remaining) return std::unexpected(std::move(remaining.error()));
    auto trace = decode_trace_context(r);
    if (!trace) return std::unexpected(std::move(trace.error()));
    auto id = r.read_varint();
    if (!id) return std::unexpected(std::move(id.error()));
    auto request = decode_rpc_request(r);
    if (!request) return std::unexpected(std::move(request.error()));
    // The deadline is rebuilt on this side's clock, so time the frame spent in transit is not
    // deducted from it.
    return client_message::Request{RequestContext{deadline_after(now, *remaining), *trace}, *id,
                                   std::move(*request)};
  }
  // The index was read against a count of two, so anything other than 0 here is 1, a Cancel.
  auto trace = decode_trace_context(r);
  if (!trace) return std::unexpected(std::move(trace.error()));
  auto id = r.read_varint();
  if (!id) return std::unexpected(std::move(id.error()));
  return client_message::Cancel{*trace, *id};
}

}  // namespace

CompactDuration remaining_until(RpcClock::time_point deadline, RpcClock::time_point now) {
  // Returning early also keeps the difference positive, which the unsigned casts below rely on.
  if (deadline <= now) return {};
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
  // For example, 1,500,000,000 ns left becomes 1 second and 500,000,000 nanoseconds.
  return CompactDuration{static_cast<std::uint64_t>(nanos) / kNanosPerSecond,
                         static_cast<std::uint32_t>(static_cast<std::uint64_t>(nanos) % kNanosPerSecond)};
}

RpcClock::time_point deadline_after(RpcClock::time_point now, CompactDuration remaining) {
  using std::chrono::nanoseconds;
  // Room left on the clock after `now`, in nanoseconds (the steady clock's unit here).
  const auto room = std::chrono::duration_cast<nanoseconds>(RpcClock::time_point::max() - now).count();
  const auto room_u = static_cast<std::uint64_t>(room < 0 ? 0 : room);
  // Comparing whole seconds first keeps the multiplication below from wrapping: once past this
  // check, the product is at most `room_u`, and adding a 32-bit nanosecond count still fits in 64
  // unsigned bits.
  if (remaining.seconds > room_u / kNanosPerSecond) return RpcClock::time_point::max();
  const std::uint64_t total = remaining.seconds * kNanosPerSecond + remaining.nanoseconds;
  // Catches the last partial second: with 10.2 s of room, 10 s and 500,000,000 ns passes the
  // seconds check but is still too long. Past this point the total also fits the signed cast.
  if (total > room_u) return RpcClock::time_point::max();
  return now + std::chrono::duration_cast<RpcClock::duration>(nanoseconds(static_cast<std::int64_t>(total)));
}

void encode_rpc_request(CompactWriter& writer, const DravoLumenRpcRequest& request) {
  wire::put(writer, request);
}

std::size_t rpc_request_compact_size(const DravoLumenRpcRequest& request) { return wire::size_of(request); }

CompactResult<DravoLumenRpcRequest> decode_rpc_request(CompactReader& reader) {
  return wire::get<DravoLumenRpcRequest>(reader);
}

std::size_t client_message_encoded_size(const ClientMessage& message, RpcClock::time_point now) {
  WireSizer sizer;
  put_client_message(sizer, message, now);
  return sizer.size();
}

core::Bytes encode_client_message(const ClientMessage& message, RpcClock::time_point now) {
  core::Bytes out;
  out.reserve(client_message_encoded_size(message, now));
  CompactWriter writer{out};
  put_client_message(writer, message, now);
  return out;
}

std::expected<ClientMessage, DecodeError> decode_client_message(core::ByteView payload,
                                                                RpcClock::time_point now) {
  CompactReader reader{payload};
  auto message = read_client_message(reader, now);
  if (!message) return std::unexpected(DecodeError::from(std::move(message.error())));
  // Runs only after a complete message was read, so a decode error takes precedence over leftover
  // bytes.
  if (auto done = finish_message(reader); !done) return std::unexpected(std::move(done.error()));
  return std::move(*message);
}

}  // namespace dravolumen::rpc
