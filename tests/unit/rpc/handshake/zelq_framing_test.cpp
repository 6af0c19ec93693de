#include "rpc/handshake/zelq_framing.hpp"

#include <functional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace dravolumen::rpc {
namespace zelq_framing_test {

namespace asio = boost::asio;

// No deadline, the usual stall time. One object, not temporaries inside co_await expressions,
// which GCC 12 mishandles.
const ZelqWait kFramingWait{};

using StreamStep = std::function<asio::awaitable<void>(ZelqStream&)>;

struct FramingRun {
  std::string written;  // what the stream wrote to the peer
  std::string unread;   // what the stream held unread at the end
};

// Sends `input` (then the end of input, unless `keep_open`) and runs `step` on the other end;
// returns what the step wrote and what it left unread.
FramingRun run_framing(std::string input, StreamStep step, std::string already_read = {}, bool keep_open = false) {
  asio::io_context io;
  asio::local::stream_protocol::socket server{io}, client{io};
  asio::local::connect_pair(server, client);
  std::thread writer([&] {
    boost::system::error_code ec;
    asio::write(client, asio::buffer(input), ec);
    if (!keep_open) client.shutdown(asio::socket_base::shutdown_send, ec);
  });
  FramingRun run;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        ZelqStream stream(server, std::move(already_read), false);
        co_await step(stream);
        run.unread = stream.take_unread();
        boost::system::error_code ec;
        server.shutdown(asio::socket_base::shutdown_both, ec);
      },
      asio::detached);
  io.run();
  writer.join();
  if (keep_open) client.shutdown(asio::socket_base::shutdown_send);
  boost::system::error_code ec;
  asio::read(client, asio::dynamic_buffer(run.written), ec);
  return run;
}

std::string frame_header(std::uint32_t length) {
  return std::string{static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                     static_cast<char>(length)};
}

// The outcome of one read as text: the bytes, or "error: {text}".
std::string outcome_text(const std::expected<std::string_view, ZelqIoError>& read) {
  return read ? std::string(*read) : "error: " + read.error().text;
}

TEST(ZelqFraming, FramesAreReadExactlyAndLimitsHoldBeforeAnyPayload) {
  struct Case {
    std::string input;
    std::size_t max;
    std::string read;
    std::string unread;
  };
  const Case cases[] = {
      {frame_header(0) + "next", 8, "", "next"},
      {frame_header(8) + "12345678tail", 8, "12345678", "tail"},
      {frame_header(9) + "123456789", 8, "error: ZELQ frame too large: 9 bytes (max 8)", "123456789"},
      {std::string("\x00\x00", 2), 8, "error: early eof", std::string("\x00\x00", 2)},
      {frame_header(5) + "abc", 8, "error: early eof", frame_header(5) + "abc"},
  };
  for (const Case& c : cases) {
    std::string read;
    const FramingRun run = run_framing(c.input, [&](ZelqStream& stream) -> asio::awaitable<void> {
      read = outcome_text(co_await stream.read_frame(c.max, kFramingWait));
    });
    EXPECT_EQ(read, c.read) << c.input.size();
    // A refused frame's header is consumed and nothing of its payload is asked for.
    EXPECT_EQ(run.unread, c.unread) << c.input.size();
  }

  // The real limit: 16 MiB exactly is a frame, one byte more is refused at its header.
  const std::string big(kZelqMaxMessageBytes, 'x');
  std::size_t size = 0;
  run_framing(frame_header(kZelqMaxMessageBytes) + big, [&](ZelqStream& stream) -> asio::awaitable<void> {
    auto frame = co_await stream.read_frame(kZelqMaxMessageBytes, kFramingWait);
    size = frame ? frame->size() : 0;
  });
  EXPECT_EQ(size, kZelqMaxMessageBytes);
  std::string refused;
  run_framing(frame_header(kZelqMaxMessageBytes + 1), [&](ZelqStream& stream) -> asio::awaitable<void> {
    refused = outcome_text(co_await stream.read_frame(kZelqMaxMessageBytes, kFramingWait));
  });
  EXPECT_EQ(refused, "error: ZELQ frame too large: 16777217 bytes (max 16777216)");
}

// A frame is given room as its bytes arrive: one that announces 16 MiB and sends 1 KiB holds a
// few KiB while it stalls, and once a large frame is read the next read is back to small room.
TEST(ZelqFraming, FramesGrowAsTheirBytesArriveAndLargeOnesAreNotKept) {
  ZelqWait short_stall;
  short_stall.stall = std::chrono::milliseconds{300};
  std::size_t held_while_waiting = 0;
  std::string stalled;
  run_framing(
      frame_header(kZelqMaxMessageBytes) + std::string(1024, 'x'),
      [&](ZelqStream& stream) -> asio::awaitable<void> {
        stalled = outcome_text(co_await stream.read_frame(kZelqMaxMessageBytes, short_stall));
        held_while_waiting = stream.capacity();
      },
      {}, true);
  EXPECT_EQ(stalled, "error: no progress for 300 ms while a request was being read");
  EXPECT_LT(held_while_waiting, 64u * 1024);

  std::size_t after_large = 0;
  run_framing(frame_header(1u << 20) + std::string(1u << 20, 'y') + frame_header(2) + "ok",
              [&](ZelqStream& stream) -> asio::awaitable<void> {
                (void)co_await stream.read_frame(kZelqMaxMessageBytes, kFramingWait);
                auto small = co_await stream.read_frame(kZelqMaxMessageBytes, kFramingWait);
                EXPECT_EQ(outcome_text(small), "ok");
                after_large = stream.capacity();
              });
  EXPECT_LT(after_large, 64u * 1024);
}

TEST(ZelqFraming, LinesEndAtTheFirstNewlineAndLeaveWhatFollows) {
  struct Case {
    std::string input;
    std::size_t max;
    std::string read;
    std::string unread;
  };
  const Case cases[] = {
      {"abc\r\n", 16, "abc", ""},
      {"abc\r\r\n", 16, "abc\r", ""},
      {"a\rb\n", 16, "a\rb", ""},
      {"\n", 16, "", ""},
      {"\r\n", 16, "", ""},
      {"abc", 16, "error: ZELQ JSON-line: connection closed before newline", "abc"},
      {"12345678\n", 8, "12345678", ""},
      {"123456789\n", 8, "error: ZELQ JSON-line too large: 9 bytes (max 8)", "123456789\n"},
      // The "\r" counts while it is held: eight bytes and CR LF do not fit in eight.
      {"12345678\r\n", 8, "error: ZELQ JSON-line too large: 9 bytes (max 8)", "12345678\r\n"},
      // A line and a frame sent in one write: the frame stays for the next reader.
      {"{}\n" + frame_header(2) + "{}", 16, "{}", frame_header(2) + "{}"},
  };
  for (const Case& c : cases) {
    std::string read;
    const FramingRun run = run_framing(c.input, [&](ZelqStream& stream) -> asio::awaitable<void> {
      read = outcome_text(co_await stream.read_line(c.max, kFramingWait));
    });
    EXPECT_EQ(read, c.read) << c.input;
    EXPECT_EQ(run.unread, c.unread) << c.input;
  }
}

TEST(ZelqFraming, BytesAlreadyReadComeFirstAndTheEndCanCloseALine) {
  std::string first;
  std::string second;
  run_framing("c\nrest", [&](ZelqStream& stream) -> asio::awaitable<void> {
    first = outcome_text(co_await stream.read_line(64, kFramingWait));
    second = outcome_text(co_await stream.read_line(64, kFramingWait, true));
  }, "ab");
  EXPECT_EQ(first, "abc");
  EXPECT_EQ(second, "rest");
}

TEST(ZelqFraming, WritersFrameWholeMessagesAndRefuseOversizeOnesUnwritten) {
  std::string outcome;
  const FramingRun run = run_framing("", [&](ZelqStream& stream) -> asio::awaitable<void> {
    (void)co_await stream.write_line("", kFramingWait);
    (void)co_await stream.write_line("{}", kFramingWait);
    (void)co_await stream.write_frame("", kFramingWait);
    (void)co_await stream.write_frame("abc", kFramingWait);
    auto refused = co_await stream.write_frame("123456789", kFramingWait, 8);
    outcome = refused ? "written" : refused.error().text;
  });
  EXPECT_EQ(run.written, "\n{}\n" + frame_header(0) + frame_header(3) + "abc");
  EXPECT_EQ(outcome, "ZELQ frame too large: 9 bytes (max 8)");
}

TEST(ZelqFraming, AWaitPastTheDeadlineFailsWithItsText) {
  std::string outcome;
  run_framing("\x00\x00", [&](ZelqStream& stream) -> asio::awaitable<void> {
    const ZelqWait wait{std::chrono::steady_clock::now() + std::chrono::milliseconds(50), "handshake not completed in time"};
    auto read = co_await stream.read_frame(64, wait);
    outcome = read ? "read" : read.error().text;
  }, {}, true);
  EXPECT_EQ(outcome, "handshake not completed in time");
}

}  // namespace zelq_framing_test
}  // namespace dravolumen::rpc
