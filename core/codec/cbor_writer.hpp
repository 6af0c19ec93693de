#pragma once

#include <cstddef>
#include <cstdint>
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
  // Appends up to 9 bytes built in a local array in one range insert.
  void put(const std::uint8_t* bytes, std::size_t count) { out_.insert(out_.end(), bytes, bytes + count); }

  Bytes& out_;
};

}  // namespace dravolumen::core
