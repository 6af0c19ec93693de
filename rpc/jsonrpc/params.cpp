/*
 * Turns untyped JSON params into checked values and writes hashes back into JSON. The required
 * readers look a member up with find_member, test its type, then hand its text or node to a
 * parser, and the first failure travels up unchanged as an InvalidParams error. The optional
 * readers report a wrong type the same way as an absent member. Text and object results point into
 * the caller's tree, so that tree must stay alive and unmodified while they are used. No state is
 * kept between calls.
 */
#include "rpc/jsonrpc/params.hpp"

#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include "core/base/hex.hpp"
#include "core/base/uuid.hpp"
#include "core/model/forms/vertex_json.hpp"

namespace dravolumen::rpc {

namespace bj = boost::json;

namespace {

std::string_view params_view(bj::string_view text) { return {text.data(), text.size()}; }

// A JSON integer from 0 to 255; doubles (1.0 included), negatives and other nodes are not.
std::optional<std::uint8_t> params_byte(const bj::value& value) {
  // Boost.JSON parses an integer that fits int64 as int64 and uses uint64 only above that, so a
  // parsed 255 matches here. The second branch covers small unsigned values that code built
  // itself.
  if (const std::int64_t* i = value.if_int64()) {
    if (*i >= 0 && *i <= 255) return static_cast<std::uint8_t>(*i);
  } else if (const std::uint64_t* u = value.if_uint64()) {
    if (*u <= 255) return static_cast<std::uint8_t>(*u);
  }
  return std::nullopt;
}

}  // namespace

HandlerError invalid_params(std::string text) { return handler_error::InvalidParams{std::move(text)}; }

// On success the pointer is never null, and it points into params.
ParamResult<const bj::object*> require_params_object(const bj::value& params) {
  if (const bj::object* object = params.if_object()) return object;
  return std::unexpected(invalid_params("params must be an object"));
}

ParamResult<std::string_view> require_str_member(const bj::value* member, std::string_view key) {
  if (member != nullptr) {
    if (const bj::string* text = member->if_string()) return params_view(*text);
  }
  return std::unexpected(invalid_params(fmt::format("missing or invalid '{}'", key)));
}

ParamResult<std::string_view> require_str_param(const bj::object& object, std::string_view key) {
  return require_str_member(find_member(object, key), key);
}

ParamResult<std::string_view> require_str_param_ci(const bj::object& object, std::string_view key) {
  const bj::value* member = find_member(object, key);
  if (member == nullptr) {
    // The lower-case copy is made only after the exact look-up misses. For SESSION_ID, the members
    // SESSION_ID and session_id are both found, but Session_Id is not.
    std::string lower(key);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    member = find_member(object, lower);
  }
  return require_str_member(member, key);
}

ParamResult<core::SessionId> parse_session_id(std::string_view text) {
  auto uuid = core::parse_uuid(text);
  if (!uuid) return std::unexpected(invalid_params(fmt::format("invalid session_id: {}", uuid.error())));
  return core::SessionId{*uuid};
}

ParamResult<core::SliceId> parse_slice_id(std::string_view text) {
  auto uuid = core::parse_uuid(text);
  if (!uuid) return std::unexpected(invalid_params(fmt::format("invalid slice_id: {}", uuid.error())));
  return core::SliceId{*uuid};
}

ParamResult<core::SessionId> require_session_id(const bj::object& object) {
  return require_session_id_member(find_member(object, "session_id"));
}

ParamResult<core::SessionId> require_session_id_member(const bj::value* member) {
  auto text = require_str_member(member, "session_id");
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_session_id(*text);
}

ParamResult<core::Hash32> parse_hash32(const bj::value& value, std::string_view name) {
  core::Hash32 out{};
  if (const bj::string* text = value.if_string()) {
    // Well-formed ids, the common case, decode in place; anything else takes the path that
    // names the fault.
    if (core::from_hex_into(params_view(*text), out)) return out;
    auto bytes = core::decode_hex(params_view(*text));
    if (!bytes) return std::unexpected(invalid_params(fmt::format("invalid {} hex: {}", name, bytes.error())));
    // Rejects valid hex of another length, such as 62 digits giving 31 bytes. It also keeps the
    // copy below within the 32 bytes of out.
    if (bytes->size() != out.size()) {
      return std::unexpected(invalid_params(fmt::format("{} hex must decode to 32 bytes", name)));
    }
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
  }
  if (const bj::array* array = value.if_array()) {
    // Checked before any element is read, so one index is valid for both sides, and a short array
    // with a bad element reports its length.
    if (array->size() != out.size()) {
      return std::unexpected(invalid_params(fmt::format("{} byte array must have exactly 32 elements", name)));
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
      std::optional<std::uint8_t> byte = params_byte((*array)[i]);
      if (!byte) return std::unexpected(invalid_params(fmt::format("{}[{}]: expected integer 0-255", name, i)));
      out[i] = *byte;
    }
    return out;
  }
  return std::unexpected(invalid_params(fmt::format("{} must be a hex string or byte array", name)));
}

// An empty optional means success here, the reverse of the value-returning readers.
std::optional<HandlerError> read_vertex_ids_into(const bj::value* member, std::vector<core::VertexId>& ids) {
  const bj::array* array = member ? member->if_array() : nullptr;
  if (array == nullptr) return std::nullopt;
  ids.reserve(ids.size() + array->size());
  for (const bj::value& element : *array) {
    auto hash = parse_hash32(element, "vertex_id");
    // Ids appended before the failing element stay in ids: with a bad third element, two remain.
    // The caller must discard them, as parse_vertex_id_list does by dropping its local list.
    if (!hash) return std::move(hash.error());
    ids.push_back(core::VertexId{*hash});
  }
  return std::nullopt;
}

ParamResult<std::vector<core::VertexId>> parse_vertex_id_list(const bj::object& object, std::string_view key) {
  std::vector<core::VertexId> ids;
  if (auto failed = read_vertex_ids_into(find_member(object, key), ids)) return std::unexpected(std::move(*failed));
  return ids;
}

std::optional<std::uint64_t> optional_u64_param(const bj::object& object, std::string_view key) {
  const bj::value* member = find_member(object, key);
  if (member == nullptr) return std::nullopt;
  if (const std::int64_t* i = member->if_int64()) {
    // Without this test, -1 would convert to 18446744073709551615.
    if (*i >= 0) return static_cast<std::uint64_t>(*i);
    return std::nullopt;
  }
  // Reached by parsed values above 9223372036854775807, which int64 cannot hold.
  if (const std::uint64_t* u = member->if_uint64()) return *u;
  return std::nullopt;
}

std::optional<std::string> optional_str_param(const bj::object& object, std::string_view key) {
  const bj::value* member = find_member(object, key);
  if (member == nullptr) return std::nullopt;
  if (const bj::string* text = member->if_string()) return std::string(params_view(*text));
  return std::nullopt;
}

bj::value hash32_to_json_hex(const core::Hash32& bytes) {
  // Written in place into the answer's own text: every append answers one, and a detour
  // through std::string allocates twice, one through a buffer copies the digits again.
  constexpr std::size_t kDigits = 2 * std::tuple_size_v<core::Hash32>;
  bj::value out(bj::string_kind);
  bj::string& text = out.get_string();
  // The order matters: reserve makes space for 64 digits while the size is still 0, write_hex
  // fills that spare space, and grow then extends the size over the digits without overwriting
  // them. Without the reserve, the digits could run past the string's buffer.
  text.reserve(kDigits);
  core::write_hex(bytes, text.data());
  text.grow(kDigits);
  return out;
}

// An empty list gives an empty array, not null. Elements written here or by
// vertex_ids_to_json_arrays are in forms parse_hash32 reads back.
bj::value vertex_ids_to_hex_json(const std::vector<core::VertexId>& ids) {
  bj::array out;
  out.reserve(ids.size());
  for (const core::VertexId& id : ids) out.push_back(hash32_to_json_hex(id.bytes));
  return out;
}

bj::value vertex_ids_to_json_arrays(const std::vector<core::VertexId>& ids) {
  bj::array out;
  out.reserve(ids.size());
  for (const core::VertexId& id : ids) out.push_back(core::hash_to_json_array(id.bytes));
  return out;
}

}  // namespace dravolumen::rpc
