#include "core/codec/cbor_writer.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace dravolumen::core {
namespace {

// Returns the binary16 bits of value when converting back gives the identical binary64 bits.
bool to_half_exact(double value, std::uint16_t& half) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const auto sign = static_cast<std::uint16_t>((bits >> 48) & 0x8000);
  const int exponent = static_cast<int>((bits >> 52) & 0x7ff);
  const std::uint64_t mantissa = bits & 0xfffffffffffffULL;
  if (exponent == 0x7ff) {
    if (mantissa == 0) {
      half = sign | 0x7c00;
      return true;
    }
    // A NaN survives only when its payload fits the 10 mantissa bits of binary16.
    if ((mantissa & ((1ULL << 42) - 1)) != 0) return false;
    half = static_cast<std::uint16_t>(sign | 0x7c00 | (mantissa >> 42));
    return true;
  }
  if (exponent == 0 && mantissa == 0) {
    half = sign;
    return true;
  }
  if (exponent == 0) return false;  // binary64 subnormals are far below binary16's range
  const int e = exponent - 1023;
  if (e > 15) return false;
  if (e >= -14) {
    if ((mantissa & ((1ULL << 42) - 1)) != 0) return false;
    half = static_cast<std::uint16_t>(sign | ((e + 15) << 10) | (mantissa >> 42));
    return true;
  }
  if (e < -24) return false;
  // binary16 subnormal: value = m * 2^-24 with m < 1024.
  const std::uint64_t full = mantissa | (1ULL << 52);
  const int shift = 52 - (e + 24);
  if ((full & ((1ULL << shift) - 1)) != 0) return false;
  half = static_cast<std::uint16_t>(sign | (full >> shift));
  return true;
}

}  // namespace

void CborWriter::grow(std::size_t count) {
  const std::size_t used = static_cast<std::size_t>(cursor_ - begin_);
  const std::size_t capacity = static_cast<std::size_t>(limit_ - begin_);
  const std::size_t wanted = std::max(2 * capacity, used + count);
  const bool was_inline = heap_.empty();
  heap_.resize(wanted);  // keeps what the heap buffer held
  if (was_inline) std::memcpy(heap_.data(), inline_.data(), used);
  begin_ = heap_.data();
  cursor_ = begin_ + used;
  limit_ = begin_ + heap_.size();
}

void CborWriter::long_head(std::uint8_t major, std::uint64_t argument) {
  const auto initial = static_cast<std::uint8_t>(major << 5);
  std::uint8_t buffer[9];
  int width;
  if (argument <= 0xff) {
    width = 1, buffer[0] = initial | 24;
  } else if (argument <= 0xffff) {
    width = 2, buffer[0] = initial | 25;
  } else if (argument <= 0xffffffffULL) {
    width = 4, buffer[0] = initial | 26;
  } else {
    width = 8, buffer[0] = initial | 27;
  }
  for (int i = 0; i < width; ++i) buffer[1 + i] = static_cast<std::uint8_t>(argument >> (8 * (width - 1 - i)));
  put(buffer, static_cast<std::size_t>(1 + width));
}

void CborWriter::int64(std::int64_t value) {
  if (value >= 0) {
    head(0, static_cast<std::uint64_t>(value));
  } else {
    // -1 - n never overflows for negative n.
    head(1, static_cast<std::uint64_t>(-1 - value));
  }
}

void CborWriter::bytes(ByteView value) {
  head(2, value.size());
  put(value.data(), value.size());
}

void CborWriter::long_text(std::string_view value) {
  head(3, value.size());
  put(reinterpret_cast<const std::uint8_t*>(value.data()), value.size());
}

void CborWriter::id_array(ByteView bytes) {
  head(4, bytes.size());
  // Each byte is its own unsigned integer: one byte below 24, else 0x18 and the byte.
  std::uint8_t* p = reserve(2 * bytes.size());
  for (std::uint8_t b : bytes) {
    if (b >= 24) *p++ = 0x18;
    *p++ = b;
  }
  cursor_ = p;
}

void CborWriter::float64(double value) {
  std::uint16_t half;
  if (to_half_exact(value, half)) {
    const std::uint8_t item[] = {0xf9, static_cast<std::uint8_t>(half >> 8), static_cast<std::uint8_t>(half)};
    put(item, sizeof item);
    return;
  }
  const auto single = static_cast<float>(value);
  // The comparison of bit patterns (not values) keeps NaN payloads and the sign of zero exact.
  if (std::bit_cast<std::uint64_t>(static_cast<double>(single)) == std::bit_cast<std::uint64_t>(value)) {
    const auto bits = std::bit_cast<std::uint32_t>(single);
    std::uint8_t item[5] = {0xfa};
    for (int i = 0; i < 4; ++i) item[1 + i] = static_cast<std::uint8_t>(bits >> (8 * (3 - i)));
    put(item, sizeof item);
    return;
  }
  const auto bits = std::bit_cast<std::uint64_t>(value);
  std::uint8_t item[9] = {0xfb};
  for (int i = 0; i < 8; ++i) item[1 + i] = static_cast<std::uint8_t>(bits >> (8 * (7 - i)));
  put(item, sizeof item);
}

}  // namespace dravolumen::core
