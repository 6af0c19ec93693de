#pragma once

// The declaration-order JSON text of the session and slice records: the same encodings as
// record_json_writer.hpp, streamed through json::ObjectWriter with every object's members in
// declaration order instead of sorted. For the forms written directly as text (the
// command-line client), never for value trees.

#include <string>
#include <type_traits>
#include <variant>

#include "core/codec/json.hpp"
#include "core/model/forms/record_json_writer.hpp"

namespace dravolumen::core::record_json {

template <class T>
void write_text_value(json::ObjectWriter& w, const T& value);

template <class A>
void write_text_fields(json::ObjectWriter& w, const A& record) {
  w.begin_object();
  reflect::for_each_field<A>([&](const auto& f) {
    w.key(f.name);
    write_text_value(w, record.*(f.member));
  });
  w.end_object();
}

template <class V>
void write_text_variant(json::ObjectWriter& w, const V& value) {
  std::visit(
      [&](const auto& alternative) {
        using A = std::decay_t<decltype(alternative)>;
        if constexpr (reflect::field_count<A>() == 0) {
          w.value(A::kName);
        } else {
          w.begin_object().key(A::kName);
          if constexpr (reflect::is_newtype<A>()) {
            reflect::for_each_field<A>([&](const auto& f) { write_text_value(w, alternative.*(f.member)); });
          } else {
            write_text_fields(w, alternative);
          }
          w.end_object();
        }
      },
      value);
}

template <class T>
void write_text_value(json::ObjectWriter& w, const T& value) {
  if constexpr (std::is_same_v<T, Duration>) {
    w.begin_object().field("secs", value.secs).field("nanos", value.nanos).end_object();
  } else if constexpr (is_optional_v<T>) {
    if (value) {
      write_text_value(w, *value);
    } else {
      w.value(nullptr);
    }
  } else if constexpr (is_vector_v<T>) {
    w.begin_array();
    for (const auto& element : value) write_text_value(w, element);
    w.end_array();
  } else if constexpr (reflect::is_variant_v<T>) {
    write_text_variant(w, value);
  } else if constexpr (VariantWrapper<T>) {
    write_text_variant(w, value.as_variant());
  } else if constexpr (Boxed<T>) {
    write_text_value(w, *value);
  } else if constexpr (Record<T>) {
    write_text_fields(w, value);
  } else {
    // Scalars, ids and hashes have one form whatever the member order: the value tree's.
    w.value(to_json(value));
  }
}

// The whole record as one object.
template <class A>
std::string record_text(const A& record) {
  std::string out;
  json::ObjectWriter w{out};
  reflect::for_each_field<A>([&](const auto& f) {
    w.key(f.name);
    write_text_value(w, record.*(f.member));
  });
  w.finish();
  return out;
}

}  // namespace dravolumen::core::record_json
