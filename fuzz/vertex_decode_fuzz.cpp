// libFuzzer target: stored vertex bytes, read back.
//
// Any input must either fail with the decoder's error or decode to a vertex that survives a
// round trip: encoded afresh and decoded again, it equals the first reading (less the
// signature, which canonical bytes leave out), has the same id, and encodes to the same bytes.
// Whatever the quick reader of the writer's layout accepts, the general reader reads to the
// same vertex. A mismatch aborts, so libFuzzer keeps the input as a crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
  if (Vertex quick; read_canonical_vertex_layout(input, quick, nullptr)) {
    CborDecoder decoder(input);
    CborResult<Vertex> general = decode_vertex_cbor(decoder);
    if (!general || !decoder.at_end() || !(*general == quick)) {
      mismatch("the quick reader differs from the general one", input);
    }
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
