#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/base/bytes.hpp"

namespace dravolumen::core {

// Appends CBOR items to one growable buffer in the only form the system writes: definite
// lengths, no tags, every head argument in its shortest form, floats in the shortest width
// that gives back the same 64 bits. The bytes are hashed into vertex ids, so every byte here
// is part of the format.
class CborWriter {
 public:
  explicit CborWriter(Bytes& out) : out_(out) {}

  void uint(std::uint64_t value) { head(0, value); }
  void int64(std::int64_t value);
  void bytes(ByteView value);
  void text(std::string_view value);
  void array_head(std::uint64_t count) { head(4, count); }
  void map_head(std::uint64_t count) { head(5, count); }
  void boolean(bool value) { put(value ? 0xf5 : 0xf4); }
  void null() { put(0xf6); }
  void float64(double value);

  // An array of one unsigned integer per byte: how ids and hashes appear in canonical bytes.
  void id_array(ByteView bytes);

  void head(std::uint8_t major, std::uint64_t argument);

 private:
  // Appends one byte. The lvalue picks push_back(const T&), whose capacity check and store
  // libstdc++ defines inside the class, so they inline at every call; a prvalue picks
  // push_back(T&&), which calls an out-of-line emplace_back that GCC stops inlining once the
  // unity batch around this file grows: a call for every byte written.
  void put(const std::uint8_t byte) { out_.push_back(byte); }
  // Appends `count` bytes: a resize and a copy, not a range insert, whose general routine (an
  // insert anywhere) GCC keeps out of line once the unity batch grows, and which then cost as
  // much as the hash of the bytes written.
  void put(const std::uint8_t* bytes, std::size_t count) {
    const std::size_t at = out_.size();
    out_.resize(at + count);
    if (count != 0) std::memcpy(out_.data() + at, bytes, count);
  }

  Bytes& out_;
};

}  // namespace dravolumen::core
