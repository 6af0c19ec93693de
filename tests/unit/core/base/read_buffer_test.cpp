#include "core/base/read_buffer.hpp"

#include <cstring>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace dravolumen::core {
namespace read_buffer_test {

// Copies `bytes` in as a socket read would: through room() and commit(), for a message that
// needs `need` bytes held in all.
void arrive(ReadBuffer& buffer, std::string_view bytes, std::size_t need) {
  while (!bytes.empty()) {
    const std::span<char> space = buffer.room(need);
    ASSERT_FALSE(space.empty());
    const std::size_t count = std::min(space.size(), bytes.size());
    std::memcpy(space.data(), bytes.data(), count);
    buffer.commit(count);
    bytes.remove_prefix(count);
  }
}

std::string frame(std::string_view payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  out.append(payload);
  return out;
}

// A frame that announces 16 MiB and sends 1 KiB holds a few KiB, not 16 MiB; storage grows only
// as bytes arrive, and a header over the limit is refused before any room is made for it.
TEST(ReadBuffer, GrowsAsBytesArriveAndChecksTheLimitBeforeAllocating) {
  ReadBuffer buffer;
  const std::string header("\x01\x00\x00\x00", 4);  // 16 MiB announced
  arrive(buffer, header, 4);
  FrameScan scan = buffer.next_frame(32u << 20);
  ASSERT_EQ(scan.status, FrameScan::Status::NeedMore);
  EXPECT_EQ(scan.need, 4u + (16u << 20));
  arrive(buffer, std::string(1024, 'a'), scan.need);
  EXPECT_LE(buffer.capacity(), 2 * kReadBufferInitialBytes);
  // Half of it: the storage has doubled its way there, not jumped to the whole.
  arrive(buffer, std::string(8u << 20, 'b'), scan.need);
  EXPECT_LE(buffer.capacity(), 2 * (buffer.size() + kReadBufferInitialBytes));

  ReadBuffer refused;
  arrive(refused, std::string("\x00\x80\x00\x01", 4), 4);
  const std::size_t before = refused.capacity();
  scan = refused.next_frame(8u << 20);
  EXPECT_EQ(scan.status, FrameScan::Status::TooLarge);
  EXPECT_EQ(scan.length, (8u << 20) + 1);
  EXPECT_EQ(refused.capacity(), before);
}

TEST(ReadBuffer, SplitsLinesAndFramesWhateverTheReadSizes) {
  const std::string lines = "one\r\ntwo\n\nthree";
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, lines.size()}) {
    ReadBuffer buffer;
    std::vector<std::string> got;
    for (std::size_t at = 0; at < lines.size(); at += chunk) {
      arrive(buffer, std::string_view(lines).substr(at, chunk), 64);
      for (LineScan scan = buffer.next_line(16); scan.status == LineScan::Status::Found; scan = buffer.next_line(16)) {
        got.emplace_back(scan.text);
      }
    }
    EXPECT_EQ(got, (std::vector<std::string>{"one\r", "two", ""})) << chunk;
    EXPECT_EQ(buffer.held(), "three");
  }

  const std::string frames = frame("abc") + frame("") + frame("z");
  for (std::size_t chunk : {std::size_t{1}, std::size_t{5}, frames.size()}) {
    ReadBuffer buffer;
    std::vector<std::string> got;
    std::size_t need = 4;
    for (std::size_t at = 0; at < frames.size(); at += chunk) {
      arrive(buffer, std::string_view(frames).substr(at, chunk), need);
      for (;;) {
        const FrameScan scan = buffer.next_frame(16);
        need = scan.need;
        if (scan.status != FrameScan::Status::Found) break;
        got.emplace_back(scan.payload);
      }
    }
    EXPECT_EQ(got, (std::vector<std::string>{"abc", "", "z"})) << chunk;
    EXPECT_TRUE(buffer.empty());
  }
}

// The limit counts the bytes before the "\n": max of them is a line, max + 1 without a "\n"
// is too long, whatever follows.
TEST(ReadBuffer, LineLimitIsInclusive) {
  const struct {
    std::string_view held;
    LineScan::Status status;
  } cases[] = {
      {"abcd\n", LineScan::Status::Found},
      {"abcd", LineScan::Status::NeedMore},
      {"abcde", LineScan::Status::Overlong},
      {"abcde\n", LineScan::Status::Overlong},
      {"\n", LineScan::Status::Found},
  };
  for (const auto& c : cases) {
    ReadBuffer buffer{std::string(c.held)};
    EXPECT_EQ(buffer.next_line(4).status, c.status) << c.held;
  }
}

// After a message over 64 KiB the storage goes back to its first size; what was read past the
// message stays, byte for byte.
TEST(ReadBuffer, SettlesToItsSmallSizeAfterALargeMessage) {
  ReadBuffer buffer;
  const std::string big(1u << 20, 'x');
  arrive(buffer, big + "\n" + "next", (1u << 20) + 2);
  EXPECT_GE(buffer.capacity(), 1u << 20);
  const LineScan scan = buffer.next_line(2u << 20);
  ASSERT_EQ(scan.status, LineScan::Status::Found);
  EXPECT_EQ(scan.text.size(), big.size());
  buffer.settle();
  EXPECT_LE(buffer.capacity(), kReadBufferInitialBytes);
  EXPECT_EQ(buffer.held(), "next");

  // A small buffer is left as it is: settling costs nothing on the usual path.
  ReadBuffer small{std::string("a\nb")};
  ASSERT_EQ(small.next_line(8).status, LineScan::Status::Found);
  const char* before = small.held().data();
  small.settle();
  EXPECT_EQ(small.held().data(), before);
}

// The bytes an earlier stage read are the next stage's first bytes; handing them over leaves
// nothing behind.
TEST(ReadBuffer, HandsOverUnreadBytes) {
  ReadBuffer handshake{std::string("hello\nfirst request\nsecond")};
  ASSERT_EQ(handshake.next_line(64).status, LineScan::Status::Found);
  std::string rest = handshake.take_unread();
  EXPECT_EQ(rest, "first request\nsecond");
  EXPECT_EQ(handshake.capacity(), 0u);
  EXPECT_TRUE(handshake.empty());

  ReadBuffer serving{std::move(rest)};
  const LineScan first = serving.next_line(64);
  ASSERT_EQ(first.status, LineScan::Status::Found);
  EXPECT_EQ(first.text, "first request");
  EXPECT_EQ(serving.held(), "second");
  arrive(serving, " part\n", 64);
  EXPECT_EQ(serving.next_line(64).text, "second part");
}

}  // namespace read_buffer_test
}  // namespace dravolumen::core
