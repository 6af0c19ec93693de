/*
 * Turns the JSON of events into AppendEventRequest values and has the facade append them, singly
 * or as a batch. Whole events are read by events_read_fields from members found in one pass; the
 * readers around it differ in where the session id comes from and whose request is filled. A
 * single append first tries the path without a suspension, and only when that gives none does the
 * coroutine read the params itself and go through call_facade. A failed read ends the handler
 * before the facade is asked to append.
 */
#include "rpc/jsonrpc/handler/events.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "core/model/forms/event_type_json.hpp"

namespace dravolumen::rpc {

namespace bj = boost::json;

namespace {

std::string_view events_view(const bj::string& text) { return {text.data(), text.size()}; }

// An absent member reads as null, which the reader refuses with its own text.
const bj::value& events_member_or_null(const bj::value* member) {
  // Static because a reference is returned: it must stay valid after the call, and one constant
  // null can serve all callers.
  static const bj::value kAbsent;
  return member ? *member : kAbsent;
}

HandlerError events_event_type_refused(const core::JsonReadError& error) {
  return invalid_params(fmt::format("event_type: {}", error.message));
}

ParamResult<core::EventType> events_read_event_type(const bj::value* member) {
  auto read = core::event_type_from_json_value(events_member_or_null(member));
  if (!read) return std::unexpected(events_event_type_refused(read.error()));
  return std::move(*read);
}

// Adds to `pairs` without clearing it or looking for duplicate keys. For [{"key":"a","value":"1"},
// 7, {"key":"b","value":2}] it reserves three places and adds only a=1: the 7 is no object and the
// last value is no text.
void events_read_metadata(const bj::value* member, MetadataPairs& pairs) {
  const bj::array* entries = member ? member->if_array() : nullptr;
  if (entries == nullptr) return;
  pairs.reserve(entries->size());
  for (const bj::value& entry : *entries) {
    const bj::object* object = entry.if_object();
    if (object == nullptr) continue;
    constexpr std::array<std::string_view, 2> kEntryKeys = {"key", "value"};
    const auto [key, value] = find_members(*object, kEntryKeys);
    if (key && value && key->is_string() && value->is_string()) {
      pairs.emplace_back(events_view(key->get_string()), events_view(value->get_string()));
    }
  }
}

// A member of another type counts as absent, so "agent": 5 leaves the event without an agent
// instead of refusing it.
std::optional<std::string> events_read_text(const bj::value* member) {
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return std::string(events_view(member->get_string()));
}

}  // namespace

ParamResult<core::EventType> parse_event_type_param(const bj::object& event) {
  return events_read_event_type(find_member(event, "event_type"));
}

MetadataPairs parse_metadata_param(const bj::object& event) {
  MetadataPairs pairs;
  events_read_metadata(find_member(event, "metadata"), pairs);
  return pairs;
}

namespace {

// The members one event is read from, found in one pass over its object.
constexpr std::array<std::string_view, 6> kEventMemberKeys = {"session_id", "event_type", "agent",
                                                              "parents",    "metadata",   "payload_ref"};
using EventMembers = std::array<const bj::value*, kEventMemberKeys.size()>;
// These index EventMembers, so their order must be that of kEventMemberKeys: "parents" is at place
// 3 and kParentsMember is 3. The compiler does not check this; a key moved in one list only makes
// fields read from the wrong member.
enum EventMember : std::size_t { kSessionIdMember, kEventTypeMember, kAgentMember, kParentsMember, kMetadataMember,
                                 kPayloadRefMember };

// Agent and metadata are only added, so the request should come in with both empty, while
// payload_ref is overwritten even when absent. After a failure the request may be partly filled:
// bad parents are refused when the event type and agent are already in it.
std::optional<HandlerError> events_read_fields(const EventMembers& members, AppendEventRequest& request) {
  // Read straight into the request: the kind is built where the facade takes it from.
  if (auto refused = core::event_type_from_json_value_into(events_member_or_null(members[kEventTypeMember]),
                                                          request.event_type)) {
    return events_event_type_refused(*refused);
  }
  if (auto agent = events_read_text(members[kAgentMember])) request.agent.emplace(std::move(*agent));
  if (auto failed = read_vertex_ids_into(members[kParentsMember], request.parents)) return failed;
  events_read_metadata(members[kMetadataMember], request.metadata);
  request.payload_ref = events_read_text(members[kPayloadRefMember]);
  return std::nullopt;
}

}  // namespace

// A "session_id" in the event is looked up with the rest but not used, so the request keeps the id
// its caller put there.
std::optional<HandlerError> read_event_fields_into(const bj::object& event, AppendEventRequest& request) {
  return events_read_fields(find_members(event, kEventMemberKeys), request);
}

ParamResult<AppendEventRequest> read_event_fields(const bj::object& event, core::SessionId session_id) {
  AppendEventRequest request;
  request.session_id = session_id;
  if (auto failed = read_event_fields_into(event, request)) return std::unexpected(std::move(*failed));
  return request;
}

// One lookup serves the session id and the other fields. The id is checked first, so an event with
// a bad id and a bad event type is refused for its id.
std::optional<HandlerError> read_append_event_into(const bj::object& event, AppendEventRequest& request) {
  const EventMembers members = find_members(event, kEventMemberKeys);
  auto session_id = require_session_id_member(members[kSessionIdMember]);
  if (!session_id) return std::move(session_id.error());
  request.session_id = *session_id;
  return events_read_fields(members, request);
}

ParamResult<AppendEventRequest> read_append_event(const bj::object& event) {
  AppendEventRequest request;
  if (auto failed = read_append_event_into(event, request)) return std::unexpected(std::move(*failed));
  return request;
}

namespace {

std::optional<HandlerError> events_read_append_params(const bj::value& params, AppendEventRequest& append) {
  auto object = require_params_object(params);
  if (!object) return std::move(object.error());
  return read_append_event_into(**object, append);
}

}  // namespace

bool event_append_runs_at_once(const DravoLumenRpcServer& server) {
  return server.placement(kRpcOperationIndex<request::AppendEvent>) == CallPlace::Loop;
}

ParamResult<core::VertexId> append_event_now(DravoLumenRpcServer& server, AppendEventRequest&& append) {
  // The request stays the caller's, its fields taken out: what it keeps is the room its
  // containers had, for the caller's next request.
  auto id = server.append_request(append);
  // Wrapped just as facade_value does it, so a failed append reads the same whether it ran here or
  // through call_facade.
  if (!id) return std::unexpected(HandlerError(handler_error::Rpc{std::move(id.error())}));
  return *id;
}

// None means "not answered here", not failure; refused params give an engaged result that holds
// the error.
std::optional<HandlerResult> handle_event_append_at_once(DravoLumenRpcServer& server, bj::value& params) {
  if (!event_append_runs_at_once(server)) return std::nullopt;
  AppendEventRequest append;
  if (auto failed = events_read_append_params(params, append)) return HandlerResult(std::unexpect, std::move(*failed));
  auto id = append_event_now(server, std::move(append));
  if (!id) return HandlerResult(std::unexpect, std::move(id.error()));
  return HandlerResult(hash32_to_json_hex(id->bytes));
}

HandlerTask handle_event_append(const HandlerContext& context, bj::value params) {
  if (auto done = handle_event_append_at_once(*context.server, params)) co_return std::move(*done);
  // Reached only when the at-once path declined, which it does before reading, so the params are
  // still whole. call_facade asks for the placement again, so a change since then does no harm.
  AppendEventRequest append;
  if (auto failed = events_read_append_params(params, append)) co_return std::unexpected(std::move(*failed));
  // A job on the pool owns its request.
  auto id_op = [append = std::move(append)](DravoLumenRpcServer& server, const RequestContext& rc) mutable {
    return server.append_event(rc, std::move(append));
  };
  auto running = call_facade(context, kRpcOperationIndex<request::AppendEvent>, std::move(id_op));
  auto id = co_await std::move(running);
  if (!id) co_return std::unexpected(std::move(id.error()));
  co_return hash32_to_json_hex(id->bytes);
}

// Elements are read up to the first refusal, which answers for the whole batch: with a bad second
// of three, the third is not looked at. An empty array passes and reaches append_batch as an empty
// list.
HandlerTask handle_event_append_batch(const HandlerContext& context, bj::value params) {
  auto object = require_params_object(params);
  if (!object) co_return std::unexpected(std::move(object.error()));
  const bj::value* member = (*object)->if_contains("requests");
  const bj::array* events = member ? member->if_array() : nullptr;
  if (events == nullptr) co_return std::unexpected(invalid_params("missing 'requests' array"));
  std::vector<AppendEventRequest> requests;
  requests.reserve(events->size());
  for (const bj::value& element : *events) {
    const bj::object* event = element.if_object();
    if (event == nullptr) co_return std::unexpected(invalid_params("each request must be an object"));
    auto request = read_append_event(*event);
    if (!request) co_return std::unexpected(std::move(request.error()));
    requests.push_back(std::move(*request));
  }
  auto ids_op = [requests = std::move(requests)](DravoLumenRpcServer& server, const RequestContext& rc) mutable {
        return server.append_batch(rc, std::move(requests));
      };
  auto ids = co_await call_facade(context, kRpcOperationIndex<request::AppendBatch>, std::move(ids_op));
  if (!ids) co_return std::unexpected(std::move(ids.error()));
  co_return vertex_ids_to_hex_json(*ids);
}

}  // namespace dravolumen::rpc
