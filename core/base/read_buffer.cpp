/*
 * Keeps a stream's bytes in one string, the unread ones at [start_, end_), and cuts lines and
 * frames from their front. A reader takes space from room, reads into it, commits the count, then
 * calls next_line or next_frame, and settle once the message is used. Found views point into the
 * storage, so they must be used before a call that moves or wipes it.
 */
#include "core/base/read_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/base/crypto.hpp"

namespace dravolumen::core {
namespace {

void read_buffer_wipe(std::string& bytes) {
  crypto::cleanse(std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace

ReadBuffer::ReadBuffer(std::string already_read) : storage_(std::move(already_read)) { end_ = storage_.size(); }

ReadBuffer::~ReadBuffer() { read_buffer_wipe(storage_); }

ReadBuffer::ReadBuffer(ReadBuffer&& other) noexcept
    : storage_(std::move(other.storage_)), start_(other.start_), end_(other.end_), scanned_(other.scanned_) {
  // A moved-from string has unspecified contents; clearing it makes its size agree with the zeroed
  // offsets.
  other.storage_.clear();
  other.start_ = other.end_ = other.scanned_ = 0;
}

ReadBuffer& ReadBuffer::operator=(ReadBuffer&& other) noexcept {
  if (this != &other) {
    read_buffer_wipe(storage_);
    storage_ = std::move(other.storage_);
    start_ = other.start_;
    end_ = other.end_;
    scanned_ = other.scanned_;
    other.storage_.clear();
    other.start_ = other.end_ = other.scanned_ = 0;
  }
  return *this;
}

void ReadBuffer::reallocate(std::size_t size) {
  const std::size_t held = end_ - start_;
  // Taking the larger size means a shrink cannot cut off unread bytes. scanned_ counts from
  // start_, so it stays right after the move to the front.
  std::string next(std::max(size, held), '\0');
  if (held > 0) std::memcpy(next.data(), storage_.data() + start_, held);
  read_buffer_wipe(storage_);
  storage_.swap(next);
  start_ = 0;
  end_ = held;
}

std::size_t ReadBuffer::wanted_room(std::size_t need) const {
  const std::size_t held = end_ - start_;
  // A read of less than half the first size is not worth a system call; more than the message
  // still needs is fine (a read then takes the next message's first bytes too).
  const std::size_t rest = need > held ? need - held : 1;
  // With 100 bytes held, a need of 10000 leaves 9900 and is capped at 2048; a need of 140 asks for
  // 40.
  return std::min(rest, kReadBufferInitialBytes / 2);
}

std::size_t ReadBuffer::grown_size(std::size_t need) const {
  const std::size_t held = end_ - start_;
  const std::size_t wanted = wanted_room(need);
  if (storage_.size() - held >= wanted) return storage_.size();  // after compacting, if need be
  const std::size_t doubled = std::max(storage_.size() * 2, kReadBufferInitialBytes);
  // With 4096 bytes held in full storage, a need of 1 MiB gives 8192 and a need of 5000 gives
  // exactly 5000. The last term matters when need is already met: 8192 held and a need of 4 gives
  // 8193, so there is still a byte to read into.
  return std::max(std::min(doubled, std::max(need, kReadBufferInitialBytes)), held + wanted);
}

std::span<char> ReadBuffer::room(std::size_t need) {
  const std::size_t held = end_ - start_;
  if (held == 0) start_ = end_ = scanned_ = 0;
  const std::size_t wanted = wanted_room(need);
  // The unread bytes may overlap their new place, hence memmove.
  if (storage_.size() - end_ < wanted && start_ > 0) {
    // Compacting is cheaper than growing: consumed bytes are all slack.
    std::memmove(storage_.data(), storage_.data() + start_, held);
    start_ = 0;
    end_ = held;
  }
  // start_ is 0 whenever this test holds, so it matches the one in grown_size, which then returns
  // a larger size.
  if (storage_.size() - end_ < wanted) reallocate(grown_size(need));
  return std::span<char>(storage_.data() + end_, storage_.size() - end_);
}

void ReadBuffer::consume(std::size_t count) {
  count = std::min(count, end_ - start_);
  start_ += count;
  // 10 bytes searched and 4 consumed leave 6 known to hold no newline.
  scanned_ = scanned_ > count ? scanned_ - count : 0;
  if (start_ == end_) start_ = end_ = scanned_ = 0;
}

LineScan ReadBuffer::next_line(std::size_t max) {
  const std::size_t held = end_ - start_;
  // The extra byte is for the newline itself: with max 5, "hello\n" is found at index 5.
  const std::size_t window = std::min(held, max + 1);
  if (window > scanned_) {
    const char* from = storage_.data() + start_;
    const void* found = std::memchr(from + scanned_, '\n', window - scanned_);
    if (found != nullptr) {
      const auto length = static_cast<std::size_t>(static_cast<const char*>(found) - from);
      const std::string_view text(from, length);
      start_ += length + 1;
      scanned_ = 0;
      return {LineScan::Status::Found, text};
    }
    scanned_ = window;
  }
  // Nothing is consumed here, so asking again with the same max gives the same answer.
  if (held > max) return {LineScan::Status::Overlong, {}};
  return {LineScan::Status::NeedMore, {}};
}

bool ReadBuffer::holds_line(std::size_t max) {
  const std::size_t window = std::min(end_ - start_, max + 1);
  if (window > scanned_) {
    // A hit leaves scanned_ alone, so next_line can still find this newline.
    if (std::memchr(storage_.data() + start_ + scanned_, '\n', window - scanned_) != nullptr) return true;
    scanned_ = window;
  }
  return false;
}

FrameScan ReadBuffer::next_frame(std::size_t max) {
  const std::size_t held = end_ - start_;
  if (held < 4) return {FrameScan::Status::NeedMore, {}, 4, 0};
  const auto* b = reinterpret_cast<const unsigned char*>(storage_.data() + start_);
  // Each byte is widened before its shift, so a high first byte cannot reach a sign bit. Bytes 0,
  // 0, 1, 2 give 258, a whole frame of 262.
  const std::uint64_t length =
      (std::uint64_t{b[0]} << 24) | (std::uint64_t{b[1]} << 16) | (std::uint64_t{b[2]} << 8) | std::uint64_t{b[3]};
  if (length > max) {
    consume(4);
    return {FrameScan::Status::TooLarge, {}, 0, length};
  }
  const std::size_t whole = 4 + static_cast<std::size_t>(length);
  // The header stays unread and is decoded again on the next call.
  if (held < whole) return {FrameScan::Status::NeedMore, {}, whole, length};
  const std::string_view payload(storage_.data() + start_ + 4, static_cast<std::size_t>(length));
  start_ += whole;
  scanned_ = 0;
  return {FrameScan::Status::Found, payload, whole, length};
}

void ReadBuffer::settle() {
  if (start_ == end_) start_ = end_ = scanned_ = 0;
  // Storage of 100 KiB stays with 40 KiB unread, but shrinks to 10 KiB when that much is unread.
  if (storage_.size() <= kReadBufferLargeBytes || end_ - start_ > kReadBufferLargeBytes / 2) return;
  reallocate(std::max(kReadBufferInitialBytes, end_ - start_));
}

std::string ReadBuffer::take_unread() {
  // Copied first, as held() views the storage that release wipes.
  std::string rest(held());
  release();
  return rest;
}

void ReadBuffer::release() {
  read_buffer_wipe(storage_);
  // Swapping with a temporary frees the memory, where clear() would keep the capacity.
  std::string().swap(storage_);
  start_ = end_ = scanned_ = 0;
}

}  // namespace dravolumen::core
