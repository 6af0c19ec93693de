/*
 * Starts dehydration of one session, of several or of chosen vertices, and reports a session's
 * status. Params are checked first; the ids then go into an operation that call_facade runs, and
 * its result is written as JSON. The operations own their ids, so they do not refer back to
 * params. Two small helpers read a lone session id and write a batch entry, and no state is kept
 * between calls.
 */
#include "rpc/jsonrpc/handler/dehydration.hpp"

#include "core/records/dehydration_status.hpp"

namespace dravolumen::rpc {

namespace bj = boost::json;

namespace {

// For requests that need nothing but the session id. It returns the id by value, or the error of
// whichever check failed first, so the caller keeps no pointer into params.
ParamResult<core::SessionId> dehydration_session_param(const bj::value& params) {
  auto object = require_params_object(params);
  if (!object) return std::unexpected(std::move(object.error()));
  return require_session_id(**object);
}

bj::value dehydration_entry_to_json(const BatchDehydrationEntry& entry) {
  // The two optional members differ: a missing root is written as null, while a missing error is
  // left out. Both branches build a bj::value because the conditional needs one common type.
  bj::object out{{"merkle_root", entry.merkle_root ? bj::value(bj::string(*entry.merkle_root)) : bj::value(nullptr)},
                 {"session_id", entry.session_id.to_string()},
                 {"success", entry.success}};
  if (entry.error) out.emplace("error", *entry.error);
  return out;
}

}  // namespace

HandlerTask handle_dehydration_trigger(const HandlerContext& context, bj::value params) {
  auto id = dehydration_session_param(params);
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto root_op = [id = *id](DravoLumenRpcServer& server, const RequestContext& rc) {
    return server.dehydrate(rc, id);
  };
  auto root = co_await call_facade(context, kRpcOperationIndex<request::Dehydrate>, std::move(root_op));
  if (!root) co_return std::unexpected(std::move(root.error()));
  co_return hash32_to_json_hex(*root);
}

HandlerTask handle_dehydration_status(const HandlerContext& context, bj::value params) {
  auto id = dehydration_session_param(params);
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto status_op = [id = *id](DravoLumenRpcServer& server, const RequestContext& rc) {
    return server.get_dehydration_status(rc, id);
  };
  auto status = co_await call_facade(context, kRpcOperationIndex<request::GetDehydrationStatus>, std::move(status_op));
  if (!status) co_return std::unexpected(std::move(status.error()));
  co_return core::dehydration_status_to_json(*status);
}

// One malformed id refuses the whole batch before the server is called. After that, an error of
// the call as a whole is returned as such, while the outcome of a single session is carried by its
// entry's success and error.
HandlerTask handle_dehydration_trigger_batch(const HandlerContext& context, bj::value params) {
  auto object = require_params_object(params);
  if (!object) co_return std::unexpected(std::move(object.error()));
  const bj::value* member = (*object)->if_contains("session_ids");
  const bj::array* array = member ? member->if_array() : nullptr;
  if (array == nullptr) co_return std::unexpected(invalid_params("session_ids array required"));
  std::vector<core::SessionId> ids;
  ids.reserve(array->size());
  // Given a valid id followed by the number 7, the first is parsed and stored, then the 7 ends the
  // call and the stored id is dropped. Repeated ids are kept in the order sent, and an empty list
  // goes through.
  for (const bj::value& element : *array) {
    const bj::string* text = element.if_string();
    if (text == nullptr) co_return std::unexpected(invalid_params("session_ids must be strings"));
    auto id = parse_session_id({text->data(), text->size()});
    if (!id) co_return std::unexpected(std::move(id.error()));
    ids.push_back(*id);
  }
  auto entries_op = [ids = std::move(ids)](DravoLumenRpcServer& server, const RequestContext& rc) mutable {
        return server.dehydrate_batch(rc, std::move(ids));
      };
  auto entries = co_await call_facade(context, kRpcOperationIndex<request::DehydrateBatch>, std::move(entries_op));
  if (!entries) co_return std::unexpected(std::move(entries.error()));
  bj::array out;
  out.reserve(entries->size());
  for (const BatchDehydrationEntry& entry : *entries) out.push_back(dehydration_entry_to_json(entry));
  co_return out;
}

// Reads the object itself instead of using dehydration_session_param, since it needs the object
// again for vertex_ids. The session id is checked first, so its error wins when both are bad.
HandlerTask handle_partial_dehydrate(const HandlerContext& context, bj::value params) {
  auto object = require_params_object(params);
  if (!object) co_return std::unexpected(std::move(object.error()));
  auto id = require_session_id(**object);
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto vertex_ids = parse_vertex_id_list(**object, "vertex_ids");
  if (!vertex_ids) co_return std::unexpected(std::move(vertex_ids.error()));
  auto result_op = [id = *id, vertex_ids = std::move(*vertex_ids)](DravoLumenRpcServer& server,
                                                               const RequestContext& rc) mutable {
        return server.partial_dehydrate(rc, id, std::move(vertex_ids));
      };
  auto result = co_await call_facade(context, kRpcOperationIndex<request::PartialDehydrate>, std::move(result_op));
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return bj::object{{"merkle_root", result->merkle_root},
                       {"open_count", result->open_count},
                       {"sealed_count", result->sealed_count},
                       {"session_open", result->session_open}};
}

}  // namespace dravolumen::rpc
