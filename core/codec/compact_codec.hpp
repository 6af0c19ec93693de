#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/blake3_hash.hpp"
#include "core/base/bytes.hpp"
#include "core/base/uuid.hpp"

// The primitives of the binary RPC protocol's compact encoding: little-endian, no field names,
// no type tags, so both sides must agree on every field's order and type.
//
//   varint    <= 250 one byte; else marker 251/252/253 and 2/4/8 bytes little-endian.
//             Writers use the shortest form; readers accept any form. 254 and 255 are refused.
//   zigzag    signed 64-bit as (n << 1) ^ (n >> 63), then varint
//   u8, bool  one raw byte; a bool is 0 or 1
//   f64       the 8 IEEE 754 bytes, little-endian
//   text      varint byte length, then UTF-8 (checked when read); byte string likewise, unchecked
//   option    tag 0 (absent) or 1 followed by the value
//   list/map  varint count, then the elements (a map: key then value per entry)
//   enum      variant index as a u32 varint, then the variant's fields
//   UUID      varint length 16, then the 16 bytes in the order of the text form
//   hash32    32 raw bytes, no length
//   duration  seconds as varint, then nanoseconds as u32 varint
//
// Reading is one forward pass over a borrowed span; after a failed read the cursor's position
// is of no use and the caller discards everything it has read of the value. The codec holds no state beyond
// one reader or writer, so any number of them run at once.
namespace dravolumen::core {

enum class CompactErrorKind : std::uint8_t {
  EndOfInput,        // "io error: unexpected end of file"
  VarintU128,        // marker 254
  VarintReserved,    // marker 255
  U32Range,          // "Invalid u32 {}: you may have a version disagreement?"
  VariantIndex,      // "invalid value: integer `{}`, expected {}"
  InvalidBool,       // "invalid u8 while decoding bool, expected 0 or 1, found {}"
  InvalidTag,        // "tag for enum is not valid, found {}"
  InvalidUtf8,       // "string is not valid utf8: {}"
  UuidLength,        // "UUID parsing failed: invalid length: expected 16 bytes, found {}"
  DurationOverflow,  // "overflow deserializing Duration"
  DepthLimit,        // a recursive value nested beyond its bound
  TrailingBytes,     // "Slice had bytes remaining after deserialization": a whole message left bytes
};

// A decoding failure: its kind and the exact text the peer or the log will see.
struct CompactError {
  CompactErrorKind kind;
  std::string message;

  friend bool operator==(const CompactError&, const CompactError&) = default;
};

template <class T>
using CompactResult = std::expected<T, CompactError>;

// The refusal of an enum index: "invalid value: integer `{index}`, expected {expected}".
// Enum readers pass "variant index 0 <= i < {count}"; a reader with its own expectation (a
// two-way result marker, say) passes that text.
CompactError compact_invalid_value(std::uint64_t index, std::string_view expected);

// At most this many bytes' worth of elements are reserved ahead of reading a list, whatever
// count the input announces; the list grows past it only as elements actually arrive.
inline constexpr std::size_t kCompactReserveCapBytes = std::size_t{1} << 20;

// How many elements of T to reserve for an announced count.
template <class T>
constexpr std::size_t compact_reserve_count(std::uint64_t count) {
  constexpr std::size_t cap = std::max<std::size_t>(1, kCompactReserveCapBytes / sizeof(T));
  return count < cap ? static_cast<std::size_t>(count) : cap;
}

// A span of time as the compact encoding carries it. A decoded value always has
// nanoseconds below one billion (larger counts carry into the seconds).
struct CompactDuration {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;

  friend bool operator==(const CompactDuration&, const CompactDuration&) = default;
};

inline constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

// Zigzag maps small magnitudes of either sign to small codes: 0, -1, 1, -2 become 0, 1, 2, 3.
constexpr std::uint64_t compact_zigzag_encode(std::int64_t value) {
  return (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63);
}
constexpr std::int64_t compact_zigzag_decode(std::uint64_t code) {
  return static_cast<std::int64_t>((code >> 1) ^ (0 - (code & 1)));
}

// The byte count of a varint in its shortest form: 1, 3, 5 or 9.
constexpr std::size_t compact_varint_size(std::uint64_t value) {
  return value <= 250 ? 1 : value <= 0xFFFF ? 3 : value <= 0xFFFFFFFF ? 5 : 9;
}

// Cursor over a borrowed input. Every read consumes exactly its value's bytes on success.
class CompactReader {
 public:
  explicit CompactReader(ByteView input) : input_(input) {}

  std::size_t remaining() const { return input_.size() - pos_; }
  // Bytes consumed so far.
  std::size_t position() const { return pos_; }
  ByteView rest() const { return input_.subspan(pos_); }

  // The next n bytes, borrowed from the input.
  CompactResult<ByteView> take(std::size_t n);

  CompactResult<std::uint64_t> read_varint();
  CompactResult<std::uint32_t> read_u32();
  CompactResult<std::int64_t> read_zigzag();
  CompactResult<std::uint8_t> read_u8();
  CompactResult<bool> read_bool();
  CompactResult<double> read_f64();
  // Validated UTF-8; the view borrows the input.
  CompactResult<std::string_view> read_text_view();
  CompactResult<std::string> read_text();
  // The view borrows the input.
  CompactResult<ByteView> read_bytes_view();
  CompactResult<Bytes> read_bytes();
  // True when a value follows.
  CompactResult<bool> read_option_tag();
  // The element count of a list or map. Not trusted for memory: see compact_reserve_count.
  CompactResult<std::uint64_t> read_count() { return read_varint(); }
  CompactResult<Uuid> read_uuid();
  CompactResult<Hash32> read_hash32();
  CompactResult<CompactDuration> read_duration();
  CompactResult<std::optional<CompactDuration>> read_optional_duration();
  // A u32 index checked to be below variant_count.
  CompactResult<std::uint32_t> read_enum_index(std::uint32_t variant_count);

 private:
  ByteView input_;
  std::size_t pos_ = 0;
};

// Reads a list: the count, then read_element(reader) -> CompactResult<T> that many times.
// Reserves at most kCompactReserveCapBytes worth of elements up front, so a count larger than
// the input ends in EndOfInput rather than in a large allocation.
template <class T, class ReadElement>
CompactResult<std::vector<T>> read_compact_list(CompactReader& reader, ReadElement&& read_element) {
  auto count = reader.read_count();
  if (!count) return std::unexpected(std::move(count.error()));
  std::vector<T> list;
  list.reserve(compact_reserve_count<T>(*count));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto element = read_element(reader);
    if (!element) return std::unexpected(std::move(element.error()));
    list.push_back(std::move(*element));
  }
  return list;
}

// Reads a map into a std::map-like container: the count, then read_key and read_value per
// entry. A key that repeats replaces the earlier value. Node containers allocate per entry, so
// only what arrives is ever allocated.
template <class Map, class ReadKey, class ReadValue>
CompactResult<Map> read_compact_map(CompactReader& reader, ReadKey&& read_key,
                                    ReadValue&& read_value) {
  auto count = reader.read_count();
  if (!count) return std::unexpected(std::move(count.error()));
  Map map;
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto key = read_key(reader);
    if (!key) return std::unexpected(std::move(key.error()));
    auto value = read_value(reader);
    if (!value) return std::unexpected(std::move(value.error()));
    map.insert_or_assign(std::move(*key), std::move(*value));
  }
  return map;
}

// Appends values to a growable buffer, varints always in the shortest form. Cannot fail.
class CompactWriter {
 public:
  explicit CompactWriter(Bytes& out) : out_(out) {}

  Bytes& buffer() { return out_; }
  void reserve(std::size_t additional) { out_.reserve(out_.size() + additional); }

  void write_raw(ByteView bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  void write_varint(std::uint64_t value);
  void write_u32(std::uint32_t value) { write_varint(value); }
  void write_zigzag(std::int64_t value) { write_varint(compact_zigzag_encode(value)); }
  void write_u8(std::uint8_t value) { out_.push_back(value); }
  void write_bool(bool value) { out_.push_back(value ? 1 : 0); }
  void write_f64(double value);
  void write_text(std::string_view text);
  void write_bytes(ByteView bytes);
  void write_option_tag(bool present) { out_.push_back(present ? 1 : 0); }
  void write_count(std::uint64_t count) { write_varint(count); }
  void write_uuid(const Uuid& uuid);
  void write_hash32(const Hash32& hash) { write_raw(hash); }
  void write_duration(const CompactDuration& duration);
  void write_optional_duration(const std::optional<CompactDuration>& duration);
  void write_enum_index(std::uint32_t index) { write_varint(index); }

 private:
  Bytes& out_;
};

// Mirrors CompactWriter's interface and only adds up the bytes it would append, so that an
// encoder written once over either gives an exact size pass.
class CompactSizer {
 public:
  std::size_t size() const { return size_; }

  void write_raw(ByteView bytes) { size_ += bytes.size(); }
  void write_varint(std::uint64_t value) { size_ += compact_varint_size(value); }
  void write_u32(std::uint32_t value) { write_varint(value); }
  void write_zigzag(std::int64_t value) { write_varint(compact_zigzag_encode(value)); }
  void write_u8(std::uint8_t) { size_ += 1; }
  void write_bool(bool) { size_ += 1; }
  void write_f64(double) { size_ += 8; }
  void write_text(std::string_view text) { write_varint(text.size()); size_ += text.size(); }
  void write_bytes(ByteView bytes) { write_varint(bytes.size()); size_ += bytes.size(); }
  void write_option_tag(bool) { size_ += 1; }
  void write_count(std::uint64_t count) { write_varint(count); }
  void write_uuid(const Uuid&) { size_ += 17; }
  void write_hash32(const Hash32&) { size_ += 32; }
  void write_duration(const CompactDuration& duration) {
    write_varint(duration.seconds);
    write_u32(duration.nanoseconds);
  }
  void write_optional_duration(const std::optional<CompactDuration>& duration) {
    size_ += 1;
    if (duration) write_duration(*duration);
  }
  void write_enum_index(std::uint32_t index) { write_varint(index); }

 private:
  std::size_t size_ = 0;
};

}  // namespace dravolumen::core
