/*
 * Pins the byte layout of responses and checks the encoder, the size pass and the decoder against
 * each other. A payload is a request id, an outcome index, and then either a response variant
 * holding a success or an RpcError, or a framework failure with a code and text. Hand-written
 * frames fix the bytes, round trips cover the variants with values and with errors, and the last
 * tests cut or alter valid payloads. encode_rpc_response and encode_response_envelope are two ways
 * to the same bytes and must stay in step.
 */
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/model/core_error.hpp"
#include "core/base/hex.hpp"
#include "rpc/binrpc/binrpc_frame.hpp"
#include "rpc/binrpc/binrpc_response_codec.hpp"
#include "unit/rpc/binrpc/binrpc_examples.hpp"

namespace dravolumen::rpc {
namespace binrpc_response_codec_test {

using core::Bytes;
using core::testing::hex_bytes;

std::string hex(const Bytes& bytes) { return core::to_hex(bytes); }
std::string hex_of(std::string_view spaced) { return hex(hex_bytes(spaced)); }

// The payload answering `id`, checking that the size pass equals what was written.
Bytes encoded(std::uint64_t id, const DravoLumenRpcResponse& response) {
  Bytes out = encode_rpc_response(id, response);
  EXPECT_EQ(out.size(), rpc_response_encoded_size(id, response));
  return out;
}

// Writes the length as a single byte, which matches the encoding only for texts of up to 250
// bytes; a longer one would need a marker and a wider length.
std::string text_hex(std::string_view text) {
  return hex(Bytes{static_cast<std::uint8_t>(text.size())}) +
         core::to_hex(core::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(ResponseBytes, QuotedFrames) {
  const std::string unknown_slice = core::CoreError{core::error::SliceNotFound{testing::slice_a()}}.message();
  struct Case {
    const char* what;
    std::uint64_t id;
    DravoLumenRpcResponse response;
    std::string frame_hex;
  };
  // After the four-byte frame length, discard_session reads: id 05, outcome 00 for a response,
  // variant 03, result 00 for success. A result of 01 is followed by the error kind and, for kinds
  // that have one, a length and detail text. The frame lengths are literals, so they pin text
  // sizes too: the unknown slice frame is 3B (59) bytes, made of 5 leading bytes, 1 length byte
  // and a message that must be 53 bytes long. The timeout of 250 travels as the text "250ms",
  // giving 6 + 5 = 11 bytes.
  const Case cases[] = {
      {"discard_session", 5, response::DiscardSession{}, hex_of("00000004 05 00 03 00")},
      {"metrics at zero", 1, response::Metrics{core::ServiceMetrics{}}, hex_of("0000000A 01 00 1D 00 000000000000")},
      {"unknown slice", 2,
       response::GetSlice{std::unexpected(RpcError::from(core::error::SliceNotFound{testing::slice_a()}))},
       hex_of("0000003B 02 00 10 01 09") + text_hex(unknown_slice)},
      {"pending status", 3, response::GetDehydrationStatus{core::DehydrationStatus{}}, hex_of("00000005 03 00 19 00 00")},
      {"no slices", 4, response::ListSlices{std::vector<core::Slice>{}}, hex_of("00000005 04 00 11 00 00")},
      {"resolved slice", 6, response::ResolveSlice{}, hex_of("00000004 06 00 12 00")},
      {"federate without rejections", 7, response::Federate{FederateResult{2, 1, 0, {}}},
       hex_of("00000008 07 00 16 00 02 01 00 00")},
      {"server not running", 8, response::Health{std::unexpected(RpcError::server_not_running())},
       hex_of("00000005 08 00 1C 01 05")},
      {"batch entry without error", 9,
       response::DehydrateBatch{std::vector<BatchDehydrationEntry>{{testing::session_a(), "ab", true, std::nullopt}}},
       hex_of("0000001C 09 00 1A 00 01 10") + core::to_hex(testing::session_a().uuid) + hex_of("01 02 6162 01 00")},
      {"ingest without merkle root", 10,
       response::PipelineIngest{PipelineIngestResult{testing::session_a(), {}, std::nullopt, 0}},
       hex_of("00000018 0A 00 1B 00 10") + core::to_hex(testing::session_a().uuid) + hex_of("00 00 00")},
      {"timeout error", 11, response::Dehydrate{std::unexpected(RpcError::from(core::error::Timeout{250}))},
       hex_of("0000000B 0B 00 18 01 04 05") + core::to_hex(core::ByteView(reinterpret_cast<const std::uint8_t*>("250ms"), 5))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(frame_payload(encoded(c.id, c.response))), c.frame_hex) << c.what;
  }
}

TEST(ResponseBytes, MerkleProofTakesItsFixedParts) {
  const core::MerkleProof proof = testing::proof_example();  // two siblings
  const DravoLumenRpcResponse response = response::GetMerkleProof{proof};
  // Comes to 135 bytes in all, 66 of them for the two siblings at 33 each. The request id and
  // outcome index belong to the envelope and are not counted.
  EXPECT_EQ(rpc_response_body_compact_size(response), 2u + 32u + 1u + 1u + 1u + 33u * 2u + 32u);
}

TEST(ResponseRoundTrip, EveryVariantWithItsValue) {
  const auto responses = testing::all_ok_responses();
  ASSERT_EQ(responses.size(), kRpcOperationCount);
  for (std::size_t i = 0; i < responses.size(); ++i) {
    ASSERT_EQ(responses[i].index(), i);
    // Ids run from 0, which takes one byte, to 30,000, which takes three.
    const Bytes payload = encoded(i * 1000, responses[i]);
    auto decoded = decode_response_envelope(payload);
    ASSERT_TRUE(decoded) << kRpcMethodNames[i] << ": " << decoded.error().message;
    EXPECT_EQ(decoded->request_id, i * 1000);
    EXPECT_EQ(decoded->outcome, ResponseOutcome(responses[i])) << kRpcMethodNames[i];
  }
}

TEST(ResponseRoundTrip, EveryVariantWithEveryErrorKind) {
  for (std::size_t i = 0; i < kRpcOperationCount; ++i) {
    for (std::uint32_t kind = 0; kind < kRpcErrorKindCount; ++kind) {
      // Kinds without a detail never put it on the wire, so a text set here would be lost and the
      // comparison below would fail. The accented letter takes two bytes in UTF-8, which shows
      // that the length counts bytes, not characters.
      RpcError error{static_cast<RpcErrorKind>(kind), RpcError::has_detail(static_cast<RpcErrorKind>(kind)) ? "détail" : ""};
      const DravoLumenRpcResponse response = testing::err_response(i, error);
      const Bytes payload = encoded(42, response);
      auto decoded = decode_response_envelope(payload);
      ASSERT_TRUE(decoded) << kRpcMethodNames[i] << ": " << decoded.error().message;
      EXPECT_EQ(decoded->outcome, ResponseOutcome(response)) << kRpcMethodNames[i] << " kind " << kind;
    }
  }
}

TEST(ResponseRoundTrip, FrameworkFailure) {
  const ResponseEnvelope envelope{3, FrameworkFailure{FrameworkFailureKind::TimedOut, "late"}};
  const Bytes payload = encode_response_envelope(envelope);
  EXPECT_EQ(payload.size(), response_envelope_encoded_size(envelope));
  // Id 03, outcome 01 for a framework failure, code 1A for TimedOut, then the text with its length
  // of 4.
  EXPECT_EQ(hex(payload), hex_of("03 01 1A 04") + hex_of("6c617465"));
  auto decoded = decode_response_envelope(payload);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, envelope);

  // A code this side does not know reads as Other.
  auto unknown = decode_response_envelope(hex_bytes("03 01 50 00"));
  ASSERT_TRUE(unknown);
  // Code 50 (80) is accepted with its empty text, unlike an unknown variant index or RpcError
  // kind, which is refused.
  EXPECT_EQ(std::get<FrameworkFailure>(unknown->outcome).kind, FrameworkFailureKind::Other);
}

TEST(ResponseEnvelopeOfResponse, MatchesTheGeneralEnvelopeEncoder) {
  for (const auto& response : testing::all_ok_responses()) {
    // encode_rpc_response takes the response without an envelope around it; a change to the layout
    // has to reach both encoders.
    EXPECT_EQ(encode_rpc_response(77, response), encode_response_envelope(ResponseEnvelope{77, response}));
  }
}

TEST(DecodeResponse, RefusalsNameTheirFault) {
  struct Case {
    const char* what;
    std::string_view payload;
    DecodeErrorKind kind;
    std::string_view message;
  };
  // The index cases use the first value out of range, such as 1F (31) for the response and 0B (11)
  // for the error kind. Kind 05 has no detail, so the 00 after it is a trailing byte and not an
  // empty text. The list announces 1,000,000 entries with nothing behind them and must fail by
  // running out of bytes.
  const Case cases[] = {
      {"outcome index", "01 02", DecodeErrorKind::VariantIndex,
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"response index", "01 00 1F 00", DecodeErrorKind::VariantIndex,
       "invalid value: integer `31`, expected variant index 0 <= i < 31"},
      {"result index", "01 00 03 02", DecodeErrorKind::VariantIndex,
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"error kind", "01 00 03 01 0B 00", DecodeErrorKind::VariantIndex,
       "invalid value: integer `11`, expected variant index 0 <= i < 11"},
      {"bytes after server not running", "01 00 03 01 05 00", DecodeErrorKind::TrailingBytes,
       "Slice had bytes remaining after deserialization"},
      {"bytes after the response", "05 00 03 00 00", DecodeErrorKind::TrailingBytes,
       "Slice had bytes remaining after deserialization"},
      {"verify_proof bool", "01 00 0E 00 02", DecodeErrorKind::InvalidBool,
       "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"error text utf8", "01 00 03 01 00 01 FF", DecodeErrorKind::InvalidUtf8,
       "string is not valid utf8: first invalid byte at offset 0"},
      {"status index", "01 00 19 00 07", DecodeErrorKind::VariantIndex,
       "invalid value: integer `7`, expected variant index 0 <= i < 7"},
      {"list beyond the frame", "01 00 05 00 FC 40 42 0F 00", DecodeErrorKind::EndOfInput,
       "io error: unexpected end of file"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_response_envelope(hex_bytes(c.payload));
    ASSERT_FALSE(decoded) << c.what;
    EXPECT_EQ(decoded.error().kind, c.kind) << c.what;
    EXPECT_EQ(decoded.error().message, c.message) << c.what;
  }
}

TEST(DecodeResponse, ServerNotRunningReadsNoDetail) {
  // The payload stops right after kind 05. A decoder that looked for a detail here would report
  // the end of input.
  auto decoded = decode_response_envelope(hex_bytes("01 00 03 01 05"));
  ASSERT_TRUE(decoded) << decoded.error().message;
  const auto& response = std::get<DravoLumenRpcResponse>(decoded->outcome);
  EXPECT_EQ(std::get<response::DiscardSession>(response).result.error(), RpcError::server_not_running());
}

TEST(ResponseTruncation, EveryPrefixEndsInEndOfInput) {
  std::vector<DravoLumenRpcResponse> responses = testing::all_ok_responses();
  for (std::size_t i = 0; i < kRpcOperationCount; ++i) {
    // Adds a failed result with a detail text for each operation, so the cuts also fall inside
    // errors, not just inside success values.
    responses.push_back(testing::err_response(i, RpcError{RpcErrorKind::Core, "x"}));
  }
  for (const auto& response : responses) {
    // Id 300 takes three bytes, so the shortest prefixes end inside the id itself.
    const Bytes payload = encoded(300, response);
    for (std::size_t n = 0; n < payload.size(); ++n) {
      auto decoded = decode_response_envelope(core::ByteView(payload.data(), n));
      ASSERT_FALSE(decoded) << kRpcMethodNames[response.index()] << " prefix " << n;
      EXPECT_EQ(decoded.error().kind, DecodeErrorKind::EndOfInput) << kRpcMethodNames[response.index()] << " " << n;
    }
  }
}

// Bytes replaced by any of a few values: a value or a refusal, never a crash or an overrun
// (the sanitizer build watches for those). Long payloads (the capability list) are sampled.
TEST(ResponseCorruption, ReplacedBytesNeverBreakTheDecoder) {
  for (const auto& response : testing::all_ok_responses()) {
    const Bytes payload = encoded(300, response);
    // A step of 13 keeps the number of decodes down for payloads over 400 bytes; shorter ones have
    // each byte replaced.
    const std::size_t step = payload.size() > 400 ? 13 : 1;
    for (std::size_t i = 0; i < payload.size(); i += step) {
      for (std::uint8_t replacement : {0x00, 0x01, 0x02, 0x10, 0x7F, 0xFB, 0xFD, 0xFF}) {
        Bytes corrupted = payload;
        corrupted[i] = replacement;
        auto decoded = decode_response_envelope(corrupted);
        // A refusal is as good a result as a value here, since many replacements still leave a
        // valid payload. What was accepted must encode to the size that the size pass predicts.
        if (decoded) {
          EXPECT_EQ(encode_response_envelope(*decoded).size(), response_envelope_encoded_size(*decoded));
        }
      }
    }
  }
}

}  // namespace binrpc_response_codec_test
}  // namespace dravolumen::rpc
