#pragma once

// Length-delimited frames of the binary RPC protocol, in both directions: a 4-byte big-endian
// payload length, then exactly that many payload bytes holding one message. Payloads above
// kMaxFramePayload are refused when their length is read, before any of them is buffered.
// No sockets here: the connection feeds what it reads and writes what frame_payload returns.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "core/base/bytes.hpp"
#include "core/base/read_buffer.hpp"

namespace dravolumen::rpc {

inline constexpr std::size_t kMaxFramePayload = 8 * 1024 * 1024;  // 8 MiB
inline constexpr std::size_t kFrameHeaderSize = 4;

// The read failures of a frame stream; `message` is the text the connection logs.
struct FrameError {
  enum class Kind : std::uint8_t {
    TooBig,          // "frame size too big"
    TruncatedFrame,  // "bytes remaining on stream": the stream ended inside a frame
  };
  Kind kind;
  std::string message;
  friend bool operator==(const FrameError&, const FrameError&) = default;
};

// The length header and the payload, in one buffer. The caller keeps payloads within
// kMaxFramePayload (the peer refuses larger ones).
core::Bytes frame_payload(core::ByteView payload);

// Splits a byte stream into frame payloads, through the one read buffer (core/base/read_buffer.hpp):
// a frame's storage grows as its bytes arrive (never the announced length up front), and storage
// grown past 64 KiB by a large frame is given back once that frame is handed out, so an idle
// connection holds little whatever it once carried. Not thread-safe: one per connection.
class FrameReader {
 public:
  explicit FrameReader(std::size_t max_payload = kMaxFramePayload) : max_payload_(max_payload) {}

  // Appends bytes read from the connection.
  void feed(core::ByteView bytes);
  // Space to read the connection's next bytes into, sized for the frame being read; then
  // commit the count read.
  std::span<char> room();
  void commit(std::size_t count) { buffer_.commit(count); }
  // The storage's size once room() has been made, without making it (what a budget is asked for).
  std::size_t grown_size() const { return buffer_.grown_size(need_); }

  // The next whole payload, nothing when more bytes are needed, or TooBig once a header
  // announces more than the limit (the reader is of no further use then).
  std::expected<std::optional<core::Bytes>, FrameError> next();

  // At the end of the stream, once next() gives nothing more: fails with TruncatedFrame when
  // the bytes of a partial frame are buffered.
  std::expected<void, FrameError> finish() const;

  // Bytes of a frame begun but not yet whole.
  std::size_t held() const { return buffer_.size(); }
  // Frames handed out so far: a change tells that the bytes held belong to a later frame.
  std::uint64_t taken() const { return taken_; }
  // The storage held now, in bytes.
  std::size_t capacity() const { return buffer_.capacity(); }

 private:
  std::size_t max_payload_;
  core::ReadBuffer buffer_;
  std::size_t need_ = kFrameHeaderSize;  // bytes the frame being read needs held in all
  std::uint64_t taken_ = 0;
};

}  // namespace dravolumen::rpc
