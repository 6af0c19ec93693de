// libFuzzer target: stored vertex bytes, read back.
//
// Any input must either fail with the decoder's error or decode to a vertex that survives a
// round trip: encoded afresh and decoded again, it equals the first reading (less the
// signature, which canonical bytes leave out), has the same id, and encodes to the same bytes.
// Whatever the quick reader of the writer's layout accepts, the general reader reads to the
// same vertex, and the partial reader accepts exactly what the quick one accepts, reading the
// fields it gives to the same values. A mismatch aborts, so libFuzzer keeps the input as a crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/hex.hpp"
#include "core/model/forms/vertex_cbor_decode.hpp"

namespace {

using namespace dravolumen::core;

[[noreturn]] void mismatch(const char* what, ByteView input) {
  std::fprintf(stderr, "vertex_decode_fuzz: %s\ninput: %s\n", what, to_hex(input).c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  Vertex quick;
  const bool quick_read = read_canonical_vertex_layout(input, quick, nullptr);
  if (quick_read) {
    CborDecoder decoder(input);
    CborResult<Vertex> general = decode_vertex_cbor(decoder);
    if (!general || !decoder.at_end() || !(*general == quick)) {
      mismatch("the quick reader differs from the general one", input);
    }
  }
  if (const std::optional<std::size_t> parents_end = canonical_parents_end(input)) {
    // "text" names a String entry of the seeds.
    PartialVertex partial;
    if (read_canonical_partial_vertex(input, *parents_end, PartialVertexRequest{.metadata_key = "text"}, partial,
                                      nullptr, nullptr) != quick_read) {
      mismatch("the partial reader accepts other inputs than the quick one", input);
    }
    if (quick_read) {
      std::optional<std::string_view> text;
      if (auto entry = quick.metadata.find("text"); entry != quick.metadata.end()) {
        if (const auto* value = std::get_if<std::string>(&entry->second.value)) text = *value;
      }
      if (partial.timestamp != quick.timestamp || partial.agent != quick.agent ||
          !(partial.event_type == quick.event_type) || partial.payload != quick.payload || partial.metadata_text != text) {
        mismatch("the partial reader differs from the quick one", input);
      }
    }
  } else if (quick_read) {
    mismatch("the quick reader accepts parents canonical_parents_end refuses", input);
  }
  std::expected<Vertex, CoreError> decoded = vertex_from_canonical_bytes(input);
  if (!decoded) {
    constexpr std::string_view kPrefix = "internal error: Failed to deserialize vertex: ";
    if (!decoded.error().message().starts_with(kPrefix)) mismatch("a failure outside the decoder's error", input);
    return 0;
  }
  if (decoded->cached_id() || decoded->cached_canonical_bytes()) mismatch("a decoded vertex came with caches", input);

  std::expected<SharedBytes, CoreError> encoded = decoded->to_canonical_bytes();
  if (!encoded) mismatch("a decoded vertex does not encode", input);
  std::expected<Vertex, CoreError> again = vertex_from_canonical_bytes(**encoded);
  if (!again) mismatch("the canonical bytes of a decoded vertex do not decode", input);

  Vertex expected = *decoded;
  expected.signature.reset();
  if (!(*again == expected)) mismatch("the vertex read back differs from the first reading", input);

  std::expected<VertexId, CoreError> first_id = decoded->id();
  std::expected<VertexId, CoreError> second_id = again->id();
  if (!first_id || !second_id || *first_id != *second_id) mismatch("the vertex read back has another id", input);

  std::expected<SharedBytes, CoreError> encoded_again = again->to_canonical_bytes();
  if (!encoded_again || **encoded_again != **encoded) mismatch("the canonical bytes are not stable", input);
  return 0;
}
