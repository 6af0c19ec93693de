#pragma once

// Length-delimited frames of the binary RPC protocol, in both directions: a 4-byte big-endian
// payload length, then exactly that many payload bytes holding one message. Payloads above
// kMaxFramePayload are refused when their length is read, before any of them is buffered.
// No sockets here: the connection feeds what it reads and writes what frame_payload returns.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/base/bytes.hpp"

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

// Splits a byte stream into frame payloads. Not thread-safe: one per connection. A buffer grown
// past 64 KiB by a large frame is given back once that frame is handed out and what follows it
// is small, so an idle connection holds little whatever it once carried.
class FrameReader {
 public:
  explicit FrameReader(std::size_t max_payload = kMaxFramePayload) : max_payload_(max_payload) {}

  // Appends bytes read from the connection.
  void feed(core::ByteView bytes);

  // The next whole payload, nothing when more bytes are needed, or TooBig once a header
  // announces more than the limit (the reader is of no further use then).
  std::expected<std::optional<core::Bytes>, FrameError> next();

  // At the end of the stream, once next() gives nothing more: fails with TruncatedFrame when
  // the bytes of a partial frame are buffered.
  std::expected<void, FrameError> finish() const;

  // Bytes of a frame begun but not yet whole.
  std::size_t held() const { return buffer_.size() - start_; }
  // Frames handed out so far: a change tells that the bytes held belong to a later frame.
  std::uint64_t taken() const { return taken_; }

 private:
  void release_if_large();

  std::size_t max_payload_;
  core::Bytes buffer_;
  std::size_t start_ = 0;  // first byte of buffer_ not yet handed out
  std::uint64_t taken_ = 0;
};

}  // namespace dravolumen::rpc
