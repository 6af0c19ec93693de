#pragma once

// The client message envelope and the 31 request messages on the binary RPC wire.
//
//   ClientMessage  index 0 Request: remaining time (duration: seconds varint, nanoseconds
//                  u32), trace context (16 bytes, span id varint, sampling index), request id
//                  varint, request variant index (0..30), the variant's arguments in order;
//                  index 1 Cancel: trace context, request id varint
//
// The deadline crosses the wire as the time remaining: the encoder writes the deadline minus
// its current monotonic time (zero once passed), and the decoder adds what it reads to its own
// current monotonic time. A frame's payload must hold exactly one message.

#include <cstddef>
#include <expected>

#include "core/base/bytes.hpp"
#include "core/codec/compact_codec.hpp"
#include "rpc/binrpc/binrpc_codec.hpp"
#include "rpc/binrpc/binrpc_request.hpp"

namespace dravolumen::rpc {

// Time left until `deadline` seen at `now`; zero when it has passed.
core::CompactDuration remaining_until(RpcClock::time_point deadline, RpcClock::time_point now);
// `now` plus the remaining time, saturating at the clock's largest point for a remaining time
// beyond what the clock can represent.
RpcClock::time_point deadline_after(RpcClock::time_point now, core::CompactDuration remaining);

void encode_rpc_request(core::CompactWriter& writer, const DravoLumenRpcRequest& request);
std::size_t rpc_request_compact_size(const DravoLumenRpcRequest& request);
// The variant index (31 or above: "invalid value: integer `31`, expected variant index
// 0 <= i < 31"), then that variant's arguments.
core::CompactResult<DravoLumenRpcRequest> decode_rpc_request(core::CompactReader& reader);

// The exact byte count encode_client_message writes for the same `now`.
std::size_t client_message_encoded_size(const ClientMessage& message, RpcClock::time_point now);

// One frame payload (without the 4-byte length the framing adds): a size pass, one
// reservation, then the writes. `now` is the moment the remaining time is measured from.
core::Bytes encode_client_message(const ClientMessage& message, RpcClock::time_point now = RpcClock::now());

// One frame payload into a message; a Request's deadline becomes `now` plus the remaining time
// read. Fails with the first decode error met, or TrailingBytes when bytes are left after the
// message; nothing of the message survives a failure.
std::expected<ClientMessage, DecodeError> decode_client_message(core::ByteView payload,
                                                                RpcClock::time_point now = RpcClock::now());

}  // namespace dravolumen::rpc
