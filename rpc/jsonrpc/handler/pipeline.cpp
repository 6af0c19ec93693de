/*
 * Reads one JSON params object into a single PipelineIngestRequest and hands it to the facade as
 * one job. The request is complete before call_facade is awaited, so a bad element at any position
 * ends the call with nothing submitted. Elements pass through pipeline_event, which settles the
 * session id and leaves the other fields to read_event_fields; the facade's result is then written
 * out as a JSON object.
 */
#include "rpc/jsonrpc/handler/pipeline.hpp"

#include <fmt/format.h>

#include "core/records/forms/session_json.hpp"
#include "rpc/jsonrpc/handler/events.hpp"

namespace dravolumen::rpc {

namespace bj = boost::json;

namespace {

// Stands in for an event's absent session id; the pipeline appends to its own new session.
constexpr core::Uuid kPipelinePlaceholderSession{
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x70, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}};

// A "session_id" of another type, such as null or 7, is passed over like an absent one and the
// placeholder stays; a string goes to parse_session_id and can fail the element.
ParamResult<AppendEventRequest> pipeline_event(const bj::value& element) {
  const bj::object* event = element.if_object();
  if (event == nullptr) return std::unexpected(invalid_params("each event must be an object"));
  core::SessionId session_id{kPipelinePlaceholderSession};
  if (const bj::value* member = event->if_contains("session_id"); member && member->is_string()) {
    const bj::string& text = member->get_string();
    auto id = parse_session_id({text.data(), text.size()});
    if (!id) return std::unexpected(std::move(id.error()));
    session_id = *id;
  }
  return read_event_fields(*event, session_id);
}

}  // namespace

HandlerTask handle_pipeline_ingest(const HandlerContext& context, bj::value params) {
  auto object = require_params_object(params);
  if (!object) co_return std::unexpected(std::move(object.error()));
  const bj::object& p = **object;
  // A default-constructed value is JSON null, so an absent "session_type" goes through the same
  // reader as a present one and a refusal gets the same prefix.
  static const bj::value kAbsent;
  const bj::value* type_member = p.if_contains("session_type");
  auto session_type = core::deserialize_session_type_entry(type_member ? *type_member : kAbsent);
  if (!session_type) {
    co_return std::unexpected(invalid_params(fmt::format("session_type: {}", session_type.error().message)));
  }
  PipelineIngestRequest request{std::move(*session_type), optional_str_param(p, "description"), {}, false};
  const bj::value* dehydrate = p.if_contains("dehydrate");
  // is_bool has to come before get_bool, whose precondition is that the value holds a bool. 1 or
  // "true" therefore counts as false, not as an error.
  request.dehydrate = dehydrate && dehydrate->is_bool() && dehydrate->get_bool();
  const bj::value* events_member = p.if_contains("events");
  const bj::array* events = events_member ? events_member->if_array() : nullptr;
  // if_array gives null for a non-array, so an absent member and one of the wrong type share this
  // message. An empty array passes and goes on to the facade with no events.
  if (events == nullptr) co_return std::unexpected(invalid_params("missing 'events' array"));
  request.events.reserve(events->size());
  for (const bj::value& element : *events) {
    auto event = pipeline_event(element);
    if (!event) co_return std::unexpected(std::move(event.error()));
    request.events.push_back(std::move(*event));
  }
  // The closure owns the request and is mutable so that it can move it on into the facade; a
  // second run would find it moved from.
  auto result_op = [request = std::move(request)](DravoLumenRpcServer& server, const RequestContext& rc) mutable {
        return server.pipeline_ingest(rc, std::move(request));
      };
  auto result = co_await call_facade(context, kRpcOperationIndex<request::PipelineIngest>, std::move(result_op));
  if (!result) co_return std::unexpected(std::move(result.error()));
  bj::object out{{"appended", result->appended},
                 {"session_id", result->session_id.to_string()},
                 {"vertex_ids", vertex_ids_to_json_arrays(result->vertex_ids)}};
  if (result->merkle_root) out.emplace("merkle_root", *result->merkle_root);
  co_return out;
}

}  // namespace dravolumen::rpc
