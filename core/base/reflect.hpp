#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

// A small description of the data model's records, so that every form (canonical CBOR, the
// compact binary form, JSON, debug texts) walks one list of fields instead of repeating 32
// hand-written encoders per form.
//
// A variant struct provides:
//   static constexpr std::string_view kName;   the variant's name in every named form
//   static constexpr auto fields();             a tuple of Field, in declaration order
// and optionally `static constexpr bool kNewtype = true` when it holds one unnamed value
// (its single field's name is then never written).
namespace dravolumen::core {

// Whether a field type is an optional member (absent allowed) in every form.
template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

}  // namespace dravolumen::core

namespace dravolumen::core::reflect {

template <class S, class T>
struct Field {
  std::string_view name;
  T S::*member;
  using Struct = S;
  using Type = T;
};

template <class S, class T>
constexpr Field<S, T> field(std::string_view name, T S::*member) {
  return {name, member};
}

template <class T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<decltype(T::fields())>;
}

template <class T>
constexpr bool is_newtype() {
  if constexpr (requires { T::kNewtype; }) {
    return T::kNewtype;
  } else {
    return false;
  }
}

// Calls f(field) for each field of T in declaration order.
template <class T, class F>
constexpr void for_each_field(F&& f) {
  std::apply([&](const auto&... fs) { (f(fs), ...); }, T::fields());
}

// Calls f(field) for each field in order and stops at the first that returns false.
template <class T, class F>
constexpr bool all_fields(F&& f) {
  return std::apply([&](const auto&... fs) { return (f(fs) && ...); }, T::fields());
}

template <class T>
inline constexpr bool is_vector_v = false;
template <class T>
inline constexpr bool is_vector_v<std::vector<T>> = true;

// A type that lists its fields but is not a variant alternative written as such: a record.
template <class T>
concept Record = requires { T::fields(); T::kName; };

// Route-like wrappers (a struct deriving from a variant, a box around a value) expose the
// value they stand for.
template <class T>
concept VariantWrapper = requires(const T& t) { t.as_variant(); };
template <class T>
concept Boxed = requires(const T& t) { *t; t.operator->(); } && !is_optional_v<T>;

template <class T>
struct is_variant : std::false_type {};
template <class... Ts>
struct is_variant<std::variant<Ts...>> : std::true_type {};
template <class T>
inline constexpr bool is_variant_v = is_variant<T>::value;

// The names of a variant's alternatives in index order.
template <class V>
struct VariantNames;
template <class... Ts>
struct VariantNames<std::variant<Ts...>> {
  static constexpr std::string_view names[] = {Ts::kName...};
  static constexpr std::size_t count = sizeof...(Ts);
};

template <class V>
std::string_view variant_name(const V& v) {
  return VariantNames<V>::names[v.index()];
}

// Builds the alternative of V with the given index, default-constructed, and hands it to f.
template <class V, class F, std::size_t... I>
bool with_alternative_impl(std::size_t index, F&& f, std::index_sequence<I...>) {
  return ((index == I ? (f(std::in_place_index<I>), true) : false) || ...);
}
template <class V, class F>
bool with_alternative(std::size_t index, F&& f) {
  return with_alternative_impl<V>(index, std::forward<F>(f),
                                  std::make_index_sequence<std::variant_size_v<V>>{});
}

// Reads the alternative of V with the given index through `read`, which is called with
// std::type_identity<A> for that alternative's type A and returns std::expected<A, E>, and
// wraps the result into V. The index must be below the variant's size (readers check the name
// or number first); otherwise the result is a default-constructed E.
template <class V, class E, class F>
std::expected<V, E> read_alternative_by_index(std::size_t index, F&& read) {
  std::expected<V, E> result{std::unexpect};
  with_alternative<V>(index, [&]<std::size_t I>(std::in_place_index_t<I>) {
    using A = std::variant_alternative_t<I, V>;
    std::expected<A, E> alternative = read(std::type_identity<A>{});
    if (alternative) {
      // Built in place where the alternative's move cannot throw: no variant to move in after.
      if constexpr (std::is_nothrow_constructible_v<V, std::in_place_index_t<I>, A&&>) {
        result.emplace(std::in_place_index<I>, std::move(*alternative));
      } else {
        result = V(std::in_place_index<I>, std::move(*alternative));
      }
    } else {
      result = std::unexpected(std::move(alternative.error()));
    }
  });
  return result;
}

}  // namespace dravolumen::core::reflect
