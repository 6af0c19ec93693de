#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/base/bytes.hpp"

namespace dravolumen::core {

// Writes CBOR items in the only form the system writes: definite lengths, no tags, every head
// argument in its shortest form, floats in the shortest width that gives back the same 64 bits.
// The bytes are hashed into vertex ids, so every byte here is part of the format.
//
// The writer holds what it wrote: up to kInlineBytes in a buffer of its own (a typical vertex
// takes about 230 bytes), past that on the heap. A byte is stored through a cursor, with no
// std::vector resize per item, whose zero-fill and out-of-line growth cost as much as hashing
// the bytes written. Not copyable: the cursor points into the writer itself.
class CborWriter {
 public:
  static constexpr std::size_t kInlineBytes = 512;

  CborWriter() {}  // user-provided, so that even `CborWriter w{}` leaves inline_ unfilled
  CborWriter(const CborWriter&) = delete;
  CborWriter& operator=(const CborWriter&) = delete;

  void uint(std::uint64_t value) { head(0, value); }
  void int64(std::int64_t value);
  void bytes(ByteView value);
  // Inline for a short text, the usual key, name or value, when the buffer has room: a vertex
  // writes a score of them, and the call and the general head cost more than the bytes.
  void text(std::string_view value) {
    const std::size_t size = value.size();
    if (size < 24 && static_cast<std::size_t>(limit_ - cursor_) > size) {
      *cursor_ = static_cast<std::uint8_t>(0x60 | size);
      if (size != 0) std::memcpy(cursor_ + 1, value.data(), size);
      cursor_ += 1 + size;
      return;
    }
    long_text(value);
  }
  void array_head(std::uint64_t count) { head(4, count); }
  void map_head(std::uint64_t count) { head(5, count); }
  void boolean(bool value) { put(value ? 0xf5 : 0xf4); }
  void null() { put(0xf6); }
  void float64(double value);

  // An array of one unsigned integer per byte: how ids and hashes appear in canonical bytes.
  void id_array(ByteView bytes);

  void head(std::uint8_t major, std::uint64_t argument) {
    if (argument < 24) {
      put(static_cast<std::uint8_t>(major << 5 | argument));
    } else {
      long_head(major, argument);
    }
  }

  // What was written so far; valid until the next write.
  ByteView view() const { return ByteView(begin_, static_cast<std::size_t>(cursor_ - begin_)); }
  // A copy of what was written, in a buffer of exactly its size.
  Bytes to_bytes() const { return Bytes(begin_, cursor_); }

 private:
  // Room for `count` more bytes at the cursor.
  std::uint8_t* reserve(std::size_t count) {
    if (static_cast<std::size_t>(limit_ - cursor_) < count) grow(count);
    return cursor_;
  }
  void grow(std::size_t count);
  void long_head(std::uint8_t major, std::uint64_t argument);
  void long_text(std::string_view value);
  void put(std::uint8_t byte) {
    *reserve(1) = byte;
    ++cursor_;
  }
  void put(const std::uint8_t* bytes, std::size_t count) {
    if (count == 0) return;
    std::memcpy(reserve(count), bytes, count);
    cursor_ += count;
  }

  std::array<std::uint8_t, kInlineBytes> inline_;
  Bytes heap_;  // empty until the inline buffer is outgrown; then begin_ points into it
  std::uint8_t* begin_ = inline_.data();
  std::uint8_t* cursor_ = begin_;
  std::uint8_t* limit_ = begin_ + kInlineBytes;
};

}  // namespace dravolumen::core
