/*
 * Translates between calls and their compact message bytes, and runs one call over a channel. The
 * client encodes a request, waits for the channel's reply and decodes it; the other two codec
 * functions serve the provider's side. Encoder and decoder must agree on field order, because the
 * messages carry no field names, and a decoder accepts a message when its fields use up the bytes
 * exactly.
 */
#include "rpc/adapters/oxa_tarvel_json_rpc.hpp"

#include "core/base/overloaded.hpp"
#include "core/codec/compact_codec.hpp"

namespace dravolumen::rpc {
namespace {

// The decoder's failure as text, for the codec's callers that report it.
template <class T>
std::unexpected<std::string> oxa_failure(const core::CompactResult<T>& failed) {
  // Must be called on a failed result, as error() on one that holds a value is undefined.
  return std::unexpected(failed.error().message);
}

// Run after the last field is read. Without it, a valid message followed by extra bytes would pass
// as the shorter message.
std::expected<void, std::string> oxa_finished(const core::CompactReader& reader) {
  if (reader.remaining() != 0) return std::unexpected(std::string("Slice had bytes remaining after deserialization"));
  return {};
}

}  // namespace

core::Bytes encode_oxa_call_request(std::string_view method, std::string_view args) {
  core::Bytes out;
  out.reserve(method.size() + args.size() + 12);
  core::CompactWriter writer{out};
  writer.write_enum_index(0);
  // Both fields are texts, so swapping these two writes would still decode, with method and args
  // exchanged.
  writer.write_text(method);
  writer.write_text(args);
  return out;
}

std::expected<OxaCallRequest, std::string> decode_oxa_call_request(core::ByteView message) {
  core::CompactReader reader{message};
  // The argument is the number of variants accepted, so 1 admits index 0 alone.
  auto variant = reader.read_enum_index(1);
  if (!variant) return oxa_failure(variant);
  auto method = reader.read_text();
  if (!method) return oxa_failure(method);
  auto args = reader.read_text();
  if (!args) return oxa_failure(args);
  if (auto done = oxa_finished(reader); !done) return std::unexpected(std::move(done.error()));
  return OxaCallRequest{std::move(*method), std::move(*args)};
}

core::Bytes encode_oxa_call_response(const OxaCallOutcome& outcome) {
  core::Bytes out;
  core::CompactWriter writer{out};
  writer.write_enum_index(0);
  std::visit(core::Overloaded{
                 [&](const oxa_call::Result& result) {
                   writer.write_enum_index(0);
                   writer.write_text(result.json);
                 },
                 [&](const oxa_call::Error& failure) {
                   writer.write_enum_index(1);
                   writer.write_text(failure.text);
                 },
             },
             outcome);
  return out;
}

std::expected<OxaCallOutcome, std::string> decode_oxa_call_response(core::ByteView message) {
  core::CompactReader reader{message};
  auto variant = reader.read_enum_index(1);
  if (!variant) return oxa_failure(variant);
  // Here 2 admits indexes 0 and 1. Any other value has failed before the final choice, so nonzero
  // there means an error outcome.
  auto outcome = reader.read_enum_index(2);
  if (!outcome) return oxa_failure(outcome);
  auto text = reader.read_text();
  if (!text) return oxa_failure(text);
  if (auto done = oxa_finished(reader); !done) return std::unexpected(std::move(done.error()));
  if (*outcome == 0) return oxa_call::Result{std::move(*text)};
  return oxa_call::Error{std::move(*text)};
}

// A provider's error text comes back as a successful outcome; the failure side is kept for calls
// that got no usable answer.
std::expected<OxaCallOutcome, OxaCallFailure> OxaTarvelJsonRpcClient::call(std::chrono::steady_clock::time_point deadline,
                                                                           std::string_view method,
                                                                           std::string_view args) const {
  const core::Bytes request = encode_oxa_call_request(method, args);
  auto reply = channel_->call(deadline, RpcCallTrace{}, request);
  if (!reply) return std::unexpected(OxaCallFailure{reply.error(), false});
  auto outcome = decode_oxa_call_response(*reply);
  // The channel delivered a reply, but its bytes make no valid response. Reporting Disconnected
  // makes the adapter drop the connection, and the flag still tells this case from a real
  // disconnect.
  if (!outcome) return std::unexpected(OxaCallFailure{RpcClientError::Disconnected, true});
  return std::move(*outcome);
}

}  // namespace dravolumen::rpc
