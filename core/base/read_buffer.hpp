#pragma once

// The one buffer every reader of a peer's stream reads through: the inbound lines and frames
// of every transport and the blocking outbound exchanges. What a peer can make it hold is
// bounded by the caller's limit, and what a large message once took is given back:
//   - it starts small (kReadBufferInitialBytes) and grows by doubling as bytes arrive, never
//     past what the message being read needs (`room`): a frame that announces 16 MiB and sends
//     1 KiB holds a few KiB, not 16 MiB;
//   - the caller's limit is checked on what is held or announced before anything is allocated
//     for it (`next_line`, `next_frame`);
//   - once a message is done with, storage grown past kReadBufferLargeBytes goes back to the
//     small size (`settle`), so an idle connection holds little whatever it once carried;
//   - storage let go (grown, shrunk, handed over, destroyed) is wiped first: a handshake's MAC
//     or any other secret a peer sent does not linger in freed memory.
// The bytes not yet consumed are handed from one stage of a connection to the next with
// `take_unread` (or by constructing the next stage's buffer from them), so none is lost.
// Not thread-safe: one per stream.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace dravolumen::core {

// A fresh or settled buffer's size: a usual request fits in one read of it.
inline constexpr std::size_t kReadBufferInitialBytes = 4096;
// Storage above this is given back once the message that grew it is done with.
inline constexpr std::size_t kReadBufferLargeBytes = 64 * 1024;

// The outcome of looking for the next line in what is held.
struct LineScan {
  enum class Status : std::uint8_t {
    Found,     // `text` is the line without its "\n" (a "\r" before it stays); it is consumed
    NeedMore,  // fewer than max + 1 bytes held, no "\n" among them
    Overlong,  // max + 1 bytes or more held, no "\n" among the first max + 1: too long
  };
  Status status = Status::NeedMore;
  std::string_view text;
};

// The outcome of looking for the next length-prefixed frame (a 4-byte big-endian payload
// length, then the payload) in what is held.
struct FrameScan {
  enum class Status : std::uint8_t {
    Found,     // `payload` is the payload; header and payload are consumed
    NeedMore,  // `need` bytes must be held for the frame to be whole (4 before its header)
    TooLarge,  // the header announces `length` > max; the header is consumed, nothing more
  };
  Status status = Status::NeedMore;
  std::string_view payload;
  std::size_t need = 4;
  std::uint64_t length = 0;
};

class ReadBuffer {
 public:
  ReadBuffer() = default;
  // Starts with `already_read` held (bytes an earlier stage took off the stream).
  explicit ReadBuffer(std::string already_read);
  ~ReadBuffer();
  ReadBuffer(ReadBuffer&& other) noexcept;
  ReadBuffer& operator=(ReadBuffer&& other) noexcept;
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;

  // The bytes held, not yet consumed. Valid until the next call of room, settle or take_unread.
  std::string_view held() const { return std::string_view(storage_.data() + start_, end_ - start_); }
  std::size_t size() const { return end_ - start_; }
  bool empty() const { return end_ == start_; }
  // The storage this buffer holds now, in bytes.
  std::size_t capacity() const { return storage_.size(); }

  // Space to read into after what is held, for a message that needs `need` bytes held in all
  // (a frame's whole length, a line's limit + 1): the storage grows by doubling toward that,
  // never past max(need, held + 1). At least one byte; call commit with the count read.
  std::span<char> room(std::size_t need);
  void commit(std::size_t count) { end_ += count; }
  // The storage's size once room(need) has been made, without making it: what a reader asks
  // a budget for before anything is allocated.
  std::size_t grown_size(std::size_t need) const;
  // Drops `count` bytes from the front of what is held.
  void consume(std::size_t count);

  // The next line of at most `max` bytes before its "\n" (a "\r" there counted), see LineScan.
  LineScan next_line(std::size_t max);
  // Whether a whole line ("\n") is held, within the first `max` + 1 bytes.
  bool holds_line(std::size_t max);
  // The next frame of at most `max` payload bytes, see FrameScan.
  FrameScan next_frame(std::size_t max);

  // A message is done with: storage grown past kReadBufferLargeBytes goes back to the initial
  // size when what is held is small (a large rest, the next message already read, stays until
  // a later message's end rather than being copied now).
  void settle();
  // The bytes held, in a string of their own size; the buffer is wiped and empty after.
  std::string take_unread();
  // Wipes and frees the storage; nothing is held after.
  void release();

 private:
  std::size_t wanted_room(std::size_t need) const;
  // Moves storage to `size` bytes (at least what is held), wiping the old.
  void reallocate(std::size_t size);

  std::string storage_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::size_t scanned_ = 0;  // no "\n" stands in [start_, start_ + scanned_)
};

}  // namespace dravolumen::core
