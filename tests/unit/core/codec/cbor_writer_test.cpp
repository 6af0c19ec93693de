#include "core/codec/cbor_writer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/blake3_hash.hpp"
#include "core/base/hex.hpp"
#include "core/model/forms/vertex_cbor_decode.hpp"
#include "core/model/vertex.hpp"
#include "unit/core/test_support.hpp"

namespace dravolumen::core {
namespace cbor_writer_test {

// The writer moves what it holds from its own buffer to the heap once it is outgrown, in the
// middle of whatever item crosses the edge: every kind of run (a head, a byte string, an id)
// is made to cross it at each offset near the edge, and the bytes must come out as written.
TEST(CborWriter, ItemsCrossingTheInlineEdgeComeOutWhole) {
  constexpr std::size_t edge = CborWriter::kInlineBytes;
  static_assert(edge - 70 > 3 + 0xff && edge < 0xffff, "the filler below takes a head of three bytes");
  const Bytes run(40, 0xab);
  std::string id_hex = "9820";
  for (int i = 0; i < 32; ++i) id_hex += "18ff";
  for (std::size_t fill = edge - 70; fill <= edge + 2; ++fill) {
    // A byte string of `fill` bytes, its head included, then items that cross the edge or
    // follow the item that did.
    const std::size_t filler = fill - 3;
    CborWriter w;
    w.bytes(Bytes(filler, 0x01));
    ASSERT_EQ(w.view().size(), fill);
    w.uint(0x1234567890ULL);
    w.bytes(run);
    w.id_array(testing::id_filled(0xff).bytes);
    w.text("end");
    const Bytes expected = testing::hex_bytes(fmt::format("59{:04x}", filler) + to_hex(Bytes(filler, 0x01)) +
                                     "1b0000001234567890" "5828" + to_hex(run) + id_hex + "63656e64");
    EXPECT_EQ(to_hex(w.view()), to_hex(expected)) << fill;
    EXPECT_EQ(w.to_bytes(), expected) << fill;
  }
}

// A text is written at once when it is short and fits, else by the general head: texts at the
// edge of each head width (none, one byte, 23 and 24 bytes, 255 and 256) are made to start at
// each offset near the writer's edge, and each comes out as its head and its bytes.
TEST(CborWriter, TextsOfEveryHeadWidthComeOutWholeAcrossTheInlineEdge) {
  constexpr std::size_t edge = CborWriter::kInlineBytes;
  const std::pair<std::size_t, std::string_view> sizes[] = {{0, "60"},   {1, "61"},     {23, "77"},
                                                            {24, "7818"}, {255, "78ff"}, {256, "790100"}};
  for (const auto& [size, head] : sizes) {
    const std::string text(size, 't');
    for (std::size_t fill = edge - 30; fill <= edge + 1; ++fill) {
      CborWriter w;
      w.bytes(Bytes(fill - 3, 0x01));
      w.text(text);
      w.text("end");
      const std::string expected = fmt::format("59{:04x}", fill - 3) + to_hex(Bytes(fill - 3, 0x01)) + std::string(head) +
                                   to_hex(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), size)) + "63656e64";
      EXPECT_EQ(to_hex(w.view()), expected) << size << " at " << fill;
    }
  }
}

// A vertex past the writer's own buffer (many parents) reads back as itself, and its id hashed
// where the bytes were written is the digest of the bytes it hands out.
TEST(CborWriter, VertexLargerThanTheInlineBufferKeepsItsBytesAndId) {
  for (std::size_t parents : {0, 7, 8, 20, 64}) {
    std::vector<VertexId> ids;
    for (std::size_t i = 0; i < parents; ++i) ids.push_back(testing::id_filled(static_cast<std::uint8_t>(i * 13)));
    const Vertex v = Vertex::make(event::GameEvent{"arena", "round_won"}, ids, Did("did:key:z6Mkexample"),
                                  std::nullopt, {{"zone", MetadataValue(std::string("north"))}}, Timestamp{7});
    const SharedBytes bytes = *v.to_canonical_bytes();
    EXPECT_EQ(*v.hash_canonical_bytes(), VertexId{blake3(*bytes)}) << parents;
    auto read = vertex_from_canonical_bytes(*bytes);
    ASSERT_TRUE(read) << parents;
    EXPECT_EQ(*read, v) << parents;
  }
}

}  // namespace cbor_writer_test
}  // namespace dravolumen::core
