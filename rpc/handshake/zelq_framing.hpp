#pragma once

// The two framings of the family handshake channel on one Unix stream, read through the one
// stream reader (rpc/net/stream_reader.hpp) per connection. Asio: include from server sources
// only.
//
//   frame  a 4-byte big-endian payload length, then the payload (0 bytes is a valid payload)
//   line   the bytes up to the first "\n"; one "\r" before it is dropped, any other "\r" stays
//
// The buffer starts with the bytes the connection's router already took, and every stage
// (handshake, negotiation, sealed loop, plain JSON-RPC) reads through it and hands on what it
// holds unread (`take_unread`), so no byte of the client's is lost, yet the socket is read in
// chunks, not one byte at a time. Limits are inclusive and checked before anything is
// allocated for the message: a length above the caller's `max` fails, and nothing more of that
// frame is read.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include "rpc/net/stream_reader.hpp"

namespace dravolumen::rpc {

// The limit of a frame's payload and of a line after the handshake.
inline constexpr std::size_t kZelqMaxMessageBytes = 16 * 1024 * 1024;
// The limit before the client has proven the seed: a handshake message is under 300 bytes, and
// a thousand unproven connections must not hold 16 MiB each.
inline constexpr std::size_t kZelqMaxHandshakeMessageBytes = 65536;

enum class ZelqIoKind : std::uint8_t { UnexpectedEof, InvalidData, WriteZero, TimedOut, Other };

struct ZelqIoError {
  ZelqIoKind kind = ZelqIoKind::Other;
  std::string text;
};

// How long one read or write may wait (the one rule of every reader, stall_io.hpp).
using ZelqWait = ReadWait;

class ZelqStream {
 public:
  using Socket = boost::asio::local::stream_protocol::socket;

  // `already_read`: bytes taken off the socket before; `input_ended`: whether the socket's end
  // was read already (it is then never read again: a read after the end would wait forever).
  ZelqStream(Socket& socket, std::string already_read, bool input_ended, AnswerBudget* requests = nullptr);

  // One frame's payload, at most `max` bytes. Fails: UnexpectedEof "early eof" when the stream
  // ends inside the header or the payload (`ended_cleanly()` tells whether it ended before the
  // header's first byte); InvalidData "ZELQ frame too large: {n} bytes (max {max})".
  // The view is valid until the next call on this stream.
  boost::asio::awaitable<std::expected<std::string_view, ZelqIoError>> read_frame(std::size_t max,
                                                                                  const ZelqWait& wait);

  // One line without its "\n" (and one "\r" before it), at most `max` bytes. Fails:
  // UnexpectedEof "ZELQ JSON-line: connection closed before newline" (the partial line is
  // dropped); InvalidData "ZELQ JSON-line too large: {max + 1} bytes (max {max})".
  // With `end_closes`, the end of the stream closes the line instead (an empty stream gives an
  // empty line). The view is valid until the next call on this stream.
  boost::asio::awaitable<std::expected<std::string_view, ZelqIoError>> read_line(std::size_t max,
                                                                                 const ZelqWait& wait,
                                                                                 bool end_closes = false);

  // At least one more byte in hand; false at the end of the stream.
  boost::asio::awaitable<std::expected<bool, ZelqIoError>> fill(const ZelqWait& wait);

  // The 4-byte length then `payload`, written whole. Fails before writing anything:
  // InvalidData "ZELQ frame payload too large: {n} bytes" (2^32 or more), "ZELQ frame too
  // large: {n} bytes (max {max})".
  boost::asio::awaitable<std::expected<void, ZelqIoError>> write_frame(std::string_view payload, const ZelqWait& wait,
                                                                       std::size_t max = kZelqMaxMessageBytes);

  // `bytes` then "\n", written whole.
  boost::asio::awaitable<std::expected<void, ZelqIoError>> write_line(std::string_view bytes, const ZelqWait& wait);

  // Whether the last failed read ended at a message boundary (no byte of a new message held).
  bool ended_cleanly() const { return ended_cleanly_; }
  bool input_ended() const { return reader_.input_ended(); }
  // The bytes held but not yet read by anyone; they leave the stream, whose buffer (which may
  // hold the handshake's MACs) is wiped and freed.
  std::string take_unread() { return reader_.take_unread(); }
  std::string_view unread() const { return reader_.unread(); }
  Socket& socket() { return socket_; }
  // The storage the stream holds now, in bytes.
  std::size_t capacity() const { return reader_.capacity() + out_.capacity(); }

  // Shuts down the sending direction; errors are ignored (the peer may be gone).
  void shutdown_send();

 private:
  boost::asio::awaitable<std::expected<void, ZelqIoError>> write_all(std::string_view bytes, const ZelqWait& wait);

  Socket& socket_;
  StreamReader<Socket> reader_;
  bool ended_cleanly_ = false;
  std::string out_;
};

}  // namespace dravolumen::rpc
