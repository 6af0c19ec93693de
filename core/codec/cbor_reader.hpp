#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/bytes.hpp"
#include "core/base/utf8.hpp"
#include "core/codec/cbor_decode_error.hpp"

// The reading side of the project's CBOR codec (RFC 8949), shared by every reader of canonical
// vertex bytes. It reads one head at a time with one head of look-ahead, skips tags, reads
// definite- and indefinite-length strings, skips whole items, reads unsigned integers of every
// head width and the big numbers of tags 2 and 3, and keeps the nesting budget that bounds the
// recursion of every reader built on it (so hostile bytes cannot exhaust the stack). It accepts
// more than the writer produces; which forms a value may take is the business of its reader.
namespace dravolumen::core {

enum class CborMajor : std::uint8_t {
  Unsigned = 0,
  Negative = 1,
  Bytes = 2,
  Text = 3,
  Array = 4,
  Map = 5,
  Tag = 6,
  Simple = 7,  // simple values, floats and the break byte
};

// One item head as it stood in the input.
struct CborHead {
  std::size_t offset = 0;  // of the initial byte
  CborMajor major = CborMajor::Unsigned;
  std::uint8_t info = 0;   // the additional information, the low five bits of the initial byte
  // The integer, length, count, tag number or simple value; the raw bits of a float;
  // 0 for an indefinite length and for the break byte.
  std::uint64_t argument = 0;

  bool is(CborMajor m) const { return major == m; }
  bool indefinite() const { return info == 31 && major != CborMajor::Simple; }
  bool is_break() const { return major == CborMajor::Simple && info == 31; }
  bool is_float() const { return major == CborMajor::Simple && info >= 25 && info <= 27; }
  // The simple value (one-byte or two-byte form), when this is one.
  std::optional<std::uint8_t> simple() const;
  bool is_null_or_undefined() const {
    const auto s = simple();
    return s && (*s == 22 || *s == 23);
  }
  // The value of a float head of any width, widened exactly to binary64.
  double float_value() const;
};

// A field or variant name read by the key rule: a definite-length text (valid UTF-8) or byte
// string of at most the scratch size.
struct CborName {
  std::string_view bytes;
  bool text = true;

  // The name as shown in messages: a byte-string name with each invalid UTF-8 sequence
  // replaced by U+FFFD.
  std::string display() const;
};

class CborDecoder;

// One level of the nesting budget, given back when the guard goes.
class CborNestingLevel {
 public:
  CborNestingLevel(CborNestingLevel&& other) noexcept : decoder_(other.decoder_) { other.decoder_ = nullptr; }
  CborNestingLevel(const CborNestingLevel&) = delete;
  CborNestingLevel& operator=(const CborNestingLevel&) = delete;
  CborNestingLevel& operator=(CborNestingLevel&&) = delete;
  ~CborNestingLevel();

 private:
  friend class CborDecoder;
  explicit CborNestingLevel(CborDecoder& decoder) : decoder_(&decoder) {}
  CborDecoder* decoder_;
};

// The decoding state of one input: position, one head of look-ahead and the nesting budget.
// Names are compared where they stand in the input (it is contiguous) instead of being copied
// into a scratch area; kScratchSize remains the longest name the key rule takes.
// One decoder serves one decoding on one thread.
class CborDecoder {
 public:
  static constexpr std::size_t kScratchSize = 4096;
  static constexpr std::size_t kNestingBudget = 256;
  static constexpr std::size_t kReserveBudget = std::size_t{1} << 20;  // bytes

  explicit CborDecoder(ByteView input) : input_(input) {}

  // Offset of the next byte not yet read (a head put back counts as read).
  std::size_t position() const { return position_; }
  std::size_t nesting_left() const { return budget_; }
  // True when every byte has been read and no head is held back.
  bool at_end() const { return position_ == input_.size() && !held_; }

  // The next head, or the one put back. Malformed heads (additional information 28 to 30, an
  // indefinite length on an integer or a tag) are syntax errors.
  CborResult<CborHead> read_head();
  // The next head that is not a tag; the tags before it take no level.
  CborResult<CborHead> read_head_skipping_tags();
  CborResult<CborHead> peek_head();
  // Makes `head` the next head read. At most one head is held back at a time.
  void put_back(const CborHead& head);

  // Takes a level of the nesting budget, or fails with the nesting-limit error.
  CborResult<CborNestingLevel> enter();

  // How many elements of `element_size` bytes to reserve room for ahead of a list that
  // announces `announced` of them. An announced count is never trusted: the room is capped at
  // what the rest of the input could hold (every element takes at least one byte) and at
  // about 1 MiB over the whole decoding, so that nested lists cannot multiply it either;
  // longer lists grow as they are read.
  std::size_t reserve_ahead(std::uint64_t announced, std::size_t element_size);

  // The bytes of a definite-length string whose head has been read, in place.
  CborResult<ByteView> read_payload(std::uint64_t length);

  // The content of the string item whose head has been read (definite, or indefinite with its
  // chunks in order up to the break; a chunk may itself be indefinite). Every text chunk must
  // be valid UTF-8 by itself, else a syntax error at its head; a chunk of another major type
  // is a syntax error at its head. `on_chunk(ByteView)` sees each chunk in order.
  template <class F>
  CborResult<void> read_chunks(const CborHead& head, F&& on_chunk);
  CborResult<std::string> read_text(const CborHead& text_head);
  CborResult<Bytes> read_bytes(const CborHead& bytes_head);

  // A name by the key rule, tags in front skipped; any other item fails with
  // "invalid type: {}, expected str or bytes" (an indefinite or longer string is "string" or
  // "bytes").
  CborResult<CborName> read_name();

  // Reads and discards one whole well-formed item (tags, nested arrays and maps, chunked
  // strings). Arrays, maps and tags entered take a level while they are skipped. A simple
  // value other than 20 to 23 and a misplaced break are refused ("known simple value",
  // "non-break").
  CborResult<void> skip_item();
  CborResult<void> skip_after_head(const CborHead& head);

  // True, and the break consumed, when the next head of an indefinite container is its break.
  CborResult<bool> at_break();

 private:
  friend class CborNestingLevel;

  ByteView input_;
  std::size_t position_ = 0;
  std::size_t budget_ = kNestingBudget;
  std::size_t reserve_left_ = kReserveBudget;
  std::optional<CborHead> held_;
};

// Counts the entries of an array or map as they are read: `next()` tells whether one more
// entry stands before the end (its announced count used up, or its break, which is consumed).
class CborEntries {
 public:
  explicit CborEntries(const CborHead& head) : indefinite_(head.indefinite()), left_(head.argument) {}
  CborResult<bool> next(CborDecoder& decoder);
  // Entries read so far.
  std::uint64_t read() const { return read_; }
  bool indefinite() const { return indefinite_; }
  std::uint64_t announced() const { return left_ + read_; }

 private:
  bool indefinite_;
  std::uint64_t left_;
  std::uint64_t read_ = 0;
};

// How an item is described where a field name, a text or a number was expected:
// "integer `5`", "integer `-3`", "floating point `1.5`", "boolean `true`", "null",
// "undefined", "simple", "bytes", "string", "sequence", "map", "tag", "break".
std::string describe_cbor_head(const CborHead& head);

// The error for an item that stands where a struct variant's content was expected, described
// from the item itself: "integer `5`", "integer `{}` as i128" below -2^63, "byte array",
// "string \"text\"" (the string read whole first), "boolean `true`", "Option value",
// "floating point `1.5`", "enum" for a tagged item (after taking a level), except that a tag 2
// or 3 over a definite byte string of at most 16 bytes is "integer `{}` as u128" / "... as i128".
// A simple value other than 20 to 23 and a break are refused with their own fillings. Errors
// met while reading the item come back instead.
CborDecodeError refuse_cbor_value(CborDecoder& decoder, const CborHead& head, std::string_view expected);

// The opening of an enum value, tags in front skipped: its variant name standing alone (a text;
// `bare`), or a definite one-entry map whose key is the name, the decoder then standing at the
// variant's content. Anything else fails with "invalid type: {}, expected enum". The entry
// takes one nesting level, held by `level` while the content is read.
//
// The canonical bytes write a unit variant bare and a variant with content as the map, and
// these are the only forms taken: the other two would leave the map's value unread or read
// the content from whatever item follows the name. They are refused at `offset`, the head of
// the text or the map: refuse_unit_in_map() and refuse_bare_content(expected), where expected
// is "struct variant" or "newtype variant".
struct CborEnumEntry {
  CborNestingLevel level;
  CborName name;
  bool bare;
  std::size_t offset;

  // "invalid type: map, expected unit"
  CborDecodeError refuse_unit_in_map() const;
  // "invalid type: unit variant, expected {expected}"
  CborDecodeError refuse_bare_content(std::string_view expected) const;
};
CborResult<CborEnumEntry> open_cbor_enum_entry(CborDecoder& decoder);

// The end of an array whose elements must be exactly those read so far, `elements` having
// counted them and `array` being its head. The closing break of an indefinite array is
// consumed. Further elements are refused rather than left for the enclosing reader to misread
// as its next item: "invalid length {n}, expected {what()}" at the array's head, n being every
// element the array holds (the rest skipped whole to count them when the length is indefinite).
// `what` builds the expectation only when it is needed.
template <class What>
CborResult<void> refuse_surplus_elements(CborDecoder& decoder, CborEntries& elements, const CborHead& array,
                                         What&& what);

// An unsigned integer of at most `max`, in any head width or as a tag 2 big number; other tags
// in front are skipped. "unexpected negative integer", "integer too large" (2^64 or more),
// "bigint too large" (over 16 significant bytes), "invalid value: integer `{}`, expected
// {type_name}" above max; a non-integer "invalid type: {}, expected integer".
CborResult<std::uint64_t> read_cbor_unsigned(CborDecoder& decoder, std::uint64_t max,
                                             std::string_view type_name);

// A signed 64-bit integer (major types 0 and 1, big numbers of tags 2 and 3); outside the range
// "invalid value: integer `{}`, expected i64".
CborResult<std::int64_t> read_cbor_int64(CborDecoder& decoder);

// ---------------------------------------------------------------------------------------------

// The number of elements an array holds when more follow those `elements` has counted (the
// rest skipped whole), or none when it ends there (its break consumed).
CborResult<std::optional<std::uint64_t>> count_surplus_elements(CborDecoder& decoder, CborEntries& elements);

template <class What>
CborResult<void> refuse_surplus_elements(CborDecoder& decoder, CborEntries& elements, const CborHead& array,
                                         What&& what) {
  CborResult<std::optional<std::uint64_t>> length = count_surplus_elements(decoder, elements);
  if (!length) return std::unexpected(std::move(length.error()));
  if (!*length) return {};
  return std::unexpected(CborDecodeError::invalid_length(**length, what(), array.offset));
}

template <class F>
CborResult<void> CborDecoder::read_chunks(const CborHead& head, F&& on_chunk) {
  const bool text = head.is(CborMajor::Text);
  if (!head.indefinite()) {
    CborResult<ByteView> payload = read_payload(head.argument);
    if (!payload) return std::unexpected(std::move(payload.error()));
    if (text && !is_valid_utf8(*payload)) return std::unexpected(CborDecodeError::syntax(head.offset));
    on_chunk(*payload);
    return {};
  }
  // Chunks inside chunks are followed with a counter, not recursion, so that their depth
  // costs no stack.
  std::size_t open = 1;
  while (open > 0) {
    CborResult<CborHead> chunk = read_head();
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    if (chunk->is_break()) {
      --open;
      continue;
    }
    if (chunk->major != head.major) return std::unexpected(CborDecodeError::syntax(chunk->offset));
    if (chunk->indefinite()) {
      ++open;
      continue;
    }
    CborResult<ByteView> payload = read_payload(chunk->argument);
    if (!payload) return std::unexpected(std::move(payload.error()));
    if (text && !is_valid_utf8(*payload)) return std::unexpected(CborDecodeError::syntax(chunk->offset));
    on_chunk(*payload);
  }
  return {};
}

}  // namespace dravolumen::core
