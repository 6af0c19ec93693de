/*
 * Pins the byte layout of client messages and checks the encoder, the size pass and the decoder
 * against each other. Messages are built relative to one fixed instant, encoded, and compared with
 * hex written out by hand; hand-made payloads then go the other way, through the decoder, to check
 * deadlines and refusals. The last tests run over testing::all_requests(), which must hold the
 * variants in index order, and send each through a round trip, truncation at each length and byte
 * replacement. Encoding and decoding must use the same instant, because a deadline travels as
 * remaining time.
 */
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/hex.hpp"
#include "rpc/binrpc/binrpc_frame.hpp"
#include "rpc/binrpc/binrpc_request_codec.hpp"
#include "unit/rpc/binrpc/binrpc_examples.hpp"

namespace dravolumen::rpc {
namespace binrpc_request_codec_test {

using namespace std::chrono_literals;
using core::Bytes;
using core::testing::hex_bytes;

// Serves both as the sending and as the arrival time, so a decoded deadline equals the encoded one
// to the nanosecond.
const RpcClock::time_point kNow{std::chrono::hours(1000)};
const std::string kZeroTrace(32, '0');  // 16 trace-id bytes in hex

client_message::Request request_message(DravoLumenRpcRequest message, std::uint64_t id,
                                        RpcClock::duration remaining = 10s) {
  return client_message::Request{RequestContext{kNow + remaining, TraceContext{}}, id, std::move(message)};
}

// The payload of `message`, checking that the size pass equals what was written.
Bytes encoded(const ClientMessage& message) {
  Bytes out = encode_client_message(message, kNow);
  EXPECT_EQ(out.size(), client_message_encoded_size(message, kNow));
  return out;
}

std::string hex(const Bytes& bytes) { return core::to_hex(bytes); }
// Normalises spacing and letter case, so the pieces of an expected payload can be joined as
// strings and compared with to_hex output.
std::string hex_of(std::string_view spaced) { return hex(hex_bytes(spaced)); }

TEST(ClientMessageBytes, QuotedFrames) {
  const std::string sid = core::to_hex(testing::session_a().uuid);
  const std::string slid = core::to_hex(testing::slice_a().uuid);
  const std::string sidb = core::to_hex(testing::session_b().uuid);
  struct Case {
    const char* what;
    ClientMessage message;
    std::string payload_hex;
  };
  // The health payload reads: 00 for a request, 0A 00 for 10 s and 0 ns, 16 trace-id bytes, 00 for
  // the span id, 00 for the sampling decision, 07 for the id and 1C (28) for the request index. A
  // cancel starts with 01 and has no remaining time. Integers up to 250 take one byte; FB
  // announces two little-endian bytes and FC four, so id 300 is FB 2C 01 and 500,000,000 ns is FC
  // 00 65 CD 1D. A UUID carries its length, 10 (16), while a 32-byte vertex id has none.
  const Case cases[] = {
      {"health", request_message(request::Health{}, 7), hex_of("00 0A 00") + kZeroTrace + hex_of("00 00 07 1C")},
      {"cancel", client_message::Cancel{TraceContext{}, 7}, "01" + kZeroTrace + hex_of("00 00 07")},
      {"get vertex", request_message(request::GetVertex{testing::session_a(), testing::id_filled(0xee)}, 1),
       hex_of("00 0A 00") + kZeroTrace + hex_of("00 00 01 06 10") + sid + std::string(64, 'e')},
      {"resolve slice", request_message(request::ResolveSlice{testing::slice_a(), testing::session_b()}, 2),
       hex_of("00 0A 00") + kZeroTrace + hex_of("00 00 02 12 10") + slid + "10" + sidb},
      {"deadline passed", request_message(request::ListSessions{}, 3, -5s),
       hex_of("00 00 00") + kZeroTrace + hex_of("00 00 03 02")},
      {"remaining below a second", request_message(request::Metrics{}, 300, 1500ms),
       hex_of("00 01 FC 00 65 CD 1D") + kZeroTrace + hex_of("00 00 FB 2C 01 1D")},
      {"trace context", client_message::Cancel{TraceContext{{1, 2}, 251, SamplingDecision::Unsampled}, 0},
       "01" + hex_of("01 02") + std::string(28, '0') + hex_of("FB FB 00 01 00")},
  };
  for (const auto& c : cases) {
    const Bytes payload = encoded(c.message);
    EXPECT_EQ(hex(payload), c.payload_hex) << c.what;
  }
}


TEST(ClientMessageBytes, HealthFrameWithItsLength) {
  // The payload is 1 + 2 + 16 + 1 + 1 + 1 + 1 = 23 bytes, hence 17 in hex; the length does not
  // count its own four bytes.
  const Bytes frame = frame_payload(encoded(request_message(request::Health{}, 7)));
  EXPECT_EQ(hex(frame), hex_of("00 00 00 17 00 0A 00") + kZeroTrace + hex_of("00 00 07 1C"));
}

TEST(ClientMessageBytes, FederateEndsWithGateAndVerifyFlag) {
  const Bytes payload = encoded(request_message(request::Federate{testing::session_a(), {}, std::nullopt, true}, 1));
  ASSERT_GE(payload.size(), 2u);
  EXPECT_EQ(hex(Bytes(payload.end() - 3, payload.end())), "000001");  // empty list, no gate, true
}

TEST(ClientMessageBytes, GetVertexCarriesFortyNineArgumentBytes) {
  const DravoLumenRpcRequest request = request::GetVertex{testing::session_a(), testing::id_filled(1)};
  // One byte of request index, then 1 + 16 for the session UUID with its length and 32 for the
  // vertex id.
  EXPECT_EQ(rpc_request_compact_size(request), 1u + 49u);
}

// The decoder's view of a Request frame: the remaining time, a zero trace context, `id_and_rest`.
Bytes request_frame(std::string_view remaining, std::string_view id_and_rest) {
  // The leading 00 selects a request, and the 0000 after the trace id is a zero span id and
  // sampling decision, one byte each.
  return hex_bytes("00" + std::string(remaining) + kZeroTrace + "0000" + std::string(id_and_rest));
}

TEST(DecodeClientMessage, DeadlineIsArrivalPlusRemainingTime) {
  // Nanoseconds of a second or more carry into the seconds: 1 s with 2,000,000,000 ns gives 3 s. A
  // remaining time too long for the clock is capped rather than refused, as long as the duration
  // itself fits.
  const std::pair<std::string_view, RpcClock::time_point> cases[] = {
      {"0A 00", kNow + 10s},
      {"00 00", kNow},                                   // passed on the client: due on arrival
      {"01 FC 00 94 35 77", kNow + 3s},                  // 1 s and 2,000,000,000 ns
      {"FD FFFFFFFFFFFFFFFF 00", RpcClock::time_point::max()},  // beyond the clock: capped
  };
  for (const auto& [remaining, deadline] : cases) {
    auto message = decode_client_message(request_frame(remaining, "07 1C"), kNow);
    ASSERT_TRUE(message) << remaining << ": " << message.error().message;
    const auto& request = std::get<client_message::Request>(*message);
    EXPECT_EQ(request.context.deadline, deadline) << remaining;
    EXPECT_EQ(request.id, 7u);
    EXPECT_TRUE(std::holds_alternative<request::Health>(request.message));
  }
}

TEST(DecodeClientMessage, RefusalsNameTheirFault) {
  const std::string sid = core::to_hex(testing::session_a().uuid);
  const std::string ok_remaining = "0A00";
  const std::string trace = kZeroTrace + "0000";
  struct Case {
    const char* what;
    std::string payload_hex;
    DecodeErrorKind kind;
    std::string message;
  };
  // Each payload is well formed up to the one fault it is named for, so an earlier check cannot
  // hide it. The duration overflow differs from the capped case above: the seconds are already the
  // largest 64-bit value, and 1,000,000,000 ns carries one more. The short UUID announces 15 bytes
  // and has all 15, so the length is refused, not the end of input. C3 opens a two-byte UTF-8
  // sequence that 28 cannot continue. The long list announces 1,000,000 entries but holds three,
  // and must fail by running out of bytes.
  const Case cases[] = {
      {"envelope index", "02", DecodeErrorKind::VariantIndex,
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"request index", "00" + ok_remaining + trace + "07" + "1F", DecodeErrorKind::VariantIndex,
       "invalid value: integer `31`, expected variant index 0 <= i < 31"},
      {"trailing byte", "00" + ok_remaining + trace + "07" + "02" + "00", DecodeErrorKind::TrailingBytes,
       "Slice had bytes remaining after deserialization"},
      {"trailing byte after cancel", "01" + trace + "07" + "00", DecodeErrorKind::TrailingBytes,
       "Slice had bytes remaining after deserialization"},
      {"duration overflow", "00" + hex_of("FD FFFFFFFFFFFFFFFF FC 00 CA 9A 3B") + trace + "071C",
       DecodeErrorKind::DurationOverflow, "overflow deserializing Duration"},
      {"nanoseconds above u32", "00" + hex_of("00 FD 0000000001000000") + trace + "071C", DecodeErrorKind::U32Range,
       "Invalid u32 4294967296: you may have a version disagreement?"},
      {"sampling decision", "01" + kZeroTrace + "00" + "02" + "07", DecodeErrorKind::VariantIndex,
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"short uuid", "00" + ok_remaining + trace + "07" + "01" + "0F" + sid.substr(0, 30), DecodeErrorKind::UuidLength,
       "UUID parsing failed: invalid length: expected 16 bytes, found 15"},
      {"option tag", "00" + ok_remaining + trace + "07" + "13" + "10" + sid + std::string(64, '1') + "02",
       DecodeErrorKind::InvalidTag, "tag for enum is not valid, found 2"},
      {"bool", "00" + ok_remaining + trace + "07" + "16" + "10" + sid + "00" + "00" + "02",
       DecodeErrorKind::InvalidBool, "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"query limit above u32", "00" + ok_remaining + trace + "07" + "09" + "10" + sid + "00000000" + "01" +
                                    hex_of("FD 0000000001000000"),
       DecodeErrorKind::U32Range, "Invalid u32 4294967296: you may have a version disagreement?"},
      {"event type index", "00" + ok_remaining + trace + "07" + "04" + "10" + sid + "20",
       DecodeErrorKind::VariantIndex, "invalid value: integer `32`, expected variant index 0 <= i < 32"},
      {"varint marker 254", "01" + trace + "FE", DecodeErrorKind::VarintU128,
       "Invalid value (u128 range): you may have a version or configuration disagreement?"},
      {"varint marker 255", "01" + trace + "FF", DecodeErrorKind::VarintReserved,
       "Byte 255 is treated as an extension point; it should not be encoding anything.\n"
       "Are the two sides using mismatched versions or configurations of the encoding?"},
      {"utf8", "00" + ok_remaining + trace + "07" + "13" + "10" + sid + std::string(64, '1') + "01" + "02" + "C328" +
                   "00",
       DecodeErrorKind::InvalidUtf8, "string is not valid utf8: first invalid byte at offset 0"},
      {"empty frame", "", DecodeErrorKind::EndOfInput, "io error: unexpected end of file"},
      {"list count beyond the frame", "00" + ok_remaining + trace + "07" + "1A" + hex_of("FC 40 42 0F 00") + "10" +
                                          sid + "10" + sid + "10" + sid,
       DecodeErrorKind::EndOfInput, "io error: unexpected end of file"},
  };
  for (const auto& c : cases) {
    auto message = decode_client_message(hex_bytes(c.payload_hex), kNow);
    ASSERT_FALSE(message) << c.what;
    // Both parts are pinned: the kind is what code can branch on, and the text is what
    // RequestStream hands on and logs.
    EXPECT_EQ(message.error().kind, c.kind) << c.what;
    EXPECT_EQ(message.error().message, c.message) << c.what;
  }
}

TEST(RpcMethodNames, OneLabelPerOperationInIndexOrder) {
  // Default-constructed requests are enough, since the label depends on the variant held and not
  // on its arguments. The picks are spread over the index range, so a label missing from the table
  // or out of place shifts the later ones.
  const std::pair<DravoLumenRpcRequest, std::string_view> cases[] = {
      {request::CreateSession{}, "DravoLumenRpc.create_session"},
      {request::SessionTreeHash{}, "DravoLumenRpc.session_tree_hash"},
      {request::ResolveSlice{}, "DravoLumenRpc.resolve_slice"},
      {request::GetDehydrationStatus{}, "DravoLumenRpc.get_dehydration_status"},
      {request::PipelineIngest{}, "DravoLumenRpc.pipeline_ingest"},
      {request::ListCapabilities{}, "DravoLumenRpc.list_capabilities"},
  };
  for (const auto& [request, name] : cases) EXPECT_EQ(rpc_method_name(request), name);
  for (std::string_view name : kRpcMethodNames) EXPECT_TRUE(name.starts_with("DravoLumenRpc.")) << name;
}

TEST(ClientMessageRoundTrip, EveryRequestVariant) {
  const auto requests = testing::all_requests();
  ASSERT_EQ(requests.size(), kRpcOperationCount);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // The loop also uses i to index kRpcMethodNames, so the examples must stand in variant order.
    ASSERT_EQ(requests[i].index(), i);
    // Ids from 1000 up need the three-byte integer form, and 123 ns shows that the remaining time
    // keeps single nanoseconds.
    const ClientMessage message = request_message(requests[i], 1000 + i, 90s + 123ns);
    const Bytes payload = encoded(message);
    auto decoded = decode_client_message(payload, kNow);
    ASSERT_TRUE(decoded) << kRpcMethodNames[i] << ": " << decoded.error().message;
    EXPECT_EQ(*decoded, message) << kRpcMethodNames[i];

    // The request body alone, without the envelope, has a size pass of its own that must agree
    // with its writer.
    Bytes body;
    core::CompactWriter writer{body};
    encode_rpc_request(writer, requests[i]);
    EXPECT_EQ(body.size(), rpc_request_compact_size(requests[i])) << kRpcMethodNames[i];
  }
}

TEST(ClientMessageRoundTrip, CancelKeepsTraceContextAndId) {
  TraceContext trace;
  // The bytes run from F0 to FF and so include the integer markers FB to FF. A trace id is copied
  // byte for byte, and none of them may be read as a marker.
  for (std::size_t i = 0; i < trace.trace_id.size(); ++i) trace.trace_id[i] = static_cast<std::uint8_t>(0xF0 + i);
  trace.span_id = 0xFFFFFFFFFFFFFFFFULL;
  trace.sampling_decision = SamplingDecision::Unsampled;
  // An id of 2^40 does not fit in 32 bits and needs the eight-byte integer form.
  const ClientMessage message = client_message::Cancel{trace, 1ULL << 40};
  auto decoded = decode_client_message(encoded(message), kNow);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, message);
}

TEST(ClientMessageTruncation, EveryPrefixEndsInEndOfInput) {
  for (const auto& request : testing::all_requests()) {
    const Bytes payload = encoded(request_message(request, 5));
    // Starts at the empty prefix and stops one byte short of the whole. A prefix must neither
    // decode as a shorter message nor be refused for another reason, so the decoder has to notice
    // missing bytes before it judges a value.
    for (std::size_t n = 0; n < payload.size(); ++n) {
      auto decoded = decode_client_message(core::ByteView(payload.data(), n), kNow);
      ASSERT_FALSE(decoded) << rpc_method_name(request) << " prefix " << n;
      EXPECT_EQ(decoded.error().kind, DecodeErrorKind::EndOfInput) << rpc_method_name(request) << " prefix " << n;
    }
  }
}

// Any byte of a valid frame replaced by any of a few values: decoding ends in a value or in a
// refusal, never in a crash or an overrun (the sanitizer build watches for those), and the size
// pass agrees with the writer for whatever it accepts.
TEST(ClientMessageCorruption, ReplacedBytesNeverBreakTheDecoder) {
  for (const auto& request : testing::all_requests()) {
    const Bytes payload = encoded(request_message(request, 5));
    for (std::size_t i = 0; i < payload.size(); ++i) {
      // 00, 01 and 02 strike tags and bools, 10 is the UUID length, FB and FD turn a byte into the
      // start of a wider integer, and FF is refused as an integer.
      for (std::uint8_t replacement : {0x00, 0x01, 0x02, 0x10, 0x7F, 0xFB, 0xFD, 0xFF}) {
        Bytes corrupted = payload;
        corrupted[i] = replacement;
        auto decoded = decode_client_message(corrupted, kNow);
        if (decoded) {
          // Compared with the size pass and not with the original length: an accepted frame need
          // not encode back to the same bytes, as 1 s with 2,000,000,000 ns reads as 3 s.
          EXPECT_EQ(encode_client_message(*decoded, kNow).size(), client_message_encoded_size(*decoded, kNow));
        }
      }
    }
  }
}

}  // namespace binrpc_request_codec_test
}  // namespace dravolumen::rpc
