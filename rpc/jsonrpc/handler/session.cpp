/*
 * Handlers here check their params first, pack what the facade call needs into a closure and await
 * call_facade with the index of that operation. A refused parameter ends the call before the
 * facade is reached, and a facade error is passed on as the handler's own. Get and list wrap their
 * closure in an AnswerBuildingOp, which makes the JSON conversion part of the job; create and
 * discard build their small answers after the await.
 */
#include "rpc/jsonrpc/handler/session.hpp"

#include "core/records/forms/session_json.hpp"

namespace dravolumen::rpc {

namespace bj = boost::json;

// Starts from a request with General and no limits, then overwrites the fields that params supply.
// The facade's new id is answered as a bare JSON string, not as an object.
HandlerTask handle_session_create(const HandlerContext& context, bj::value params) {
  auto object = require_params_object(params);
  if (!object) co_return std::unexpected(std::move(object.error()));
  const bj::object& p = **object;
  CreateSessionRequest request{core::session_type::General{}, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  if (const bj::value* type = p.if_contains("session_type")) {
    // The field is assigned on a successful read alone, so after a failed one the General set
    // above is still in place.
    if (auto read = core::deserialize_session_type_entry(*type)) request.session_type = std::move(*read);
  }
  request.description = optional_str_param(p, "description");
  // A null or a number here means no parent, the same as leaving the member out.
  if (const bj::value* parent = p.if_contains("parent_session"); parent && parent->is_string()) {
    const bj::string& text = parent->get_string();
    auto id = parse_session_id({text.data(), text.size()});
    if (!id) co_return std::unexpected(std::move(id.error()));
    request.parent_session = *id;
  }
  request.max_vertices = optional_u64_param(p, "max_vertices");
  request.ttl_seconds = optional_u64_param(p, "ttl_seconds");
  auto created_op = [request = std::move(request)](DravoLumenRpcServer& server, const RequestContext& rc) mutable {
        return server.create_session(rc, std::move(request));
      };
  auto created = co_await call_facade(context, kRpcOperationIndex<request::CreateSession>, std::move(created_op));
  if (!created) {
    // A configuration the service refuses (a limit above its maximum) is the caller's params.
    if (const auto* failed = std::get_if<handler_error::Rpc>(&created.error().value);
        failed && failed->error.kind == RpcErrorKind::InvalidRequest) {
      // Just the detail text is carried over. Failures of another kind skip this branch and keep
      // their form in the return below.
      co_return std::unexpected(invalid_params(std::move(failed->error.detail)));
    }
    co_return std::unexpected(std::move(created.error()));
  }
  co_return bj::value(bj::string(created->to_string()));
}

HandlerTask handle_session_get(const HandlerContext& context, bj::value params) {
  auto object = require_params_object(params);
  if (!object) co_return std::unexpected(std::move(object.error()));
  auto id = require_session_id(**object);
  if (!id) co_return std::unexpected(std::move(id.error()));
  // The id is captured by value, so the job holds no reference into params.
  auto info_op = [id = *id](DravoLumenRpcServer& server, const RequestContext& rc) {
    return server.get_session(rc, id);
  };
  // Pairs the facade call with its conversion, so the await yields finished JSON and no
  // SessionInfo reaches this coroutine.
  AnswerBuildingOp job{std::move(info_op),
                       [](const core::SessionInfo& info) { return core::session_info_to_json_value(info); }};
  auto answer = co_await call_facade(context, kRpcOperationIndex<request::GetSession>, std::move(job));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(*answer);
}

// The params argument is unnamed, so a value of any type is accepted, a non-object included.
HandlerTask handle_session_list(const HandlerContext& context, bj::value) {
  auto sessions_op = [](DravoLumenRpcServer& server, const RequestContext& rc) { return server.list_sessions(rc); };
  AnswerBuildingOp job{std::move(sessions_op), [](const std::vector<core::SessionInfo>& sessions) {
                         return core::session_info_list_to_json_value(sessions);
                       }};
  // The job yields one JSON value for the whole list, which is moved out below without a copy.
  auto answer = co_await call_facade(context, kRpcOperationIndex<request::ListSessions>, std::move(job));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(*answer);
}

// The null answer is sent after the facade has reported success. An id that parses but that the
// facade refuses comes back as the facade's error.
HandlerTask handle_session_discard(const HandlerContext& context, bj::value params) {
  auto object = require_params_object(params);
  if (!object) co_return std::unexpected(std::move(object.error()));
  auto id = require_session_id(**object);
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto discarded_op = [id = *id](DravoLumenRpcServer& server, const RequestContext& rc) {
    return server.discard_session(rc, id);
  };
  auto discarded = co_await call_facade(context, kRpcOperationIndex<request::DiscardSession>, std::move(discarded_op));
  if (!discarded) co_return std::unexpected(std::move(discarded.error()));
  co_return bj::value(nullptr);
}

}  // namespace dravolumen::rpc
