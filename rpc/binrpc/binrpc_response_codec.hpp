#pragma once

// The response envelope and the 31 responses on the binary RPC wire.
//
//   envelope   request id varint; outcome index: 0 then the response, 1 then the framework
//              failure (kind code zigzag, detail text)
//   response   variant index (0..30), then the result: 0 and the Ok value in the layout of
//              its operation (nothing for discard_session and resolve_slice), or 1 and the
//              RpcError
//
// e.g. a successful discard_session answering request 5 is 05 00 03 00.

#include <cstddef>
#include <cstdint>
#include <expected>

#include "core/base/bytes.hpp"
#include "core/codec/compact_codec.hpp"
#include "rpc/binrpc/binrpc_codec.hpp"
#include "rpc/binrpc/binrpc_response.hpp"

namespace dravolumen::rpc {

void encode_rpc_response_body(core::CompactWriter& writer, const DravoLumenRpcResponse& response);
std::size_t rpc_response_body_compact_size(const DravoLumenRpcResponse& response);
// The client side: the variant index (31 or above: "variant index 0 <= i < 31"), the result
// marker (other than 0 or 1: "invalid value: integer `{}`, expected variant index 0 <= i < 2"),
// then the Ok value or the RpcError.
core::CompactResult<DravoLumenRpcResponse> decode_rpc_response(core::CompactReader& reader);

// The exact byte count of encode_rpc_response / encode_response_envelope.
std::size_t rpc_response_encoded_size(std::uint64_t request_id, const DravoLumenRpcResponse& response);
std::size_t response_envelope_encoded_size(const ResponseEnvelope& envelope);

// The server side: one frame payload (request id, outcome 0, the response), written after a
// size pass and one reservation.
core::Bytes encode_rpc_response(std::uint64_t request_id, const DravoLumenRpcResponse& response);
// The same payload behind its 4-byte length header, in one buffer; `payload_size` is
// rpc_response_encoded_size of the same arguments.
core::Bytes encode_rpc_response_frame(std::uint64_t request_id, const DravoLumenRpcResponse& response,
                                      std::size_t payload_size);
// Either outcome, the framework failure included.
core::Bytes encode_response_envelope(const ResponseEnvelope& envelope);

// The client side: one frame payload into an envelope. Fails with the first decode error, or
// TrailingBytes when bytes are left after the envelope.
std::expected<ResponseEnvelope, DecodeError> decode_response_envelope(core::ByteView payload);

}  // namespace dravolumen::rpc
