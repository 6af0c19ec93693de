#pragma once

// One JSON value writer for the session, slice, mode, commit and dehydration records, driven by
// their field lists (kName, fields()). The value forms:
//   unit variant            its name as a string ("Active")
//   newtype variant         {"Name": value} ({"External": "t"})
//   variant with fields     {"Name": {fields...}}
//   record                  {fields...}
//   optional                the value or null; never left out
//   hash, vertex id         an array of 32 numbers (never hex)
//   session id, slice id    the hyphenated lower-case UUID text
//   Did                     its text
//   timestamp, integer      a number
//   duration                {"nanos": n, "secs": n}
// Objects are value trees, so they reach text with their keys sorted. Writing cannot fail.
// The list of field types is closed: a new type fails to compile here instead of being
// written some guessed way.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/base/blake3_hash.hpp"
#include "core/model/duration.hpp"
#include "core/model/forms/duration_json.hpp"
#include "core/model/ids.hpp"
#include "core/base/reflect.hpp"
#include "core/base/uuid.hpp"
#include "core/model/forms/vertex_json.hpp"

namespace dravolumen::core::record_json {

using reflect::Boxed;
using reflect::is_vector_v;
using reflect::Record;
using reflect::VariantWrapper;

template <class T>
boost::json::value to_json(const T& value);

template <class A>
boost::json::object fields_to_json(const A& record) {
  boost::json::object fields;
  reflect::for_each_field<A>([&](const auto& f) { fields.emplace(f.name, to_json(record.*(f.member))); });
  return fields;
}

template <class V>
boost::json::value variant_to_json(const V& value) {
  return std::visit(
      [](const auto& alternative) -> boost::json::value {
        using A = std::decay_t<decltype(alternative)>;
        if constexpr (reflect::field_count<A>() == 0) {
          return boost::json::value(A::kName);
        } else {
          boost::json::object tagged;
          if constexpr (reflect::is_newtype<A>()) {
            reflect::for_each_field<A>([&](const auto& f) {
              tagged.emplace(A::kName, to_json(alternative.*(f.member)));
            });
          } else {
            tagged.emplace(A::kName, fields_to_json(alternative));
          }
          return tagged;
        }
      },
      value);
}

template <class T>
boost::json::value to_json(const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return boost::json::value(std::string_view(value));
  } else if constexpr (std::is_same_v<T, Did>) {
    return boost::json::value(value.view());
  } else if constexpr (std::is_same_v<T, bool>) {
    return boost::json::value(value);
  } else if constexpr (std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>) {
    return boost::json::value(static_cast<std::uint64_t>(value));
  } else if constexpr (std::is_same_v<T, Timestamp>) {
    return boost::json::value(value.nanos);
  } else if constexpr (std::is_same_v<T, Hash32>) {
    return hash_to_json_array(value);
  } else if constexpr (std::is_same_v<T, VertexId>) {
    return hash_to_json_array(value.bytes);
  } else if constexpr (std::is_same_v<T, SessionId> || std::is_same_v<T, SliceId>) {
    return boost::json::value(uuid_to_string(value.uuid));
  } else if constexpr (std::is_same_v<T, Duration>) {
    return duration_to_json(value);
  } else if constexpr (is_optional_v<T>) {
    return value ? to_json(*value) : boost::json::value(nullptr);
  } else if constexpr (is_vector_v<T>) {
    boost::json::array array;
    array.reserve(value.size());
    for (const auto& element : value) array.push_back(to_json(element));
    return array;
  } else if constexpr (reflect::is_variant_v<T>) {
    return variant_to_json(value);
  } else if constexpr (VariantWrapper<T>) {
    return variant_to_json(value.as_variant());
  } else if constexpr (Boxed<T>) {
    return to_json(*value);
  } else if constexpr (Record<T>) {
    return fields_to_json(value);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this field type");
  }
}

}  // namespace dravolumen::core::record_json
