#include "rpc/binrpc/binrpc_frame.hpp"

namespace dravolumen::rpc {

namespace {

constexpr std::size_t kFrameLargeBuffer = 64 * 1024;

}  // namespace

core::Bytes frame_payload(core::ByteView payload) {
  core::Bytes out;
  out.reserve(kFrameHeaderSize + payload.size());
  const auto length = static_cast<std::uint32_t>(payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

void FrameReader::feed(core::ByteView bytes) {
  // Drop what was handed out before growing, so the buffer holds at most one frame and the
  // bytes of one read beyond it.
  if (start_ > 0 && start_ * 2 >= buffer_.size()) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::expected<std::optional<core::Bytes>, FrameError> FrameReader::next() {
  const std::size_t available = buffer_.size() - start_;
  if (available < kFrameHeaderSize) return std::nullopt;
  const std::uint8_t* p = buffer_.data() + start_;
  const std::size_t length = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) |
                             (std::size_t{p[2]} << 8) | std::size_t{p[3]};
  if (length > max_payload_) return std::unexpected(FrameError{FrameError::Kind::TooBig, "frame size too big"});
  if (available - kFrameHeaderSize < length) return std::nullopt;
  core::Bytes payload(p + kFrameHeaderSize, p + kFrameHeaderSize + length);
  start_ += kFrameHeaderSize + length;
  ++taken_;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  release_if_large();
  return payload;
}

// A large rest (the next large frame already read) stays where it is, rather than being copied
// after every frame; it is released at a later frame's end.
void FrameReader::release_if_large() {
  if (buffer_.capacity() <= kFrameLargeBuffer || held() > kFrameLargeBuffer / 2) return;
  core::Bytes kept(buffer_.begin() + static_cast<std::ptrdiff_t>(start_), buffer_.end());
  buffer_.swap(kept);
  start_ = 0;
}

std::expected<void, FrameError> FrameReader::finish() const {
  if (buffer_.size() != start_) {
    return std::unexpected(FrameError{FrameError::Kind::TruncatedFrame, "bytes remaining on stream"});
  }
  return {};
}

}  // namespace dravolumen::rpc
