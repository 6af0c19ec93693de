#include "core/base/hex.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

namespace dravolumen::core {
namespace {

// The two digits of every byte value, one copy per byte written.
constexpr std::array<char, 512> kHexPairs = [] {
  constexpr char kDigits[] = "0123456789abcdef";
  std::array<char, 512> pairs{};
  for (int b = 0; b < 256; ++b) {
    pairs[2 * b] = kDigits[b >> 4];
    pairs[2 * b + 1] = kDigits[b & 0x0f];
  }
  return pairs;
}();

#if defined(__SSE2__)
// Ids and hashes, 16 or 32 bytes, are most of what is written and read, each request's answer
// and parents among them: 16 bytes at a time in SSE2 (every x86-64 has it) the digits cost a
// few instructions where a byte at a time cost a few per byte. Boost's hex works an iterator
// step per digit, hence these.

// 16 bytes as their 32 digits.
void hex_write_16(const std::uint8_t* in, char* out) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i nibble = _mm_set1_epi8(0x0f);
  const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), nibble);
  const __m128i low = _mm_and_si128(bytes, nibble);
  const auto digits = [](__m128i values) {
    // '0' + v, and 'a' - '0' - 10 more for the letters.
    const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(values, _mm_set1_epi8(9)), _mm_set1_epi8('a' - '0' - 10));
    return _mm_add_epi8(_mm_add_epi8(values, _mm_set1_epi8('0')), letters);
  };
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), digits(_mm_unpacklo_epi8(high, low)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), digits(_mm_unpackhi_epi8(high, low)));
}

// 16 digits of either case as their 8 bytes; false when any of them is no digit (`out` is
// then unspecified).
bool hex_read_16(const char* in, std::uint8_t* out) {
  const __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  // Signed comparisons: bytes from 0x80 up are negative and in neither range.
  const __m128i decimal = _mm_sub_epi8(chars, _mm_set1_epi8('0'));
  const __m128i is_decimal =
      _mm_and_si128(_mm_cmpgt_epi8(chars, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(chars, _mm_set1_epi8('9' + 1)));
  const __m128i lower = _mm_or_si128(chars, _mm_set1_epi8(0x20));  // only 'A'-'F' become 'a'-'f'
  const __m128i is_letter =
      _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)), _mm_cmplt_epi8(lower, _mm_set1_epi8('f' + 1)));
  if (_mm_movemask_epi8(_mm_or_si128(is_decimal, is_letter)) != 0xffff) return false;
  const __m128i values = _mm_or_si128(_mm_and_si128(is_decimal, decimal),
                                      _mm_and_si128(is_letter, _mm_sub_epi8(lower, _mm_set1_epi8('a' - 10))));
  // Each 16-bit lane holds a pair, its first digit in the low byte: high << 4 | low.
  const __m128i pairs = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(values, _mm_set1_epi16(0x00ff)), 4),
                                     _mm_srli_epi16(values, 8));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(pairs, pairs));
  return true;
}
#endif

}  // namespace

void write_hex(ByteView bytes, char* out) {
  std::size_t done = 0;
#if defined(__SSE2__)
  for (; done + 16 <= bytes.size(); done += 16) hex_write_16(bytes.data() + done, out + 2 * done);
#endif
  for (; done < bytes.size(); ++done) std::memcpy(out + 2 * done, &kHexPairs[2 * bytes[done]], 2);
}

void append_hex(std::string& out, ByteView bytes) {
  const std::size_t at = out.size();
  out.resize(at + bytes.size() * 2);
  write_hex(bytes, out.data() + at);
}

std::string to_hex(ByteView bytes) {
  std::string out;
  append_hex(out, bytes);
  return out;
}

std::optional<Bytes> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit_value(text[i]);
    const int lo = hex_digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

bool from_hex_into(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() != 2 * out.size()) return false;
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 8 <= out.size(); i += 8) {
    if (!hex_read_16(text.data() + 2 * i, out.data() + i)) return false;
  }
#endif
  // Well-formed digits are the common case: every pair is read, and a fault is looked for
  // once, at the end.
  unsigned faults = 0;
  for (; i < out.size(); ++i) {
    const unsigned pair = hex_pair_value(text[2 * i], text[2 * i + 1]);
    faults |= pair;
    out[i] = static_cast<std::uint8_t>(pair);
  }
  return faults <= 0xFF;
}

std::expected<Bytes, std::string> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected(std::string("Odd number of digits"));
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    for (std::size_t j = i; j < i + 2; ++j) {
      if (hex_digit_value(text[j]) >= 0) continue;
      const auto byte = static_cast<unsigned char>(text[j]);
      std::string shown;
      if (byte < 0x80) {
        shown.push_back(static_cast<char>(byte));
      } else {
        shown.push_back(static_cast<char>(0xC0 | byte >> 6));
        shown.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
      }
      return std::unexpected(fmt::format("Invalid character '{}' at position {}", shown, j));
    }
    out.push_back(static_cast<std::uint8_t>(hex_digit_value(text[i]) << 4 | hex_digit_value(text[i + 1])));
  }
  return out;
}

}  // namespace dravolumen::core
