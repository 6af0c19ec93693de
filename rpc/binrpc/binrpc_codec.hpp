#pragma once

// The binary RPC protocol's value codec: one writer and one reader for every value that
// requests and responses carry, over the compact primitives of core/compact_codec.hpp and the
// record layouts already defined in core/ (vertex_compact, session_compact, slice_compact).
// What this layer adds:
//
//   RpcError        its kind's index (0..10), then the detail text, except for
//                   ServerNotRunning (5), which is the index alone
//   result          an enum of two: 0 Ok then the value (nothing for an operation without
//                   one), 1 Err then the RpcError
//   pair            first then second (metadata pairs: key text, value text)
//   ServiceMetrics  six varints in counter order
//   MethodDescriptor  domain text, list of (name, cost, list of deps), version text
//   TraceContext    16 raw bytes, span id varint, sampling decision index (0 or 1)
//   records         the fields in declaration order (fields()), nothing between them
//   variants        the index, then the alternative's fields
//
// put() is one template over CompactWriter and WireSizer, so a size pass equals the bytes
// written by construction. get() stops at the first fault and returns nothing partly read.
// Whole messages are checked for bytes left over (finish_message).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/bytes.hpp"
#include "core/codec/compact_codec.hpp"
#include "core/records/dehydration_status.hpp"
#include "core/engine/engine_metrics.hpp"
#include "core/model/event_type.hpp"
#include "core/model/merkle.hpp"
#include "rpc/method_table.hpp"
#include "core/records/forms/record_compact_codec.hpp"
#include "core/records/session.hpp"
#include "core/records/forms/session_compact.hpp"
#include "core/records/slice.hpp"
#include "core/records/forms/slice_compact.hpp"
#include "core/model/vertex.hpp"
#include "core/model/forms/vertex_compact.hpp"
#include "rpc/binrpc/binrpc_request.hpp"
#include "rpc/rpc_error.hpp"

namespace dravolumen::rpc {

// The outcome of one operation as a response carries it.
template <class T>
using RpcResult = std::expected<T, RpcError>;

// Why a frame's payload is not a message: the kinds of the value codec, TrailingBytes
// being a message followed by more bytes of its frame.
using DecodeErrorKind = core::CompactErrorKind;

struct DecodeError {
  DecodeErrorKind kind;
  std::string message;

  static DecodeError from(core::CompactError error);
  static DecodeError trailing_bytes();

  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// The expectation named when the result marker of a response is neither 0 nor 1.
inline constexpr std::string_view kResultExpectation = "variant index 0 <= i < 2";

// Counts the bytes a CompactWriter would append; besides CompactSizer's interface it takes
// the sizes that core's layouts compute with their own size functions.
class WireSizer : public core::CompactSizer {
 public:
  std::size_t size() const { return core::CompactSizer::size() + extra_; }
  void add(std::size_t bytes) { extra_ += bytes; }

 private:
  std::size_t extra_ = 0;
};

void encode_rpc_error(core::CompactWriter& writer, const RpcError& error);
std::size_t rpc_error_compact_size(const RpcError& error);
// Index 11 or above: "invalid value: integer `11`, expected variant index 0 <= i < 11".
core::CompactResult<RpcError> decode_rpc_error(core::CompactReader& reader);

void encode_trace_context(core::CompactWriter& writer, const TraceContext& trace);
inline constexpr std::size_t trace_context_compact_size(const TraceContext& trace) {
  return 16 + core::compact_varint_size(trace.span_id) + 1;
}
core::CompactResult<TraceContext> decode_trace_context(core::CompactReader& reader);

namespace wire {

template <class T>
inline constexpr bool is_expected_v = false;
template <class T>
inline constexpr bool is_expected_v<std::expected<T, RpcError>> = true;

template <class T>
inline constexpr bool is_pair_v = false;
template <class A, class B>
inline constexpr bool is_pair_v<std::pair<A, B>> = true;

using core::is_optional_v;
using core::reflect::is_vector_v;
using core::reflect::Record;

// Writes one value through a writer (CompactWriter) or a sizer (WireSizer).
template <class W, class T>
void put(W& w, const T& value);

// Values whose layout core/ defines with an encoder and a separate size function.
template <class W, class T, class Encode, class Size>
void put_core(W& w, const T& value, Encode encode, Size size) {
  if constexpr (std::is_same_v<W, WireSizer>) {
    w.add(size(value));
  } else {
    encode(w, value);
  }
}

template <class W, class R>
void put_fields(W& w, const R& record) {
  core::reflect::for_each_field<R>([&](const auto& f) { put(w, record.*(f.member)); });
}

template <class W, class T>
void put(W& w, const T& value) {
  namespace c = core;
  if constexpr (std::is_same_v<T, c::EventType>) {
    put_core(w, value, c::encode_event_type, c::event_type_compact_size);
  } else if constexpr (std::is_same_v<T, c::Vertex>) {
    put_core(w, value, c::encode_vertex_compact, c::vertex_compact_size);
  } else if constexpr (std::is_same_v<T, c::MerkleProof>) {
    put_core(w, value, c::encode_merkle_proof, c::merkle_proof_compact_size);
  } else if constexpr (std::is_same_v<T, c::SessionInfo>) {
    put_core(w, value, c::encode_session_info, c::session_info_compact_size);
  } else if constexpr (std::is_same_v<T, c::SessionType>) {
    put_core(w, value, c::encode_session_type, c::session_type_compact_size);
  } else if constexpr (std::is_same_v<T, c::Slice>) {
    put_core(w, value, c::encode_slice, c::slice_compact_size);
  } else if constexpr (std::is_same_v<T, c::SliceMode>) {
    put_core(w, value, c::encode_slice_mode, c::slice_mode_compact_size);
  } else if constexpr (std::is_same_v<T, c::DehydrationStatus>) {
    put_core(w, value, c::encode_dehydration_status, c::dehydration_status_compact_size);
  } else if constexpr (std::is_same_v<T, RpcError>) {
    put_core(w, value, encode_rpc_error, rpc_error_compact_size);
  } else if constexpr (std::is_same_v<T, TraceContext>) {
    put_core(w, value, encode_trace_context, trace_context_compact_size);
  } else if constexpr (std::is_same_v<T, c::ServiceMetrics>) {
    for (std::uint64_t counter : {value.sessions_created, value.sessions_resolved, value.vertices_appended,
                                  value.queries_executed, value.slices_checked_out,
                                  value.dehydrations_completed}) {
      w.write_varint(counter);
    }
  } else if constexpr (std::is_same_v<T, c::MethodCostEntry>) {
    put(w, value.name);
    put(w, value.cost);
    put(w, value.deps);
  } else if constexpr (std::is_same_v<T, c::MethodDescriptor>) {
    put(w, value.domain);
    put(w, value.methods);
    put(w, value.version);
  } else if constexpr (is_expected_v<T>) {
    w.write_enum_index(value.has_value() ? 0 : 1);
    if (!value) {
      put(w, value.error());
    } else if constexpr (!std::is_void_v<typename T::value_type>) {
      put(w, *value);
    }
  } else if constexpr (is_pair_v<T>) {
    put(w, value.first);
    put(w, value.second);
  } else if constexpr (is_optional_v<T>) {
    w.write_option_tag(value.has_value());
    if (value) put(w, *value);
  } else if constexpr (is_vector_v<T>) {
    w.write_count(value.size());
    for (const auto& element : value) put(w, element);
  } else if constexpr (core::reflect::is_variant_v<T>) {
    w.write_enum_index(static_cast<std::uint32_t>(value.index()));
    std::visit([&](const auto& alternative) { put_fields(w, alternative); }, value);
  } else if constexpr (Record<T>) {
    put_fields(w, value);
  } else {
    // Texts, Dids, booleans, integers, timestamps, 32-byte ids, UUID ids, durations.
    core::record_compact::put(w, value);
  }
}

template <class T>
std::size_t size_of(const T& value) {
  WireSizer sizer;
  put(sizer, value);
  return sizer.size();
}

template <class T>
std::unexpected<core::CompactError> pass_on(core::CompactResult<T>& failed) {
  return std::unexpected(std::move(failed.error()));
}

template <class T>
core::CompactResult<T> get(core::CompactReader& r);

template <class R>
core::CompactResult<R> get_fields(core::CompactReader& r) {
  R out{};
  std::optional<core::CompactError> failure;
  core::reflect::all_fields<R>([&](const auto& f) {
    using F = typename std::decay_t<decltype(f)>::Type;
    core::CompactResult<F> field = get<F>(r);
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

core::CompactResult<core::ServiceMetrics> get_service_metrics(core::CompactReader& r);
core::CompactResult<core::MethodCostEntry> get_method_cost_entry(core::CompactReader& r);
core::CompactResult<core::MethodDescriptor> get_method_descriptor(core::CompactReader& r);

template <class T>
core::CompactResult<T> get(core::CompactReader& r) {
  namespace c = core;
  if constexpr (std::is_same_v<T, c::EventType>) {
    return c::decode_event_type(r);
  } else if constexpr (std::is_same_v<T, c::Vertex>) {
    return c::decode_vertex_compact(r);
  } else if constexpr (std::is_same_v<T, c::MerkleProof>) {
    return c::decode_merkle_proof(r);
  } else if constexpr (std::is_same_v<T, c::SessionInfo>) {
    return c::decode_session_info(r);
  } else if constexpr (std::is_same_v<T, c::SessionType>) {
    return c::decode_session_type(r);
  } else if constexpr (std::is_same_v<T, c::Slice>) {
    return c::decode_slice(r);
  } else if constexpr (std::is_same_v<T, c::SliceMode>) {
    return c::decode_slice_mode(r);
  } else if constexpr (std::is_same_v<T, c::DehydrationStatus>) {
    return c::decode_dehydration_status(r);
  } else if constexpr (std::is_same_v<T, RpcError>) {
    return decode_rpc_error(r);
  } else if constexpr (std::is_same_v<T, TraceContext>) {
    return decode_trace_context(r);
  } else if constexpr (std::is_same_v<T, c::ServiceMetrics>) {
    return get_service_metrics(r);
  } else if constexpr (std::is_same_v<T, c::MethodCostEntry>) {
    return get_method_cost_entry(r);
  } else if constexpr (std::is_same_v<T, c::MethodDescriptor>) {
    return get_method_descriptor(r);
  } else if constexpr (is_expected_v<T>) {
    auto index = r.read_u32();
    if (!index) return pass_on(index);
    if (*index > 1) return std::unexpected(c::compact_invalid_value(*index, kResultExpectation));
    if (*index == 1) {
      auto error = decode_rpc_error(r);
      if (!error) return pass_on(error);
      return T{std::unexpect, std::move(*error)};
    }
    if constexpr (std::is_void_v<typename T::value_type>) {
      return T{};
    } else {
      auto value = get<typename T::value_type>(r);
      if (!value) return pass_on(value);
      return T{std::move(*value)};
    }
  } else if constexpr (is_pair_v<T>) {
    auto first = get<typename T::first_type>(r);
    if (!first) return pass_on(first);
    auto second = get<typename T::second_type>(r);
    if (!second) return pass_on(second);
    return T{std::move(*first), std::move(*second)};
  } else if constexpr (is_optional_v<T>) {
    auto present = r.read_option_tag();
    if (!present) return pass_on(present);
    if (!*present) return T{};
    auto value = get<typename T::value_type>(r);
    if (!value) return pass_on(value);
    return T{std::move(*value)};
  } else if constexpr (is_vector_v<T>) {
    using E = typename T::value_type;
    return c::read_compact_list<E>(r, [](c::CompactReader& in) { return get<E>(in); });
  } else if constexpr (c::reflect::is_variant_v<T>) {
    auto index = r.read_enum_index(static_cast<std::uint32_t>(std::variant_size_v<T>));
    if (!index) return pass_on(index);
    return c::reflect::read_alternative_by_index<T, c::CompactError>(
        *index, [&]<class A>(std::type_identity<A>) { return get_fields<A>(r); });
  } else if constexpr (Record<T>) {
    return get_fields<T>(r);
  } else {
    return c::record_compact::decode<T>(r);
  }
}

}  // namespace wire

// Fails with TrailingBytes unless the reader has consumed its whole input.
std::expected<void, DecodeError> finish_message(const core::CompactReader& reader);

}  // namespace dravolumen::rpc
