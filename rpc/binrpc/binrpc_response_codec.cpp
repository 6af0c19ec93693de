/*
 * Writes and reads the envelope that returns a response, or a framework failure, under its request
 * id. Encoders measure with a sizer and then write through the same template, except the frame
 * encoder, which takes the size from its caller. Decoding reads id, outcome index and body in
 * order, then requires the payload to be used up.
 */
#include "rpc/binrpc/binrpc_response_codec.hpp"

#include "core/base/overloaded.hpp"

namespace dravolumen::rpc {
namespace {

using core::CompactReader;
using core::CompactResult;
using core::CompactWriter;

constexpr std::uint32_t kOutcomeVariantCount = 2;
// Upper bound for known codes; it must follow the highest enumerator if kinds are added, or the
// new ones would decode as Other.
constexpr auto kLastFailureKind = static_cast<std::int64_t>(FrameworkFailureKind::UnexpectedEof);

// One writer for the size pass and the write, so that the two cannot disagree.
template <class W>
void put_envelope(W& w, std::uint64_t request_id, const ResponseOutcome& outcome) {
  w.write_varint(request_id);
  // The variant's own index goes on the wire, so the order of alternatives in ResponseOutcome is
  // part of the format.
  w.write_enum_index(static_cast<std::uint32_t>(outcome.index()));
  std::visit(core::Overloaded{
                 [&](const DravoLumenRpcResponse& response) { wire::put(w, response); },
                 [&](const FrameworkFailure& failure) {
                   w.write_zigzag(static_cast<std::int64_t>(failure.kind));
                   w.write_text(failure.detail);
                 },
             },
             outcome);
}

// Gives the same bytes as put_envelope for a response outcome, but works from a reference, so the
// response need not be copied into a ResponseOutcome first.
template <class W>
void put_response_only(W& w, std::uint64_t request_id, const DravoLumenRpcResponse& response) {
  w.write_varint(request_id);
  w.write_enum_index(0);
  wire::put(w, response);
}

CompactResult<ResponseEnvelope> read_envelope(CompactReader& r) {
  auto id = r.read_varint();
  if (!id) return std::unexpected(std::move(id.error()));
  auto index = r.read_enum_index(kOutcomeVariantCount);
  if (!index) return std::unexpected(std::move(index.error()));
  if (*index == 0) {
    auto response = decode_rpc_response(r);
    if (!response) return std::unexpected(std::move(response.error()));
    return ResponseEnvelope{*id, std::move(*response)};
  }
  auto code = r.read_zigzag();
  if (!code) return std::unexpected(std::move(code.error()));
  auto detail = r.read_text();
  if (!detail) return std::unexpected(std::move(detail.error()));
  // The range check comes before the cast, so codes such as -1 or 18 become Other while 17 stays
  // UnexpectedEof. The original number is lost: encoding the result again writes 16.
  const auto kind = *code >= 0 && *code <= kLastFailureKind ? static_cast<FrameworkFailureKind>(*code)
                                                            : FrameworkFailureKind::Other;
  return ResponseEnvelope{*id, FrameworkFailure{kind, std::move(*detail)}};
}

}  // namespace

void encode_rpc_response_body(CompactWriter& writer, const DravoLumenRpcResponse& response) {
  wire::put(writer, response);
}

std::size_t rpc_response_body_compact_size(const DravoLumenRpcResponse& response) {
  return wire::size_of(response);
}

CompactResult<DravoLumenRpcResponse> decode_rpc_response(CompactReader& reader) {
  return wire::get<DravoLumenRpcResponse>(reader);
}

std::size_t rpc_response_encoded_size(std::uint64_t request_id, const DravoLumenRpcResponse& response) {
  WireSizer sizer;
  put_response_only(sizer, request_id, response);
  return sizer.size();
}

std::size_t response_envelope_encoded_size(const ResponseEnvelope& envelope) {
  WireSizer sizer;
  put_envelope(sizer, envelope.request_id, envelope.outcome);
  return sizer.size();
}

core::Bytes encode_rpc_response(std::uint64_t request_id, const DravoLumenRpcResponse& response) {
  core::Bytes out;
  out.reserve(rpc_response_encoded_size(request_id, response));
  CompactWriter writer{out};
  put_response_only(writer, request_id, response);
  return out;
}

// Requires the exact payload size, because the header is written before the body and is not
// corrected afterwards. The size must also fit in 32 bits, as the cast keeps only the low ones.
core::Bytes encode_rpc_response_frame(std::uint64_t request_id, const DravoLumenRpcResponse& response,
                                      std::size_t payload_size) {
  core::Bytes out;
  out.reserve(4 + payload_size);
  const auto length = static_cast<std::uint32_t>(payload_size);
  // Most significant byte first: the four-byte payload 05 00 03 00 gets the header 00 00 00 04,
  // eight bytes in all.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
  CompactWriter writer{out};
  put_response_only(writer, request_id, response);
  return out;
}

core::Bytes encode_response_envelope(const ResponseEnvelope& envelope) {
  core::Bytes out;
  out.reserve(response_envelope_encoded_size(envelope));
  CompactWriter writer{out};
  put_envelope(writer, envelope.request_id, envelope.outcome);
  return out;
}

std::expected<ResponseEnvelope, DecodeError> decode_response_envelope(core::ByteView payload) {
  CompactReader reader{payload};
  auto envelope = read_envelope(reader);
  if (!envelope) return std::unexpected(DecodeError::from(std::move(envelope.error())));
  // A well-formed envelope followed by extra bytes is still refused, and the decoded value is
  // dropped.
  if (auto done = finish_message(reader); !done) return std::unexpected(std::move(done.error()));
  return std::move(*envelope);
}

}  // namespace dravolumen::rpc
