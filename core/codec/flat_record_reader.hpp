#pragma once

// Reads a flat record (a struct that lists its fields, see core/base/reflect.hpp) from one JSON
// text, straight from the streaming parser's events, so that what a value tree would hide
// stays visible: a key given twice, an array longer than its record, the place where the text
// was refused. The result records of provider answers, the endpoint's fields and the handshake
// messages are read this way.
//
// Field types: std::string (required text), std::optional<std::string> (optional text: missing
// or null is absent), std::vector<std::string> (a required array of texts, any length), bool,
// std::uint8_t / uint16_t / uint32_t / uint64_t (non-negative integers within the type's
// range), std::array<std::uint8_t, N> (exactly N integers 0 to 255) and a nested record.
//
// Rules, for a record named R with N fields:
//  - white space may surround the value; anything else after it is "trailing characters";
//  - object form: keys matched exactly, in any order; undeclared keys skipped whatever their
//    value; a declared key twice is "duplicate field `{}`"; at the end of the object the first
//    required field missing, in declaration order, is "missing field `{}`";
//  - array form: the field values in declaration order; optional fields at its end may be left
//    out; one that ends before a required field is "invalid length {}, expected struct R with
//    N elements"; more values than fields is "trailing characters";
//  - any other value in place of the record is "invalid type: {}, expected struct R"; a value
//    of the wrong type "invalid type: {}, expected {}" (a string, a boolean, u16, an array of
//    length 32, ...); a number out of range "invalid value: {}, expected {}";
//  - a record that declares kVariants reads its text fields as variant tags: a value that is
//    not a string is "invalid type: {}, expected variant identifier", a text not among them
//    "unknown variant `{}`, expected one of …";
//  - syntax faults are worded as json::parse words them.
// Every failure carries the 1-based line and byte column where reading stopped.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/base/reflect.hpp"

namespace dravolumen::core {

struct FlatReadError {
  std::string message;
  std::size_t line = 0;  // 0: no position (out of memory)
  std::size_t column = 0;
  // "{message} at line {line} column {column}", or the bare message without a position.
  std::string text() const;
  friend bool operator==(const FlatReadError&, const FlatReadError&) = default;
};

namespace flat_record {

enum class Kind : std::uint8_t { Text, OptionalText, TextList, Bool, Unsigned, Bytes, Record };

struct Spec;

// One field as the reader sees it; made from a record's fields() by spec_v below.
struct Field {
  std::string_view name;
  Kind kind = Kind::Text;
  std::uint64_t max = 0;       // Unsigned: the largest value
  std::size_t length = 0;      // Bytes: the exact count
  const Spec* record = nullptr;  // Record: the nested record
  std::span<const std::string_view> variants;  // Text: the tags it may hold (empty: any text)
  void* (*locate)(void* record) = nullptr;  // the member (Bytes: its first byte) in its record
  void (*set_unsigned)(void* member, std::uint64_t value) = nullptr;

  bool required() const { return kind != Kind::OptionalText; }
};

struct Spec {
  std::string_view name;
  std::span<const Field> fields;
  // What a value of the wrong kind in place of the record is told to be; empty: "struct {name}".
  std::string_view expecting;
  // The expectation of an array form that ends too early; empty: "struct {name} with N elements".
  std::string_view length_expecting;
  // Leading array elements that are no field (a tag read apart), skipped and not counted.
  std::size_t array_skip = 0;
  // Whether array elements beyond the last field are skipped instead of refused.
  bool array_open = false;
  // Whether an array form that ends before a required field reports it as a missing field.
  bool short_array_is_missing = false;
};

// What a record may declare besides kName and fields(), each optional:
//   static constexpr std::string_view kExpecting, kLengthExpecting;
//   static constexpr std::size_t kArraySkip;
//   static constexpr bool kArrayOpen, kShortArrayIsMissing;
//   static constexpr std::array<std::string_view, N> kVariants;  (its text fields are tags)
template <class T>
constexpr Spec spec_for(std::span<const Field> fields) {
  Spec spec{T::kName, fields};
  if constexpr (requires { T::kExpecting; }) spec.expecting = T::kExpecting;
  if constexpr (requires { T::kLengthExpecting; }) spec.length_expecting = T::kLengthExpecting;
  if constexpr (requires { T::kArraySkip; }) spec.array_skip = T::kArraySkip;
  if constexpr (requires { T::kArrayOpen; }) spec.array_open = T::kArrayOpen;
  if constexpr (requires { T::kShortArrayIsMissing; }) spec.short_array_is_missing = T::kShortArrayIsMissing;
  return spec;
}

// Reads `text` into `*record`, which holds the type `spec` was made for.
std::expected<void, FlatReadError> read(std::string_view text, const Spec& spec, void* record);

// The failure of a streaming read of `text` that stopped after `used` bytes (or read them all
// but failed): the reader's own `refusal` at that place; else a syntax fault worded as
// json::parse words it; else "trailing characters" there. Other streaming readers of JSON
// text (a record with nested lists, say) report through it too.
FlatReadError stopped_reading(std::string_view text, std::size_t used, const std::optional<std::string>& refusal);

template <class T>
inline constexpr bool is_byte_array_v = false;
template <std::size_t N>
inline constexpr bool is_byte_array_v<std::array<std::uint8_t, N>> = true;

template <class T>
constexpr const Spec* spec_of();

template <class T, std::size_t I>
void* locate_member(void* record) {
  constexpr auto field = std::get<I>(T::fields());
  auto& member = static_cast<T*>(record)->*field.member;
  if constexpr (is_byte_array_v<std::remove_cvref_t<decltype(member)>>) {
    return member.data();
  } else {
    return &member;
  }
}

template <class M>
void set_unsigned_member(void* member, std::uint64_t value) {
  *static_cast<M*>(member) = static_cast<M>(value);
}

template <class T, std::size_t I>
constexpr Field make_field() {
  constexpr auto field = std::get<I>(T::fields());
  using M = typename decltype(field)::Type;
  Field out;
  out.name = field.name;
  out.locate = &locate_member<T, I>;
  if constexpr (std::is_same_v<M, std::string>) {
    out.kind = Kind::Text;
    if constexpr (requires { T::kVariants; }) out.variants = std::span<const std::string_view>(T::kVariants);
  } else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
    out.kind = Kind::OptionalText;
  } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
    out.kind = Kind::TextList;
  } else if constexpr (std::is_same_v<M, bool>) {
    out.kind = Kind::Bool;
  } else if constexpr (std::is_unsigned_v<M>) {
    out.kind = Kind::Unsigned;
    out.max = std::numeric_limits<M>::max();
    out.set_unsigned = &set_unsigned_member<M>;
  } else if constexpr (is_byte_array_v<M>) {
    out.kind = Kind::Bytes;
    out.length = std::tuple_size_v<M>;
  } else {
    static_assert(reflect::Record<M>, "a flat record holds texts, text lists, booleans, unsigned numbers, byte arrays, records");
    out.kind = Kind::Record;
    out.record = spec_of<M>();
  }
  return out;
}

template <class T, std::size_t... I>
constexpr std::array<Field, sizeof...(I)> make_fields(std::index_sequence<I...>) {
  return {make_field<T, I>()...};
}

template <class T>
inline constexpr auto fields_v = make_fields<T>(std::make_index_sequence<reflect::field_count<T>()>{});

template <class T>
inline constexpr Spec spec_v = spec_for<T>(std::span<const Field>(fields_v<T>));

template <class T>
constexpr const Spec* spec_of() {
  return &spec_v<T>;
}

}  // namespace flat_record

// The whole of `text` as one T (T a record: static kName and fields()).
template <reflect::Record T>
std::expected<T, FlatReadError> read_flat_record(std::string_view text) {
  T record{};
  if (auto read = flat_record::read(text, flat_record::spec_v<T>, &record); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return record;
}

}  // namespace dravolumen::core
