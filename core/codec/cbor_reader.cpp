/*
 * Turns CBOR bytes into heads, strings, names and integers, and builds the error texts for items
 * that do not fit. Control starts at read_head(), which moves the position past one head; the
 * caller must then consume the content that head announces before reading on. A head that has to
 * be looked at twice goes through one held slot, which read_head() empties before it touches the
 * input again. Containers are walked with CborEntries, and the recursive paths hold a
 * CborNestingLevel, so depth draws on one shared budget. Errors travel back as values, and the
 * position is not rewound after one.
 */
#include "core/codec/cbor_reader.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/codec/debug_writer.hpp"
#include "core/codec/json.hpp"

namespace dravolumen::core {
namespace {

// Wide enough for a 16-byte big number and for n + 1 when n is the largest 64-bit argument. The
// __extension__ prefix keeps pedantic builds from warning about the non-standard type.
__extension__ using U128 = unsigned __int128;

// Kept unsigned so that it compares with arguments without a sign conversion. It bounds both
// signs: -1 - n fits in 64 signed bits exactly when n is at most 2^63 - 1.
constexpr std::uint64_t kInt64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Fills the buffer from its end, since division yields the lowest digit first. The largest value,
// 2^128 - 1, has 39 digits, so 40 characters suffice without a terminator.
std::string u128_to_decimal(U128 value) {
  char digits[40];
  char* p = digits + sizeof digits;
  // The test comes after the body so that zero still yields the one digit "0".
  do {
    *--p = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  return std::string(p, digits + sizeof digits);
}

// The text of -1 - n for a negative integer's argument n, exact for every n.
std::string negative_decimal(U128 n) { return "-" + u128_to_decimal(n + 1); }

std::string integer_text(std::string_view digits) { return fmt::format("integer `{}`", digits); }

void append_integer_description(std::string& out, const CborHead& head) {
  if (head.is(CborMajor::Unsigned)) {
    out += integer_text(fmt::format("{}", head.argument));
  } else {
    out += integer_text(negative_decimal(head.argument));
  }
}

// The magnitude of a big number whose tag head has been read: the byte string after it,
// leading zeros dropped, at most 16 significant bytes.
CborResult<U128> read_big_magnitude(CborDecoder& d) {
  // Tags are not skipped here: a further tag between the big number's tag and its byte string is
  // refused as an invalid type.
  CborResult<CborHead> head = d.read_head();
  if (!head) return std::unexpected(std::move(head.error()));
  if (!head->is(CborMajor::Bytes)) {
    return std::unexpected(CborDecodeError::invalid_type(describe_cbor_head(*head), "bytes"));
  }
  U128 magnitude = 0;
  std::size_t significant = 0;
  bool too_many = false;
  CborResult<void> read = d.read_chunks(*head, [&](ByteView chunk) {
    for (std::uint8_t b : chunk) {
      // Zeros are dropped only until the first non-zero byte; later ones count. The bytes 00 01 00
      // give magnitude 256 with two significant bytes. The state lives outside the callback, so
      // this also holds across chunks.
      if (significant == 0 && b == 0) continue;
      // A seventeenth significant byte would shift the top one out of the 128 bits. The return
      // leaves just the callback, so the remaining chunks are still read and checked.
      if (significant == 16) {
        too_many = true;
        return;
      }
      magnitude = (magnitude << 8) | b;
      ++significant;
    }
  });
  // The read error is tested first, so a truncated or malformed string is reported as such even
  // when it is also too long.
  if (!read) return std::unexpected(std::move(read.error()));
  if (too_many) return std::unexpected(CborDecodeError::semantic("bigint too large"));
  return magnitude;
}

// Widens a binary16 value exactly. Normal numbers are (1024 + mantissa) * 2^(exponent - 25):
// 0x3e00 has exponent 15 and mantissa 512, giving 1536 * 2^-10 = 1.5.
double half_to_double(std::uint16_t half) {
  const int exponent = (half >> 10) & 0x1f;
  const int mantissa = half & 0x3ff;
  double value;
  if (exponent == 0) {
    // Exponent 0 has no implicit leading bit, so the mantissa counts steps of 2^-24; this covers
    // zero as well.
    value = std::ldexp(mantissa, -24);
  } else if (exponent == 31) {
    // NaN payloads are kept bit for bit, as the writer narrows them, so a value reads back to
    // the same 64 bits and encodes again to the same bytes.
    const std::uint64_t sign = (half & 0x8000) ? (1ULL << 63) : 0;
    // Moving the 10 mantissa bits up by 42 puts them at the top of binary64's 52. A zero mantissa
    // gives infinity through the same expression.
    return std::bit_cast<double>(sign | (0x7ffULL << 52) | (static_cast<std::uint64_t>(mantissa) << 42));
  } else {
    value = std::ldexp(mantissa + 1024, exponent - 25);
  }
  // Negating, rather than subtracting from zero, keeps the sign of zero: 0x8000 reads as -0.0.
  return (half & 0x8000) ? -value : value;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Heads

std::optional<std::uint8_t> CborHead::simple() const {
  if (major != CborMajor::Simple) return std::nullopt;
  if (info < 24) return info;
  // The cast loses nothing, because read_head() takes a single argument byte for info 24.
  if (info == 24) return static_cast<std::uint8_t>(argument);
  return std::nullopt;
}

// Meaningful only when is_float() holds: the default branch takes the argument's 64 bits as a
// double whatever the head is.
double CborHead::float_value() const {
  switch (info) {
    case 25:
      return half_to_double(static_cast<std::uint16_t>(argument));
    case 26:
      return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(argument)));
    default:
      return std::bit_cast<double>(argument);
  }
}

std::string CborName::display() const {
  // A text name can be copied as it stands, since read_name() has already checked its UTF-8.
  if (text) return std::string(bytes);
  return replace_invalid_utf8(bytes);
}

CborNestingLevel::~CborNestingLevel() {
  // A moved-from guard holds null, so a level passed along by moves is given back once. The
  // decoder must outlive its guards, because the destructor writes to it.
  if (decoder_ != nullptr) ++decoder_->budget_;
}

// ---------------------------------------------------------------------------------------------
// Decoder

CborResult<CborHead> CborDecoder::read_head() {
  // position_ already stands behind a held head, so handing it out leaves the position alone.
  if (held_) {
    CborHead head = *held_;
    held_.reset();
    return head;
  }
  if (position_ >= input_.size()) return std::unexpected(CborDecodeError::end_of_input());
  CborHead head;
  head.offset = position_;
  const std::uint8_t initial = input_[position_++];
  head.major = static_cast<CborMajor>(initial >> 5);
  head.info = initial & 0x1f;
  if (head.info < 24) {
    head.argument = head.info;
  } else if (head.info <= 27) {
    // Info 24, 25, 26 and 27 give widths of 1, 2, 4 and 8 bytes.
    const std::size_t width = std::size_t{1} << (head.info - 24);
    // position_ never exceeds the input size, so the subtraction cannot wrap, whereas adding the
    // width to the position would need an overflow argument of its own.
    if (input_.size() - position_ < width) {
      position_ = input_.size();
      return std::unexpected(CborDecodeError::end_of_input());
    }
    std::uint64_t argument = 0;
    // Arguments are big-endian: the bytes 01 00 after info 25 become 256.
    for (std::size_t i = 0; i < width; ++i) argument = (argument << 8) | input_[position_ + i];
    position_ += width;
    head.argument = argument;
  } else if (head.info <= 30) {
    return std::unexpected(CborDecodeError::syntax(head.offset));
  } else if (head.major == CborMajor::Unsigned || head.major == CborMajor::Negative ||
             head.major == CborMajor::Tag) {
    return std::unexpected(CborDecodeError::syntax(head.offset));
  }
  return head;
}

CborResult<CborHead> CborDecoder::read_head_skipping_tags() {
  // Each turn consumes a head, so a long run of tags ends with the input at the latest, and as a
  // loop it uses no stack.
  while (true) {
    CborResult<CborHead> head = read_head();
    if (!head || !head->is(CborMajor::Tag)) return head;
  }
}

CborResult<CborHead> CborDecoder::peek_head() {
  CborResult<CborHead> head = read_head();
  // Only a head that was read successfully is put back. After an error the slot stays empty and
  // the bytes already consumed stay consumed.
  if (head) put_back(*head);
  return head;
}

void CborDecoder::put_back(const CborHead& head) { held_ = head; }

CborResult<CborNestingLevel> CborDecoder::enter() {
  // Tested before the decrement, as the unsigned budget would otherwise wrap to a huge value. The
  // caller must keep the returned guard for as long as it works inside the level; dropping it
  // gives the level back at once.
  if (budget_ == 0) return std::unexpected(CborDecodeError::recursion_limit());
  --budget_;
  return CborNestingLevel(*this);
}

std::size_t CborDecoder::reserve_ahead(std::uint64_t announced, std::size_t element_size) {
  // element_size must not be zero. With 100 bytes left and the full budget, a list announcing 2^60
  // elements of 64 bytes gets room for 100, the smaller of 100 and 16384.
  const std::uint64_t room = std::min<std::uint64_t>(input_.size() - position_, reserve_left_ / element_size);
  const auto count = static_cast<std::size_t>(std::min(announced, room));
  // Cannot go below zero, because count is at most reserve_left_ / element_size. Nothing is added
  // back later, which makes the cap hold over the whole decoding.
  reserve_left_ -= count * element_size;
  return count;
}

CborResult<ByteView> CborDecoder::read_payload(std::uint64_t length) {
  // Compared in 64 bits before the length is narrowed to size_t, so the casts below cannot cut it
  // short.
  if (input_.size() - position_ < length) {
    position_ = input_.size();
    return std::unexpected(CborDecodeError::end_of_input());
  }
  // The view points into the input and is valid only as long as the input's storage is.
  const ByteView payload = input_.subspan(position_, static_cast<std::size_t>(length));
  position_ += static_cast<std::size_t>(length);
  return payload;
}

CborResult<std::string> CborDecoder::read_text(const CborHead& text_head) {
  std::string out;
  // Text grows by the chunks actually read, not by the length the head announces. On an error the
  // partial text is discarded.
  CborResult<void> read = read_chunks(text_head, [&](ByteView chunk) {
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

CborResult<Bytes> CborDecoder::read_bytes(const CborHead& bytes_head) {
  Bytes out;
  CborResult<void> read = read_chunks(bytes_head, [&](ByteView chunk) { out.insert(out.end(), chunk.begin(), chunk.end()); });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

CborDecodeError CborEnumEntry::refuse_unit_in_map() const {
  return CborDecodeError::invalid_type("map", "unit", offset);
}

CborDecodeError CborEnumEntry::refuse_bare_content(std::string_view expected) const {
  return CborDecodeError::invalid_type("unit variant", expected, offset);
}

CborResult<CborEnumEntry> open_cbor_enum_entry(CborDecoder& d) {
  CborResult<CborHead> head = d.read_head_skipping_tags();
  if (!head) return std::unexpected(std::move(head.error()));
  bool bare;
  if (head->is(CborMajor::Text)) {
    d.put_back(*head);  // read again as the name
    bare = true;
  } else if (head->is(CborMajor::Map) && !head->indefinite() && head->argument == 1) {
    // An indefinite map is refused even if it would hold a single entry, because its closing break
    // would remain to be read after the content.
    bare = false;
  } else {
    return std::unexpected(CborDecodeError::invalid_type(describe_cbor_head(*head), "enum"));
  }
  // Taken before the name is read and then moved into the entry, so the level covers the variant's
  // content too. The moved-from guard here gives nothing back.
  CborResult<CborNestingLevel> level = d.enter();
  if (!level) return std::unexpected(std::move(level.error()));
  CborResult<CborName> name = d.read_name();
  if (!name) return std::unexpected(std::move(name.error()));
  return CborEnumEntry{std::move(*level), *name, bare, head->offset};
}

CborResult<CborName> CborDecoder::read_name() {
  CborResult<CborHead> head = read_head_skipping_tags();
  if (!head) return std::unexpected(std::move(head.error()));
  const bool text = head->is(CborMajor::Text);
  // The length is checked before the payload is touched: 4096 bytes are accepted, while a head
  // announcing 4097 is refused with its content unread.
  if ((text || head->is(CborMajor::Bytes)) && !head->indefinite() && head->argument <= kScratchSize) {
    CborResult<ByteView> payload = read_payload(head->argument);
    if (!payload) return std::unexpected(std::move(payload.error()));
    // Byte-string names skip this check; display() repairs them when they are shown.
    if (text && !is_valid_utf8(*payload)) return std::unexpected(CborDecodeError::syntax(head->offset));
    return CborName{std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()), text};
  }
  return std::unexpected(CborDecodeError::invalid_type(describe_cbor_head(*head), "str or bytes"));
}

// Call this only where an entry of an indefinite container may begin. A head that is not a break
// goes back into the held slot and is the next one read.
CborResult<bool> CborDecoder::at_break() {
  CborResult<CborHead> head = read_head();
  if (!head) return std::unexpected(std::move(head.error()));
  if (head->is_break()) return true;
  put_back(*head);
  return false;
}

CborResult<void> CborDecoder::skip_item() {
  CborResult<CborHead> head = read_head();
  if (!head) return std::unexpected(std::move(head.error()));
  return skip_after_head(*head);
}

// Recurses through skip_item(), and both recursive branches hold a level while they do so, which
// bounds the depth by the nesting budget. The head must already be consumed.
CborResult<void> CborDecoder::skip_after_head(const CborHead& head) {
  switch (head.major) {
    case CborMajor::Unsigned:
    case CborMajor::Negative:
      return {};
    case CborMajor::Bytes:
    case CborMajor::Text:
      // Discarding the content still checks chunk types and UTF-8, so a malformed string fails
      // here as it would when read.
      return read_chunks(head, [](ByteView) {});
    case CborMajor::Array:
    case CborMajor::Map: {
      CborResult<CborNestingLevel> level = enter();
      if (!level) return std::unexpected(std::move(level.error()));
      // A map's count is in pairs, so each entry stands for two items. In an indefinite map, a
      // break in place of a value reaches skip_item() and is refused as misplaced.
      const int items_per_entry = head.is(CborMajor::Map) ? 2 : 1;
      CborEntries entries(head);
      while (true) {
        CborResult<bool> more = entries.next(*this);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return {};
        for (int i = 0; i < items_per_entry; ++i) {
          CborResult<void> skipped = skip_item();
          if (!skipped) return skipped;
        }
      }
    }
    case CborMajor::Tag: {
      CborResult<CborNestingLevel> level = enter();
      if (!level) return std::unexpected(std::move(level.error()));
      return skip_item();
    }
    case CborMajor::Simple:
      if (head.is_break()) return std::unexpected(CborDecodeError::invalid_type("break", "non-break"));
      if (head.is_float()) return {};
      // simple() is empty for info values above 24, so the value is tested for presence before its
      // range.
      if (const auto s = head.simple(); s && *s >= 20 && *s <= 23) return {};
      return std::unexpected(CborDecodeError::invalid_type("simple", "known simple value"));
  }
  return {};
}

// For a definite container, further calls after the end keep returning false. For an indefinite
// one the break is gone, so another call would read the enclosing container's items; stop at the
// first false.
CborResult<bool> CborEntries::next(CborDecoder& decoder) {
  if (indefinite_) {
    CborResult<bool> end = decoder.at_break();
    if (!end) return std::unexpected(std::move(end.error()));
    if (*end) return false;
  } else {
    if (left_ == 0) return false;
    // Moving one from left_ to read_ keeps their sum constant, which is what announced() relies
    // on.
    --left_;
  }
  ++read_;
  return true;
}

CborResult<std::optional<std::uint64_t>> count_surplus_elements(CborDecoder& decoder, CborEntries& elements) {
  CborResult<bool> more = elements.next(decoder);
  if (!more) return std::unexpected(std::move(more.error()));
  if (!*more) return std::optional<std::uint64_t>{};
  // A definite length is known without reading on, so the surplus stays unread; the decoder then
  // stands inside the array. With 5 announced and 3 read, the result is 5.
  if (!elements.indefinite()) return std::optional<std::uint64_t>(elements.announced());
  // next() has already counted the element about to be skipped, so after 3 elements and 2 surplus
  // ones read() is 5 when the break is met.
  do {
    CborResult<void> skipped = decoder.skip_item();
    if (!skipped) return std::unexpected(std::move(skipped.error()));
    more = elements.next(decoder);
    if (!more) return std::unexpected(std::move(more.error()));
  } while (*more);
  return std::optional<std::uint64_t>(elements.read());
}

// ---------------------------------------------------------------------------------------------
// Descriptions

std::string describe_cbor_head(const CborHead& head) {
  switch (head.major) {
    case CborMajor::Unsigned:
    case CborMajor::Negative: {
      std::string out;
      append_integer_description(out, head);
      return out;
    }
    case CborMajor::Bytes:
      return "bytes";
    case CborMajor::Text:
      return "string";
    case CborMajor::Array:
      return "sequence";
    case CborMajor::Map:
      return "map";
    case CborMajor::Tag:
      return "tag";
    case CborMajor::Simple:
      break;
  }
  if (head.is_break()) return "break";
  if (head.is_float()) return fmt::format("floating point `{}`", json::format_double(head.float_value()));
  // Breaks and floats have returned by now; a missing simple value becomes 0 and falls to the
  // default text.
  switch (head.simple().value_or(0)) {
    case 20:
      return "boolean `false`";
    case 21:
      return "boolean `true`";
    case 22:
      return "null";
    case 23:
      return "undefined";
    default:
      return "simple";
  }
}

CborDecodeError refuse_cbor_value(CborDecoder& d, const CborHead& head, std::string_view expected) {
  std::string found;
  switch (head.major) {
    case CborMajor::Unsigned:
      found = integer_text(fmt::format("{}", head.argument));
      break;
    case CborMajor::Negative:
      found = integer_text(negative_decimal(head.argument));
      if (head.argument > kInt64Max) found += " as i128";
      break;
    case CborMajor::Bytes: {
      // The string is read to its end so that an error inside it is returned in place of the type
      // mismatch.
      CborResult<void> read = d.read_chunks(head, [](ByteView) {});
      if (!read) return std::move(read.error());
      found = "byte array";
      break;
    }
    case CborMajor::Text: {
      CborResult<std::string> text = d.read_text(head);
      if (!text) return std::move(text.error());
      found = "string ";
      append_quoted_debug(found, *text);
      break;
    }
    case CborMajor::Array:
      found = "sequence";
      break;
    case CborMajor::Map:
      found = "map";
      break;
    case CborMajor::Tag: {
      CborResult<CborNestingLevel> level = d.enter();
      if (!level) return std::move(level.error());
      found = "enum";
      // This break leaves the outer switch, so the description stays "enum" for other tags, as it
      // does below for content that is not a short definite byte string.
      if (head.argument != 2 && head.argument != 3) break;
      // Peeked rather than read, because read_big_magnitude() expects to read the byte string's
      // head itself.
      CborResult<CborHead> content = d.peek_head();
      if (!content) return std::move(content.error());
      if (!content->is(CborMajor::Bytes) || content->indefinite() || content->argument > 16) break;
      CborResult<U128> magnitude = read_big_magnitude(d);
      if (!magnitude) return std::move(magnitude.error());
      if (head.argument == 2) {
        found = integer_text(u128_to_decimal(*magnitude)) + " as u128";
      } else if (*magnitude >> 127) {
        // The value is -1 - n, which fits in a signed 128-bit integer only while n is below 2^127.
        return CborDecodeError::semantic("integer too large");
      } else {
        found = integer_text(negative_decimal(*magnitude)) + " as i128";
      }
      break;
    }
    case CborMajor::Simple:
      if (head.is_break()) return CborDecodeError::invalid_type("break", "non-break");
      if (head.is_float()) {
        found = describe_cbor_head(head);
        break;
      }
      switch (head.simple().value_or(0)) {
        case 20:
          found = "boolean `false`";
          break;
        case 21:
          found = "boolean `true`";
          break;
        case 22:
        case 23:
          found = "Option value";
          break;
        default:
          return CborDecodeError::invalid_type("simple", "known simple value");
      }
      break;
  }
  return CborDecodeError::invalid_type(found, expected);
}

// ---------------------------------------------------------------------------------------------
// Integers

CborResult<std::uint64_t> read_cbor_unsigned(CborDecoder& d, std::uint64_t max, std::string_view type_name) {
  while (true) {
    CborResult<CborHead> head = d.read_head();
    if (!head) return std::unexpected(std::move(head.error()));
    std::uint64_t value;
    if (head->is(CborMajor::Tag)) {
      // Other tags are dropped by going round again, and the item behind them is judged afresh.
      if (head->argument != 2 && head->argument != 3) continue;
      CborResult<U128> magnitude = read_big_magnitude(d);
      if (!magnitude) return std::unexpected(std::move(magnitude.error()));
      // Tag 3 stands for -1 - n, so even a zero magnitude is negative. The magnitude is read
      // first, so a malformed big number reports its own error.
      if (head->argument == 3) return std::unexpected(CborDecodeError::semantic("unexpected negative integer"));
      if (*magnitude >> 64) return std::unexpected(CborDecodeError::semantic("integer too large"));
      value = static_cast<std::uint64_t>(*magnitude);
    } else if (head->is(CborMajor::Unsigned)) {
      value = head->argument;
    } else if (head->is(CborMajor::Negative)) {
      return std::unexpected(CborDecodeError::semantic("unexpected negative integer"));
    } else {
      return std::unexpected(CborDecodeError::invalid_type(describe_cbor_head(*head), "integer"));
    }
    // Both encodings meet here, so the limit holds for plain heads and big numbers alike: with max
    // 255, the value 256 is refused either way.
    if (value > max) {
      return std::unexpected(CborDecodeError::invalid_value(integer_text(fmt::format("{}", value)), type_name));
    }
    return value;
  }
}

CborResult<std::int64_t> read_cbor_int64(CborDecoder& d) {
  while (true) {
    CborResult<CborHead> head = d.read_head();
    if (!head) return std::unexpected(std::move(head.error()));
    bool negative;
    U128 magnitude;
    if (head->is(CborMajor::Tag)) {
      if (head->argument != 2 && head->argument != 3) continue;
      CborResult<U128> big = read_big_magnitude(d);
      if (!big) return std::unexpected(std::move(big.error()));
      // Big numbers from 2^64 up fail here with a different error from those between 2^63 and 2^64
      // - 1, which reach the range check below.
      if (*big >> 64) return std::unexpected(CborDecodeError::semantic("integer too large"));
      negative = head->argument == 3;
      magnitude = *big;
    } else if (head->is(CborMajor::Unsigned) || head->is(CborMajor::Negative)) {
      negative = head->is(CborMajor::Negative);
      magnitude = head->argument;
    } else {
      return std::unexpected(CborDecodeError::invalid_type(describe_cbor_head(*head), "integer"));
    }
    // For negatives, magnitude is still the encoded n and not the absolute value, so one bound
    // serves both signs.
    if (magnitude > kInt64Max) {
      const std::string digits = negative ? negative_decimal(magnitude) : u128_to_decimal(magnitude);
      return std::unexpected(CborDecodeError::invalid_value(integer_text(digits), "i64"));
    }
    const auto value = static_cast<std::int64_t>(magnitude);
    // Cannot overflow: the largest n, 2^63 - 1, gives exactly -2^63.
    return negative ? -1 - value : value;
  }
}

}  // namespace dravolumen::core
