#pragma once

// One compact binary writer and reader for the session, slice, mode, commit and dehydration
// records, driven by their field lists (kName, fields()), over the primitives of
// compact_codec.hpp:
//   text, Did        varint byte length, UTF-8
//   bool             one byte 0 or 1
//   u32, u64         varint (a u32 read above 2^32 - 1 fails "Invalid u32 {}: ...")
//   Timestamp        varint nanoseconds
//   hash, VertexId   32 raw bytes
//   SessionId, SliceId  the byte 16, then the UUID's 16 bytes
//   Duration         varint seconds, u32 varint nanoseconds (carried into seconds on reading)
//   optional         tag 0, or tag 1 and the value
//   list             varint count, then the elements
//   enum             the variant index as varint, then the variant's fields
//   record           its fields in declaration order, nothing between them
// Writing is one template over CompactWriter and CompactSizer, so a size pass equals the bytes
// written by construction. Reading stops at the first fault and returns no partial value.
// Routes nest: a route inside more than kMaxRouteDepth - 1 enclosing routes fails with
// "recursion limit exceeded".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/codec/compact_codec.hpp"
#include "core/model/duration.hpp"
#include "core/model/ids.hpp"
#include "core/base/reflect.hpp"
#include "core/records/slice.hpp"

namespace dravolumen::core::record_compact {

// Route levels a decoded value may have, the outermost included. Each level costs the
// decoder a few stack frames and the wire only two bytes, so without a bound one frame could
// exhaust the stack.
inline constexpr std::size_t kMaxRouteDepth = 128;

using core::is_optional_v;
using reflect::Boxed;
using reflect::is_vector_v;
using reflect::Record;
using reflect::VariantWrapper;

template <class W, class T>
void put(W& w, const T& value);

template <class W, class A>
void put_fields(W& w, const A& record) {
  reflect::for_each_field<A>([&](const auto& f) { put(w, record.*(f.member)); });
}

template <class W, class V>
void put_variant(W& w, const V& value) {
  w.write_enum_index(static_cast<std::uint32_t>(value.index()));
  std::visit([&](const auto& alternative) { put_fields(w, alternative); }, value);
}

template <class W, class T>
void put(W& w, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.write_text(value);
  } else if constexpr (std::is_same_v<T, Did>) {
    w.write_text(value.view());
  } else if constexpr (std::is_same_v<T, bool>) {
    w.write_bool(value);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    w.write_u32(value);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    w.write_varint(value);
  } else if constexpr (std::is_same_v<T, Timestamp>) {
    w.write_varint(value.nanos);
  } else if constexpr (std::is_same_v<T, Hash32>) {
    w.write_hash32(value);
  } else if constexpr (std::is_same_v<T, VertexId>) {
    w.write_hash32(value.bytes);
  } else if constexpr (std::is_same_v<T, SessionId> || std::is_same_v<T, SliceId>) {
    w.write_uuid(value.uuid);
  } else if constexpr (std::is_same_v<T, Duration>) {
    w.write_duration(CompactDuration{value.secs, value.nanos});
  } else if constexpr (is_optional_v<T>) {
    w.write_option_tag(value.has_value());
    if (value) put(w, *value);
  } else if constexpr (is_vector_v<T>) {
    w.write_count(value.size());
    for (const auto& element : value) put(w, element);
  } else if constexpr (reflect::is_variant_v<T>) {
    put_variant(w, value);
  } else if constexpr (VariantWrapper<T>) {
    put_variant(w, value.as_variant());
  } else if constexpr (Boxed<T>) {
    put(w, *value);
  } else if constexpr (Record<T>) {
    put_fields(w, value);
  } else {
    static_assert(sizeof(T) == 0, "no compact form for this field type");
  }
}

template <class T>
std::size_t size_of(const T& value) {
  CompactSizer sizer;
  put(sizer, value);
  return sizer.size();
}

// Writes `value` after reserving its exact size.
template <class T>
void encode(CompactWriter& w, const T& value) {
  w.reserve(size_of(value));
  put(w, value);
}

template <class T>
std::unexpected<CompactError> pass_on(CompactResult<T>& failed) {
  return std::unexpected(std::move(failed.error()));
}

// `depth`: the routes enclosing the value being read.
template <class T>
CompactResult<T> get(CompactReader& r, std::size_t depth);

template <class A>
CompactResult<A> get_fields(CompactReader& r, std::size_t depth) {
  A out{};
  std::optional<CompactError> failure;
  reflect::all_fields<A>([&](const auto& f) {
    using F = typename std::decay_t<decltype(f)>::Type;
    CompactResult<F> field = get<F>(r, depth);
    if (!field) {
      failure = std::move(field.error());
      return false;
    }
    out.*(f.member) = std::move(*field);
    return true;
  });
  if (failure) return std::unexpected(std::move(*failure));
  return out;
}

template <class V>
CompactResult<V> get_variant(CompactReader& r, std::size_t depth) {
  auto index = r.read_enum_index(static_cast<std::uint32_t>(std::variant_size_v<V>));
  if (!index) return pass_on(index);
  return reflect::read_alternative_by_index<V, CompactError>(
      *index, [&]<class A>(std::type_identity<A>) { return get_fields<A>(r, depth); });
}

template <class T>
CompactResult<T> get(CompactReader& r, std::size_t depth) {
  if constexpr (std::is_same_v<T, std::string>) {
    return r.read_text();
  } else if constexpr (std::is_same_v<T, Did>) {
    auto text = r.read_text();
    if (!text) return pass_on(text);
    return Did(std::move(*text));
  } else if constexpr (std::is_same_v<T, bool>) {
    return r.read_bool();
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return r.read_u32();
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return r.read_varint();
  } else if constexpr (std::is_same_v<T, Timestamp>) {
    auto nanos = r.read_varint();
    if (!nanos) return pass_on(nanos);
    return Timestamp{*nanos};
  } else if constexpr (std::is_same_v<T, Hash32>) {
    return r.read_hash32();
  } else if constexpr (std::is_same_v<T, VertexId>) {
    auto bytes = r.read_hash32();
    if (!bytes) return pass_on(bytes);
    return VertexId{*bytes};
  } else if constexpr (std::is_same_v<T, SessionId> || std::is_same_v<T, SliceId>) {
    auto uuid = r.read_uuid();
    if (!uuid) return pass_on(uuid);
    return T{*uuid};
  } else if constexpr (std::is_same_v<T, Duration>) {
    auto duration = r.read_duration();
    if (!duration) return pass_on(duration);
    return Duration{duration->seconds, duration->nanoseconds};
  } else if constexpr (is_optional_v<T>) {
    auto present = r.read_option_tag();
    if (!present) return pass_on(present);
    if (!*present) return T{};
    auto value = get<typename T::value_type>(r, depth);
    if (!value) return pass_on(value);
    return T{std::move(*value)};
  } else if constexpr (is_vector_v<T>) {
    using E = typename T::value_type;
    return read_compact_list<E>(r, [depth](CompactReader& in) { return get<E>(in, depth); });
  } else if constexpr (reflect::is_variant_v<T>) {
    return get_variant<T>(r, depth);
  } else if constexpr (std::is_same_v<T, ResolutionRoute>) {
    if (depth >= kMaxRouteDepth) {
      return std::unexpected(CompactError{CompactErrorKind::DepthLimit, "recursion limit exceeded"});
    }
    auto route = get_variant<ResolutionRouteVariant>(r, depth + 1);
    if (!route) return pass_on(route);
    return ResolutionRoute(std::move(*route));
  } else if constexpr (Boxed<T>) {
    using E = std::remove_cvref_t<decltype(*std::declval<const T&>())>;
    auto value = get<E>(r, depth);
    if (!value) return pass_on(value);
    return T(std::move(*value));
  } else if constexpr (Record<T>) {
    return get_fields<T>(r, depth);
  } else {
    static_assert(sizeof(T) == 0, "no compact form for this field type");
  }
}

template <class T>
CompactResult<T> decode(CompactReader& r) {
  return get<T>(r, 0);
}

}  // namespace dravolumen::core::record_compact
