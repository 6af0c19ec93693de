#include "rpc/jsonrpc/handler/events.hpp"

#include <fmt/format.h>

#include "core/model/forms/event_type_json.hpp"

namespace dravolumen::rpc {

namespace bj = boost::json;

ParamResult<core::EventType> parse_event_type_param(const bj::object& event) {
  static const bj::value kAbsent;
  const bj::value* member = event.if_contains("event_type");
  auto read = core::event_type_from_json_value(member ? *member : kAbsent);
  if (!read) return std::unexpected(invalid_params(fmt::format("event_type: {}", read.error().message)));
  return std::move(*read);
}

MetadataPairs parse_metadata_param(const bj::object& event) {
  MetadataPairs pairs;
  const bj::value* member = event.if_contains("metadata");
  const bj::array* entries = member ? member->if_array() : nullptr;
  if (entries == nullptr) return pairs;
  for (const bj::value& entry : *entries) {
    const bj::object* object = entry.if_object();
    if (object == nullptr) continue;
    const bj::value* key = object->if_contains("key");
    const bj::value* value = object->if_contains("value");
    if (key && value && key->is_string() && value->is_string()) {
      pairs.emplace_back(std::string(key->get_string()), std::string(value->get_string()));
    }
  }
  return pairs;
}

ParamResult<AppendEventRequest> read_event_fields(const bj::object& event, core::SessionId session_id) {
  auto event_type = parse_event_type_param(event);
  if (!event_type) return std::unexpected(std::move(event_type.error()));
  std::optional<core::Did> agent;
  if (auto text = optional_str_param(event, "agent")) agent = core::Did(std::move(*text));
  auto parents = parse_vertex_id_list(event, "parents");
  if (!parents) return std::unexpected(std::move(parents.error()));
  return AppendEventRequest{session_id,
                            std::move(*event_type),
                            std::move(agent),
                            std::move(*parents),
                            parse_metadata_param(event),
                            optional_str_param(event, "payload_ref")};
}

ParamResult<AppendEventRequest> read_append_event(const bj::object& event) {
  auto session_id = require_session_id(event);
  if (!session_id) return std::unexpected(std::move(session_id.error()));
  return read_event_fields(event, *session_id);
}

HandlerTask handle_event_append(const HandlerContext& context, bj::value params) {
  auto object = require_params_object(params);
  if (!object) co_return std::unexpected(std::move(object.error()));
  auto request = read_append_event(**object);
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto id_op = [request = std::move(*request)](DravoLumenRpcServer& server, const RequestContext& rc) mutable {
        return server.append_event(rc, std::move(request));
      };
  auto id = call_facade_at_once(context, kRpcOperationIndex<request::AppendEvent>, id_op);
  if (!id) {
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
