/*
 * Writes and reads length-prefixed frames. On the reading side, bytes enter through feed, or
 * through room and commit, and next takes out one payload per call. The two halves share need_,
 * which next updates so that the following read asks for the right amount of space.
 */
#include "rpc/binrpc/binrpc_frame.hpp"

#include <algorithm>
#include <cstring>

namespace dravolumen::rpc {

core::Bytes frame_payload(core::ByteView payload) {
  core::Bytes out;
  out.reserve(kFrameHeaderSize + payload.size());
  const auto length = static_cast<std::uint32_t>(payload.size());
  // The highest byte goes first: a 258-byte payload gets the header 0, 0, 1, 2.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

void FrameReader::feed(core::ByteView bytes) {
  while (!bytes.empty()) {
    // room takes the total to be held, not the free space wanted, and the span may be shorter than
    // the input, hence the loop.
    const std::span<char> space = buffer_.room(std::max(need_, buffer_.size() + bytes.size()));
    const std::size_t count = std::min(space.size(), bytes.size());
    std::memcpy(space.data(), bytes.data(), count);
    buffer_.commit(count);
    bytes = bytes.subspan(count);
  }
}

std::span<char> FrameReader::room() {
  buffer_.settle();
  return buffer_.room(need_);
}

std::expected<std::optional<core::Bytes>, FrameError> FrameReader::next() {
  const core::FrameScan scan = buffer_.next_frame(max_payload_);
  switch (scan.status) {
    case core::FrameScan::Status::TooLarge:
      return std::unexpected(FrameError{FrameError::Kind::TooBig, "frame size too big"});
    case core::FrameScan::Status::NeedMore:
      need_ = scan.need;
      return std::nullopt;
    case core::FrameScan::Status::Found:
      break;
  }
  // The next frame's length is still unknown, so only its header is asked for.
  need_ = kFrameHeaderSize;
  ++taken_;
  const auto* p = reinterpret_cast<const std::uint8_t*>(scan.payload.data());
  return core::Bytes(p, p + scan.payload.size());
}

std::expected<void, FrameError> FrameReader::finish() const {
  // Even a partial header of one to three bytes counts as truncation.
  if (!buffer_.empty()) {
    return std::unexpected(FrameError{FrameError::Kind::TruncatedFrame, "bytes remaining on stream"});
  }
  return {};
}

}  // namespace dravolumen::rpc
