#pragma once

// One JSON value reader for the externally tagged enums of the session and slice records
// (SessionType, SliceMode), driven by their field lists. It follows the reading rules every
// enum reader of the system shares:
//  1. the node: a string is a name without content; an object of exactly one member is the
//     name (its key) with content (its value); any other object fails with
//     "invalid value: map, expected map with a single key", any other node with
//     "invalid type: {found}, expected string or map";
//  2. the name, byte for byte; any other is "unknown variant `{}`, expected one of ...";
//     the content is not looked at before;
//  3. a unit variant takes no content or null, else "invalid type: {found}, expected unit";
//  4. a variant with fields needs content ("invalid type: unit variant, expected struct
//     variant") that is an object ("invalid type: {found}, expected struct variant");
//  5. its members in byte order of their keys: a field's value is read at once and the first
//     refusal ends the reading; other members are ignored; then the first field in
//     declaration order that had no member fails with "missing field `{}`".
// Field values are read by FieldReader<T>, specialised here for texts, Dids, booleans and u32
// and by a reader's own source file for its other field types.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "core/model/ids.hpp"
#include "core/codec/json.hpp"
#include "core/codec/json_read_error.hpp"
#include "core/base/name_index.hpp"
#include "core/base/reflect.hpp"

namespace dravolumen::core::record_json {

template <class T>
using Read = std::expected<T, JsonReadError>;

inline std::string_view view(boost::json::string_view text) { return {text.data(), text.size()}; }

// The reader of one field type; `read` takes the member's value.
template <class T>
struct FieldReader;

template <>
struct FieldReader<std::string> {
  static Read<std::string> read(const boost::json::value& value) {
    if (const boost::json::string* text = value.if_string()) return std::string(view(*text));
    return std::unexpected(invalid_type(describe_json_value(value), "a string"));
  }
};

template <>
struct FieldReader<Did> {
  static Read<Did> read(const boost::json::value& value) {
    if (const boost::json::string* text = value.if_string()) return Did(std::string(view(*text)));
    return std::unexpected(invalid_type(describe_json_value(value), "a string"));
  }
};

template <>
struct FieldReader<bool> {
  static Read<bool> read(const boost::json::value& value) {
    if (const bool* b = value.if_bool()) return *b;
    return std::unexpected(invalid_type(describe_json_value(value), "a boolean"));
  }
};

// A JSON integer in [0, max of T]: a fraction or exponent number, or any other node, is a type
// error; a negative or too large integer a value error.
template <class T>
Read<T> read_unsigned(const boost::json::value& value, std::string_view expected) {
  constexpr std::uint64_t max = std::numeric_limits<T>::max();
  if (const std::int64_t* i = value.if_int64()) {
    if (*i >= 0 && static_cast<std::uint64_t>(*i) <= max) return static_cast<T>(*i);
    return std::unexpected(invalid_value(describe_json_value(value), expected));
  }
  if (const std::uint64_t* u = value.if_uint64()) {
    if (*u <= max) return static_cast<T>(*u);
    return std::unexpected(invalid_value(describe_json_value(value), expected));
  }
  return std::unexpected(invalid_type(describe_json_value(value), expected));
}

template <>
struct FieldReader<std::uint32_t> {
  static Read<std::uint32_t> read(const boost::json::value& value) {
    return read_unsigned<std::uint32_t>(value, "u32");
  }
};

// A variant as found in JSON: its name and its content, null when it was a bare string.
struct EnumEntry {
  std::string_view name;
  const boost::json::value* content;
};

inline Read<EnumEntry> enum_entry(const boost::json::value& value) {
  if (const boost::json::string* name = value.if_string()) return EnumEntry{view(*name), nullptr};
  if (const boost::json::object* object = value.if_object()) {
    if (object->size() != 1) return std::unexpected(invalid_value("map", "map with a single key"));
    const boost::json::key_value_pair& member = *object->begin();
    return EnumEntry{view(member.key()), &member.value()};
  }
  return std::unexpected(invalid_type(describe_json_value(value), "string or map"));
}

// The names of V's alternatives, indexed once at compile time.
template <class V>
inline constexpr NameIndex<reflect::VariantNames<V>::count> kVariantNameIndex{
    std::span<const std::string_view, reflect::VariantNames<V>::count>(reflect::VariantNames<V>::names)};

template <class V>
Read<std::size_t> variant_index(std::string_view name) {
  if (const std::optional<std::size_t> index = kVariantNameIndex<V>.find(name)) return *index;
  return std::unexpected(unknown_variant(name, reflect::VariantNames<V>::names));
}

template <class A>
Read<A> read_fields(const boost::json::object& object) {
  constexpr std::size_t count = reflect::field_count<A>();
  A out{};
  std::array<bool, count> seen{};
  std::optional<JsonReadError> failure;
  for (const boost::json::key_value_pair* member : json::sorted_members(object)) {
    const std::string_view key = view(member->key());
    std::size_t position = 0;
    reflect::all_fields<A>([&](const auto& f) {
      if (f.name != key) {
        ++position;
        return true;
      }
      seen[position] = true;
      using T = typename std::decay_t<decltype(f)>::Type;
      Read<T> read = FieldReader<T>::read(member->value());
      if (read) {
        out.*(f.member) = std::move(*read);
      } else {
        failure = std::move(read.error());
      }
      return false;
    });
    if (failure) return std::unexpected(std::move(*failure));
  }
  std::size_t position = 0;
  reflect::all_fields<A>([&](const auto& f) {
    if (!seen[position++]) {
      failure = missing_field(f.name);
      return false;
    }
    return true;
  });
  if (failure) return std::unexpected(std::move(*failure));
  return out;
}

template <class A>
Read<A> read_alternative(const boost::json::value* content) {
  if constexpr (reflect::field_count<A>() == 0) {
    if (content == nullptr || content->is_null()) return A{};
    return std::unexpected(invalid_type(describe_json_value(*content), "unit"));
  } else {
    if (content == nullptr) return std::unexpected(invalid_type("unit variant", "struct variant"));
    const boost::json::object* fields = content->if_object();
    if (fields == nullptr) {
      return std::unexpected(invalid_type(describe_json_value(*content), "struct variant"));
    }
    return read_fields<A>(*fields);
  }
}

template <class V>
Read<V> read_variant(std::string_view name, const boost::json::value* content) {
  const Read<std::size_t> index = variant_index<V>(name);
  if (!index) return std::unexpected(index.error());
  return reflect::read_alternative_by_index<V, JsonReadError>(
      *index, [&]<class A>(std::type_identity<A>) { return read_alternative<A>(content); });
}

template <class V>
Read<V> read_enum(const boost::json::value& value) {
  const Read<EnumEntry> entry = enum_entry(value);
  if (!entry) return std::unexpected(entry.error());
  return read_variant<V>(entry->name, entry->content);
}

}  // namespace dravolumen::core::record_json
