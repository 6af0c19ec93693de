/*
 * Checks length-prefixed framing in both directions: frame_payload builds the bytes, a FrameReader
 * takes them in pieces, and next() must give the payloads back. After a feed, next() is drained
 * until it succeeds without holding a frame, which means more bytes are needed; an error is a
 * separate outcome. Once the input is over, finish() tells a stream that stopped between frames
 * from one cut inside a frame.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/binrpc/binrpc_frame.hpp"
#include "unit/core/test_support.hpp"

namespace dravolumen::rpc {
namespace binrpc_frame_test {

using core::Bytes;
using core::testing::hex_bytes;

TEST(FramePayload, PrefixesTheBigEndianLength) {
  EXPECT_EQ(frame_payload(hex_bytes("05 00 03 00")), hex_bytes("00 00 00 04 05 00 03 00"));
  EXPECT_EQ(frame_payload({}), hex_bytes("00 00 00 00"));
  // 0x010203 is 66,051 bytes, so the three low length bytes differ from each other and a swapped
  // byte order would show.
  const Bytes big(0x010203, 7);
  const Bytes framed = frame_payload(big);
  EXPECT_EQ(Bytes(framed.begin(), framed.begin() + 4), hex_bytes("00 01 02 03"));
  EXPECT_EQ(framed.size(), 4u + big.size());
}

TEST(FrameReader, SplitsFramesWhateverTheReadSizes) {
  Bytes stream = frame_payload(hex_bytes("01 02 03"));
  const Bytes second = frame_payload({});
  const Bytes third = frame_payload(hex_bytes("AA"));
  stream.insert(stream.end(), second.begin(), second.end());
  stream.insert(stream.end(), third.begin(), third.end());
  const std::vector<Bytes> expected = {hex_bytes("01 02 03"), {}, hex_bytes("AA")};

  // The stream is 7 + 4 + 5 = 16 bytes. Chunks of 5 first deliver a whole length with one payload
  // byte; a chunk of 16 delivers three frames in one feed.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{5}, stream.size()}) {
    FrameReader reader;
    std::vector<Bytes> frames;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      reader.feed(core::ByteView(stream).subspan(at, std::min(chunk, stream.size() - at)));
      while (true) {
        auto frame = reader.next();
        ASSERT_TRUE(frame) << frame.error().message;
        if (!*frame) break;
        frames.push_back(std::move(**frame));
      }
    }
    EXPECT_EQ(frames, expected) << "chunk " << chunk;
    EXPECT_TRUE(reader.finish()) << "chunk " << chunk;
  }
}

TEST(FrameReader, RefusesAnAnnouncedLengthAboveTheLimitBeforeItsBytes) {
  FrameReader reader;
  reader.feed(hex_bytes("00 80 00 01"));  // 8 MiB + 1
  auto frame = reader.next();
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error(), (FrameError{FrameError::Kind::TooBig, "frame size too big"}));

  FrameReader at_limit;
  at_limit.feed(hex_bytes("00 80 00 00"));  // exactly 8 MiB: waits for its bytes
  auto waiting = at_limit.next();
  ASSERT_TRUE(waiting);
  EXPECT_FALSE(*waiting);
}

TEST(FrameReader, StreamEndingInsideAFrame) {
  // Cut within the length, right after it, and after one of the two announced payload bytes.
  for (const char* partial : {"00", "00 00 00 02", "00 00 00 02 01"}) {
    FrameReader reader;
    reader.feed(hex_bytes(partial));
    auto frame = reader.next();
    ASSERT_TRUE(frame);
    EXPECT_FALSE(*frame);
    EXPECT_EQ(reader.finish().error(), (FrameError{FrameError::Kind::TruncatedFrame, "bytes remaining on stream"}))
        << partial;
  }
}

}  // namespace binrpc_frame_test
}  // namespace dravolumen::rpc
