/*
 * Drives the stream helpers over a real Unix socket pair, with one thread playing both sides. The
 * tests first write the peer's bytes, or close its end, and then call the helper on the
 * non-blocking end, so the data already waits in the kernel's socket buffer. Payloads must
 * therefore stay small enough to fit that buffer.
 */
#include "core/clients/transport/stream_io.hpp"

#include <string>

#include <gtest/gtest.h>

#include "unit/core/clients/transport/socket_pair.hpp"

namespace dravolumen::core {
namespace stream_io_test {

using testing::SocketPair;

// The deadline is an absolute time, so it is computed anew for every call.
StreamDeadline soon() { return StreamClock::now() + std::chrono::milliseconds(300); }

TEST(StreamLineReader, KeepsWhatFollowsALineForTheNextCall) {
  SocketPair pair;
  pair.send_all("first\nsecond\nthi");
  StreamLineReader reader(pair.ours);
  EXPECT_EQ(reader.read_line(soon(), 64).value(), "first\n");
  EXPECT_EQ(reader.pending(), "second\nthi");
  EXPECT_EQ(reader.read_line(soon(), 64).value(), "second\n");
  pair.send_all("rd\n");
  EXPECT_EQ(reader.read_line(soon(), 64).value(), "third\n");
  // Nothing is buffered and the peer is still open, so this read waits out its 300 ms. The reader
  // stays usable after the timeout, as the next read shows.
  auto silent = reader.read_line(soon(), 64);
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().timed_out());
  pair.send_all("tail");
  pair.close_theirs();
  // The end of the stream also ends a line, so "tail" comes back without a newline. The empty
  // string after it marks the end: a blank line would still carry its "\n".
  EXPECT_EQ(reader.read_line(soon(), 64).value(), "tail");
  EXPECT_EQ(reader.read_line(soon(), 64).value(), "");
}

TEST(StreamLineReader, CapCountsTheNewline) {
  // Against the cap of 8, seven characters plus the newline fit and eight plus the newline do not.
  // The third input has no newline at all and is refused for its length, not left to time out.
  for (const auto& [bytes, ok] : {std::pair<std::string, bool>{"1234567\n", true}, {"12345678\n", false},
                                  {"123456789", false}}) {
    SocketPair pair;
    pair.send_all(bytes);
    auto line = stream_read_line(pair.ours, soon(), 8);
    EXPECT_EQ(line.has_value(), ok) << bytes;
    if (!ok) {
      EXPECT_EQ(line.error().kind, StreamIoError::Kind::TooLong) << bytes;
    }
  }
}

TEST(StreamIo, ReadToEndUnderItsCap) {
  SocketPair pair;
  pair.send_all(std::string(10, 'a'));
  pair.close_theirs();
  // Ten bytes under a cap of ten pass; an eleventh byte turns the result into TooLong.
  EXPECT_EQ(stream_read_to_end(pair.ours, soon(), 10).value(), std::string(10, 'a'));
  SocketPair over;
  over.send_all(std::string(11, 'a'));
  over.close_theirs();
  EXPECT_EQ(stream_read_to_end(over.ours, soon(), 10).error().kind, StreamIoError::Kind::TooLong);
}

TEST(StreamIo, WriteToAClosedPeerFailsWithoutASignal) {
  SocketPair pair;
  pair.close_theirs();
  // A plain write to a closed stream raises SIGPIPE, which by default ends the process, so
  // reaching the next assertion is part of what is tested.
  auto written = stream_write_all(pair.ours, "x", soon());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, StreamIoError::Kind::Failed);
  EXPECT_FALSE(written.error().text.empty());
}

}  // namespace stream_io_test
}  // namespace dravolumen::core
