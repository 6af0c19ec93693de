#pragma once

// The parameter readers every JSON-RPC method handler shares, and the one writer of 32-byte
// hashes into results. Each reader yields its value or fails with HandlerError InvalidParams
// carrying one fixed text, which the response shows as its message (-32602).
//
// Keys are compared byte for byte, case-sensitively, except by `require_str_param_ci`.
// Readers borrow the params tree; texts they return are views into it or copies as noted.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/model/ids.hpp"
#include "rpc/rpc_error.hpp"

namespace dravolumen::rpc {

// A result already written as compact JSON text (core::json::serialize: members sorted): the
// answer of a read that grows with a session, written in the pooled job that built it, so the
// I/O loop only copies its bytes into the response.
struct WrittenResult {
  std::string text;
};

// A result as its value tree, or as the text of one.
using HandlerValue = std::variant<boost::json::value, WrittenResult>;

// What a handler answers: the result, or the error the response reports.
using HandlerResult = std::expected<HandlerValue, HandlerError>;

template <class T>
using ParamResult = std::expected<T, HandlerError>;

// A HandlerError InvalidParams with `text`.
HandlerError invalid_params(std::string text);

// Member `key` of `object`, or none: the look-up of every reader here. Inline, and a linear
// pass like Boost's own for the small objects params are, so a name known where it is called
// compares in a few instructions instead of a library call and a memcmp per member.
inline const boost::json::value* find_member(const boost::json::object& object, std::string_view key) {
  for (const boost::json::key_value_pair& member : object) {
    const boost::json::string_view name = member.key();
    if (name.size() == key.size() && std::memcmp(name.data(), key.data(), key.size()) == 0) return &member.value();
  }
  return nullptr;
}

namespace params_detail {
// Files `value` under the first of `keys` that is `name`: one length test per key, and a
// comparison of known length, which the compiler inlines, once a length matches.
template <std::size_t N, std::size_t... I>
[[gnu::always_inline]] inline void file_member(boost::json::string_view name, const boost::json::value& value,
                                               const std::array<std::string_view, N>& keys,
                                               std::array<const boost::json::value*, N>& found,
                                               std::index_sequence<I...>) {
  (void)((name.size() == keys[I].size() && std::memcmp(name.data(), keys[I].data(), keys[I].size()) == 0 &&
          (found[I] = &value, true)) ||
         ...);
}
}  // namespace params_detail

// Members `keys[i]` of `object` as found[i], null when absent, in one pass over the members:
// what find_member gives key by key (an object's keys are unique), for a reader that wants
// several members of one object. `keys` is best a constant, whose lengths the look-up then
// knows.
template <std::size_t N>
[[gnu::always_inline]] inline std::array<const boost::json::value*, N> find_members(
    const boost::json::object& object, const std::array<std::string_view, N>& keys) {
  std::array<const boost::json::value*, N> found{};
  for (const boost::json::key_value_pair& member : object) {
    params_detail::file_member(member.key(), member.value(), keys, found, std::make_index_sequence<N>{});
  }
  return found;
}

// The params object: "params must be an object" for null (absent params), arrays, texts...
ParamResult<const boost::json::object*> require_params_object(const boost::json::value& params);

// Member `key` as text: "missing or invalid '{key}'" when absent or not a text.
ParamResult<std::string_view> require_str_param(const boost::json::object& object, std::string_view key);
// The same of member `key` already found (null when absent).
ParamResult<std::string_view> require_str_member(const boost::json::value* member, std::string_view key);

// Member `key` exactly, else the member named by `key` in ASCII lower case. An exact member
// that is no text fails at once (the lower-case one is not tried). The failure names `key` as
// given: "missing or invalid 'SESSION_ID'".
ParamResult<std::string_view> require_str_param_ci(const boost::json::object& object, std::string_view key);

// "invalid session_id: {parser text}" / "invalid slice_id: {parser text}". The four UUID text
// forms are accepted, digits in either case.
ParamResult<core::SessionId> parse_session_id(std::string_view text);
ParamResult<core::SliceId> parse_slice_id(std::string_view text);

// require_str_param(object, "session_id") then parse_session_id: the usual session parameter.
ParamResult<core::SessionId> require_session_id(const boost::json::object& object);
// The same of a "session_id" member already found (null when absent).
ParamResult<core::SessionId> require_session_id_member(const boost::json::value* member);

// A 32-byte hash given as hex text (either case) or as an array of exactly 32 integers 0-255.
// Failures, `name` filled in: "invalid {name} hex: {decoder text}", "{name} hex must decode to
// 32 bytes", "{name}[{i}]: expected integer 0-255", "{name} byte array must have exactly 32
// elements", "{name} must be a hex string or byte array".
ParamResult<core::Hash32> parse_hash32(const boost::json::value& value, std::string_view name);

// The ids of member `key` in array order, duplicates kept; an absent member or one that is no
// array is the empty list. The first element that fails is the failure (name "vertex_id").
ParamResult<std::vector<core::VertexId>> parse_vertex_id_list(const boost::json::object& object,
                                                              std::string_view key);
// The same reading of a member already found (null when absent), appended to `ids`; the
// failure, if any.
std::optional<HandlerError> read_vertex_ids_into(const boost::json::value* member, std::vector<core::VertexId>& ids);

// A member that is a non-negative JSON integer; anything else (absent, negative, fractional,
// another type) is none. Never fails.
std::optional<std::uint64_t> optional_u64_param(const boost::json::object& object, std::string_view key);

// Member `key` when it is a JSON text, copied; otherwise none. Never fails.
std::optional<std::string> optional_str_param(const boost::json::object& object, std::string_view key);

// 64 lower-case hex digits.
boost::json::value hash32_to_json_hex(const core::Hash32& bytes);
// The ids as an array of 64-digit hex texts, in list order.
boost::json::value vertex_ids_to_hex_json(const std::vector<core::VertexId>& ids);
// The ids in their record form: an array of arrays of 32 integers.
boost::json::value vertex_ids_to_json_arrays(const std::vector<core::VertexId>& ids);

}  // namespace dravolumen::rpc
