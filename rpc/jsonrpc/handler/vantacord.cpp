/*
 * Records software builds in sessions whose ids are computed from the build's name and target, and
 * dehydrates a session on request. Because the id is derived and not random, record_build needs no
 * lookup to find the right session: it prepares the session and the event, then inserts the one if
 * absent and appends the other in a single job. Both handlers read their params by upper-case key
 * through require_str_param_ci.
 */
#include "rpc/jsonrpc/handler/vantacord.hpp"

#include <array>

#include <fmt/format.h>

#include "core/base/blake3_hash.hpp"

namespace dravolumen::rpc {

namespace bj = boost::json;

namespace {

// This text is both the input of the id hash and the description of the session. Changing its
// format gives later builds new session ids, apart from those already filed.
std::string vantacord_build_description(std::string_view tarvel_name, std::string_view target_triple) {
  return fmt::format("vantacord:build:{}:{}", tarvel_name, target_triple);
}

}  // namespace

core::SessionId vantacord_build_session_id(std::string_view tarvel_name, std::string_view target_triple) {
  const std::string text = vantacord_build_description(tarvel_name, target_triple);
  const core::Hash32 digest = core::blake3(
      core::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  core::SessionId id;
  std::copy_n(digest.begin(), 16, id.uuid.begin());
  // Keeps the low four bits of byte 6 and sets the high four to 7, so 0xAB becomes 0x7B. The next
  // line forces the top two bits of byte 8 to binary 10, so 0xFF becomes 0xBF.
  id.uuid.data[6] = static_cast<std::uint8_t>((id.uuid.data[6] & 0x0F) | 0x70);
  id.uuid.data[8] = static_cast<std::uint8_t>((id.uuid.data[8] & 0x3F) | 0x80);
  return id;
}

HandlerTask handle_record_build(const HandlerContext& context, bj::value params) {
  auto object = require_params_object(params);
  if (!object) co_return std::unexpected(std::move(object.error()));
  // keys, metadata_keys and values are parallel: index i means the same field in all three.
  // Indexes 0, 1 and 3 are also used by number below, so a reordering must change those uses too.
  static constexpr std::array<std::string_view, 6> keys{"TARVEL_NAME", "TARGET_TRIPLE", "COMMIT_SHA",
                                                        "BLAKE3_HASH", "BUILDER_GATE", "BUILT_AT"};
  static constexpr std::array<std::string_view, 6> metadata_keys{"tarvel_name", "target_triple", "commit_sha",
                                                                 "blake3_hash", "builder_gate", "built_at"};
  std::array<std::string, 6> values;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto value = require_str_param_ci(**object, keys[i]);
    if (!value) co_return std::unexpected(std::move(value.error()));
    values[i] = std::string(*value);
  }
  const core::SessionId session_id = vantacord_build_session_id(values[0], values[1]);

  core::SessionConfig config = core::SessionConfig::make(core::session_type::Custom{"vantacord_build"});
  config.description = vantacord_build_description(values[0], values[1]);
  core::Session session = core::Session::make(std::move(config));
  // Replaces the id the session got from make with the derived one; without this, repeated calls
  // would not meet in one session.
  session.id = session_id;
  // values[3], the BLAKE3_HASH text, is copied into the request here. This must stay ahead of the
  // loop below, which moves the values away.
  AppendEventRequest request{session_id, core::event::Custom{"vantacord", "build_record"}, std::nullopt, {}, {},
                             values[3]};
  for (std::size_t i = 0; i < keys.size(); ++i) request.metadata.emplace_back(metadata_keys[i], std::move(values[i]));
  // Ensuring the session and appending are one job, placed as the append is.
  auto id_op = [session = std::move(session), request = std::move(request)](
                   DravoLumenRpcServer& server, const RequestContext& rc) mutable -> RpcResult<core::VertexId> {
    // The result is looked at for failure alone; if the session cannot be ensured, nothing is
    // appended.
    auto ensured = server.engine()->insert_session_if_absent(std::move(session));
    if (!ensured) return std::unexpected(RpcError::from(ensured.error()));
    return server.append_event(rc, std::move(request));
  };
  auto id = co_await call_facade(context, kRpcOperationIndex<request::AppendEvent>, std::move(id_op));
  if (!id) co_return std::unexpected(std::move(id.error()));
  co_return bj::object{{"dag_ref", fmt::format("{}:{}", session_id.to_string(), id->to_hex())}};
}

HandlerTask handle_dehydrate_state(const HandlerContext& context, bj::value params) {
  auto object = require_params_object(params);
  if (!object) co_return std::unexpected(std::move(object.error()));
  // The text is fetched by key first and parsed as an id second, so a missing key and a malformed
  // id give separate errors.
  auto text = require_str_param_ci(**object, "SESSION_ID");
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto id = parse_session_id(*text);
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto root_op = [id = *id](DravoLumenRpcServer& server, const RequestContext& rc) {
    return server.dehydrate(rc, id);
  };
  auto root = co_await call_facade(context, kRpcOperationIndex<request::Dehydrate>, std::move(root_op));
  if (!root) co_return std::unexpected(std::move(root.error()));
  // Converted once and copied into both members, so the two are identical by construction.
  const bj::value hex = hash32_to_json_hex(*root);
  co_return bj::object{{"content_hash", hex}, {"dehydrated_blob", hex}};
}

}  // namespace dravolumen::rpc
