/*
 * Turns integers, floats, text, ids and durations into the compact binary encoding and back. On
 * the reading side everything rests on two primitives, a bounds-checked slice and the varint
 * decoder; the composite readers chain them and pass the first error up unchanged. All of them
 * advance one shared cursor, so reads must follow the order in which the values were written. On
 * the writing side each method appends to the caller's buffer, with lengths, counts and indexes
 * going through the varint writer.
 */
#include "core/codec/compact_codec.hpp"

#include <bit>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/base/utf8.hpp"

namespace dravolumen::core {
namespace {

CompactError fail(CompactErrorKind kind, std::string message) {
  return CompactError{kind, std::move(message)};
}

CompactError end_of_input() {
  return fail(CompactErrorKind::EndOfInput, "io error: unexpected end of file");
}

// Builds the value by shifts, so the result does not depend on the host's byte order: the bytes 2C
// 01 give 0x2C | 0x01 << 8 = 300. The caller must have checked that width bytes exist, and width
// may not exceed 8, because a shift by 64 is undefined.
std::uint64_t load_le(const std::uint8_t* p, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value |= std::uint64_t{p[i]} << (8 * i);
  return value;
}

void store_le(Bytes& out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

CompactError compact_invalid_value(std::uint64_t index, std::string_view expected) {
  return fail(CompactErrorKind::VariantIndex,
              fmt::format("invalid value: integer `{}`, expected {}", index, expected));
}

// ---- reader ----

CompactResult<ByteView> CompactReader::take(std::size_t n) {
  // Compared with what is left rather than as pos_ + n, which could wrap for a huge n. On failure
  // the cursor has not moved.
  if (remaining() < n) return std::unexpected(end_of_input());
  ByteView bytes = input_.subspan(pos_, n);
  pos_ += n;
  return bytes;
}

CompactResult<std::uint64_t> CompactReader::read_varint() {
  if (remaining() == 0) return std::unexpected(end_of_input());
  const std::uint8_t marker = input_[pos_];
  // Markers up to 250 are the value itself, so small numbers cost one byte.
  if (marker <= 250) {
    ++pos_;
    return marker;
  }
  std::size_t width;
  switch (marker) {
    case 251: width = 2; break;
    case 252: width = 4; break;
    case 253: width = 8; break;
    case 254:
      return std::unexpected(
          fail(CompactErrorKind::VarintU128,
               "Invalid value (u128 range): you may have a version or configuration disagreement?"));
    default:
      return std::unexpected(
          fail(CompactErrorKind::VarintReserved,
               "Byte 255 is treated as an extension point; it should not be encoding anything.\n"
               "Are the two sides using mismatched versions or configurations of the encoding?"));
  }
  // The marker is consumed before its payload is checked, so a truncated payload leaves the cursor
  // just past the marker. The payload is not checked for being the shortest form: 251 05 00 reads
  // as 5.
  ++pos_;
  auto bytes = take(width);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return load_le(bytes->data(), width);
}

CompactResult<std::uint32_t> CompactReader::read_u32() {
  auto value = read_varint();
  if (!value) return std::unexpected(std::move(value.error()));
  if (*value > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(
        fail(CompactErrorKind::U32Range,
             fmt::format("Invalid u32 {}: you may have a version disagreement?", *value)));
  }
  return static_cast<std::uint32_t>(*value);
}

CompactResult<std::int64_t> CompactReader::read_zigzag() {
  auto code = read_varint();
  if (!code) return std::unexpected(std::move(code.error()));
  // Code 3 gives (3 >> 1) ^ all ones = 1 ^ -1 = -2; an even code has no sign bit and is simply
  // halved.
  return compact_zigzag_decode(*code);
}

CompactResult<std::uint8_t> CompactReader::read_u8() {
  if (remaining() == 0) return std::unexpected(end_of_input());
  return input_[pos_++];
}

CompactResult<bool> CompactReader::read_bool() {
  auto byte = read_u8();
  if (!byte) return std::unexpected(std::move(byte.error()));
  if (*byte > 1) {
    return std::unexpected(
        fail(CompactErrorKind::InvalidBool,
             fmt::format("invalid u8 while decoding bool, expected 0 or 1, found {}", *byte)));
  }
  return *byte == 1;
}

CompactResult<double> CompactReader::read_f64() {
  auto bytes = take(8);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Through the integer so that every bit pattern, NaN payloads included, survives.
  return std::bit_cast<double>(load_le(bytes->data(), 8));
}

CompactResult<ByteView> CompactReader::read_bytes_view() {
  auto length = read_varint();
  if (!length) return std::unexpected(std::move(length.error()));
  // Checked while the length is still 64 bits wide, so the cast below cannot cut a huge announced
  // length down to a small one where size_t is narrower.
  if (*length > remaining()) return std::unexpected(end_of_input());
  return take(static_cast<std::size_t>(*length));
}

CompactResult<Bytes> CompactReader::read_bytes() {
  auto view = read_bytes_view();
  if (!view) return std::unexpected(std::move(view.error()));
  return Bytes(view->begin(), view->end());
}

CompactResult<std::string_view> CompactReader::read_text_view() {
  auto view = read_bytes_view();
  if (!view) return std::unexpected(std::move(view.error()));
  if (auto bad = first_invalid_utf8(*view)) {
    return std::unexpected(
        fail(CompactErrorKind::InvalidUtf8,
             fmt::format("string is not valid utf8: first invalid byte at offset {}", *bad)));
  }
  // No copy is made, so the text is usable only as long as the input buffer lives; read_text
  // copies it for callers that keep it longer.
  return std::string_view(reinterpret_cast<const char*>(view->data()), view->size());
}

CompactResult<std::string> CompactReader::read_text() {
  auto view = read_text_view();
  if (!view) return std::unexpected(std::move(view.error()));
  return std::string(*view);
}

CompactResult<bool> CompactReader::read_option_tag() {
  auto tag = read_u8();
  if (!tag) return std::unexpected(std::move(tag.error()));
  if (*tag > 1) {
    return std::unexpected(fail(CompactErrorKind::InvalidTag,
                                fmt::format("tag for enum is not valid, found {}", *tag)));
  }
  return *tag == 1;
}

CompactResult<Uuid> CompactReader::read_uuid() {
  // The announced bytes are consumed before the length is judged, so a wrong length fails as
  // a length error only when the input holds them.
  auto view = read_bytes_view();
  if (!view) return std::unexpected(std::move(view.error()));
  if (view->size() != 16) {
    return std::unexpected(fail(
        CompactErrorKind::UuidLength,
        fmt::format("UUID parsing failed: invalid length: expected 16 bytes, found {}", view->size())));
  }
  Uuid uuid;
  std::memcpy(uuid.data, view->data(), 16);
  return uuid;
}

CompactResult<Hash32> CompactReader::read_hash32() {
  // The size is fixed by the format, so there is no length prefix to read, unlike a UUID.
  auto bytes = take(32);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  Hash32 hash;
  std::memcpy(hash.data(), bytes->data(), 32);
  return hash;
}

CompactResult<CompactDuration> CompactReader::read_duration() {
  auto seconds = read_varint();
  if (!seconds) return std::unexpected(std::move(seconds.error()));
  auto nanos = read_u32();
  if (!nanos) return std::unexpected(std::move(nanos.error()));
  // The nanoseconds can be any u32, up to 4294967295, so the carry is at most 4. For example 5
  // seconds and 2500000000 nanoseconds become 7 seconds and 500000000 nanoseconds.
  const std::uint64_t carry = *nanos / kNanosPerSecond;
  // Tested by subtraction because the sum itself would wrap around before it could be compared.
  if (*seconds > std::numeric_limits<std::uint64_t>::max() - carry) {
    return std::unexpected(
        fail(CompactErrorKind::DurationOverflow, "overflow deserializing Duration"));
  }
  return CompactDuration{*seconds + carry, *nanos % kNanosPerSecond};
}

CompactResult<std::optional<CompactDuration>> CompactReader::read_optional_duration() {
  auto present = read_option_tag();
  if (!present) return std::unexpected(std::move(present.error()));
  // Absence is a successful read that holds an empty optional, distinct from the error state of
  // the result.
  if (!*present) return std::optional<CompactDuration>{};
  auto duration = read_duration();
  if (!duration) return std::unexpected(std::move(duration.error()));
  return std::optional<CompactDuration>{*duration};
}

CompactResult<std::uint32_t> CompactReader::read_enum_index(std::uint32_t variant_count) {
  auto index = read_u32();
  if (!index) return std::unexpected(std::move(index.error()));
  // The bound is exclusive: with a count of 3, index 2 passes and 3 is refused. Callers can
  // therefore switch on the result without a range check of their own.
  if (*index >= variant_count) {
    return std::unexpected(compact_invalid_value(
        *index, fmt::format("variant index 0 <= i < {}", variant_count)));
  }
  return *index;
}

// ---- writer ----

void CompactWriter::write_varint(std::uint64_t value) {
  // These limits must stay equal to those in compact_varint_size, or CompactSizer would announce a
  // wrong size. The value 250 takes one byte, while 251 would read as a marker and so becomes 251
  // FB 00.
  if (value <= 250) {
    out_.push_back(static_cast<std::uint8_t>(value));
  } else if (value <= 0xFFFF) {
    out_.push_back(251);
    store_le(out_, value, 2);
  } else if (value <= 0xFFFFFFFF) {
    out_.push_back(252);
    store_le(out_, value, 4);
  } else {
    out_.push_back(253);
    store_le(out_, value, 8);
  }
}

void CompactWriter::write_f64(double value) { store_le(out_, std::bit_cast<std::uint64_t>(value), 8); }

void CompactWriter::write_text(std::string_view text) {
  // The length counts bytes, not characters. The text is not validated here, so malformed UTF-8 is
  // written as it stands and refused by read_text_view.
  write_varint(text.size());
  out_.insert(out_.end(), text.begin(), text.end());
}

void CompactWriter::write_bytes(ByteView bytes) {
  write_varint(bytes.size());
  write_raw(bytes);
}

void CompactWriter::write_uuid(const Uuid& uuid) {
  // 16 is below the marker range, so this single byte is already its varint; with the data it
  // makes the 17 bytes that CompactSizer counts.
  out_.push_back(16);
  write_raw(ByteView(uuid.data, 16));
}

void CompactWriter::write_duration(const CompactDuration& duration) {
  // The fields are written as they are, without carrying. A duration holding a full second or more
  // in its nanoseconds therefore reads back with different fields, though it spans the same time.
  write_varint(duration.seconds);
  write_u32(duration.nanoseconds);
}

void CompactWriter::write_optional_duration(const std::optional<CompactDuration>& duration) {
  write_option_tag(duration.has_value());
  if (duration) write_duration(*duration);
}

}  // namespace dravolumen::core
