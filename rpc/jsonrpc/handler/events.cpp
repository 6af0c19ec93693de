#include "rpc/jsonrpc/handler/events.hpp"

#include <fmt/format.h>

#include "core/model/forms/event_type_json.hpp"

namespace dravolumen::rpc {

namespace bj = boost::json;

namespace {

std::string_view events_view(const bj::string& text) { return {text.data(), text.size()}; }

ParamResult<core::EventType> events_read_event_type(const bj::value* member) {
  static const bj::value kAbsent;
  auto read = core::event_type_from_json_value(member ? *member : kAbsent);
  if (!read) return std::unexpected(invalid_params(fmt::format("event_type: {}", read.error().message)));
  return std::move(*read);
}

void events_read_metadata(const bj::value* member, MetadataPairs& pairs) {
  const bj::array* entries = member ? member->if_array() : nullptr;
  if (entries == nullptr) return;
  pairs.reserve(entries->size());
  for (const bj::value& entry : *entries) {
    const bj::object* object = entry.if_object();
    if (object == nullptr) continue;
    const bj::value* key = find_member(*object, "key");
    const bj::value* value = find_member(*object, "value");
    if (key && value && key->is_string() && value->is_string()) {
      pairs.emplace_back(events_view(key->get_string()), events_view(value->get_string()));
    }
  }
}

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

std::optional<HandlerError> read_event_fields_into(const bj::object& event, AppendEventRequest& request) {
  auto event_type = events_read_event_type(find_member(event, "event_type"));
  if (!event_type) return std::move(event_type.error());
  request.event_type = std::move(*event_type);
  if (auto agent = events_read_text(find_member(event, "agent"))) request.agent.emplace(std::move(*agent));
  if (auto failed = read_vertex_ids_into(find_member(event, "parents"), request.parents)) return failed;
  events_read_metadata(find_member(event, "metadata"), request.metadata);
  request.payload_ref = events_read_text(find_member(event, "payload_ref"));
  return std::nullopt;
}

ParamResult<AppendEventRequest> read_event_fields(const bj::object& event, core::SessionId session_id) {
  AppendEventRequest request;
  request.session_id = session_id;
  if (auto failed = read_event_fields_into(event, request)) return std::unexpected(std::move(*failed));
  return request;
}

std::optional<HandlerError> read_append_event_into(const bj::object& event, AppendEventRequest& request) {
  auto session_id = require_session_id(event);
  if (!session_id) return std::move(session_id.error());
  request.session_id = *session_id;
  return read_event_fields_into(event, request);
}

ParamResult<AppendEventRequest> read_append_event(const bj::object& event) {
  AppendEventRequest request;
  if (auto failed = read_append_event_into(event, request)) return std::unexpected(std::move(*failed));
  return request;
}

HandlerTask handle_event_append(const HandlerContext& context, bj::value params) {
  auto object = require_params_object(params);
  if (!object) co_return std::unexpected(std::move(object.error()));
  AppendEventRequest append;
  if (auto failed = read_append_event_into(**object, append)) co_return std::unexpected(std::move(*failed));
  // At once the facade takes the request from this frame; a job on the pool owns its own.
  auto append_here = [&append](DravoLumenRpcServer& server, const RequestContext& rc) {
    return server.append_event(rc, std::move(append));
  };
  auto id = call_facade_at_once(context, kRpcOperationIndex<request::AppendEvent>, append_here);
  if (!id) {
    auto id_op = [append = std::move(append)](DravoLumenRpcServer& server, const RequestContext& rc) mutable {
      return server.append_event(rc, std::move(append));
    };
    auto running = call_facade(context, std::move(id_op));
    id.emplace(co_await std::move(running));
  }
  if (!*id) co_return std::unexpected(std::move(id->error()));
  co_return hash32_to_json_hex((*id)->bytes);
}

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
