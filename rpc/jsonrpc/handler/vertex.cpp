/*
 * Serves the read-only queries on a session's vertices. The local readers turn params into typed
 * ids and filters, the handlers capture these by value in a closure, and call_facade runs it under
 * the matching operation index. Query, children, frontier and genesis build their JSON inside the
 * job through AnswerBuildingOp, while get converts its one vertex after the await. The last three
 * of those list operations answer vertex ids as hex text; query answers whole vertex objects.
 */
#include "rpc/jsonrpc/handler/vertex.hpp"

#include <limits>

#include <fmt/format.h>

#include "core/model/forms/event_type_json.hpp"
#include "core/model/forms/vertex_json.hpp"

namespace dravolumen::rpc {

namespace bj = boost::json;

namespace {

// Holds both ids by value, so a closure can capture the pair without referring to params.
struct VertexTarget {
  core::SessionId session_id;
  core::VertexId vertex_id;
};

// "session_id", then the required "vertex_id" of get and children.
ParamResult<VertexTarget> vertex_target(const bj::value& params) {
  auto object = require_params_object(params);
  if (!object) return std::unexpected(std::move(object.error()));
  auto session_id = require_session_id(**object);
  if (!session_id) return std::unexpected(std::move(session_id.error()));
  // Absence has its own message; a member that is present but malformed, null included, is left to
  // parse_hash32. The session id is read before this, so its error comes first.
  const bj::value* member = (*object)->if_contains("vertex_id");
  if (member == nullptr) return std::unexpected(invalid_params("missing 'vertex_id'"));
  auto hash = parse_hash32(*member, "vertex_id");
  if (!hash) return std::unexpected(std::move(hash.error()));
  return VertexTarget{*session_id, core::VertexId{*hash}};
}

// Frontier and genesis concern a whole session, so they use this reader and do not look at a
// "vertex_id" even if one is sent.
ParamResult<core::SessionId> vertex_session_param(const bj::value& params) {
  auto object = require_params_object(params);
  if (!object) return std::unexpected(std::move(object.error()));
  return require_session_id(**object);
}

// Has three outcomes: an empty optional when no array is given, an engaged vector when one is, and
// an error when an element does not read. An empty array gives an engaged but empty vector, which
// the facade can tell apart from no filter.
ParamResult<std::optional<std::vector<core::EventType>>> vertex_event_types(const bj::object& object) {
  const bj::value* member = object.if_contains("event_types");
  const bj::array* array = member ? member->if_array() : nullptr;
  if (array == nullptr) return std::optional<std::vector<core::EventType>>{};
  std::vector<core::EventType> types;
  types.reserve(array->size());
  for (std::size_t i = 0; i < array->size(); ++i) {
    auto read = core::event_type_from_json_value((*array)[i]);
    // One bad element refuses the whole query, so a filter is not silently narrowed. The index
    // counts from zero: a failure in the second element reads "event_types[1]: ...".
    if (!read) return std::unexpected(invalid_params(fmt::format("event_types[{}]: {}", i, read.error().message)));
    types.push_back(std::move(*read));
  }
  return std::optional<std::vector<core::EventType>>(std::move(types));
}

// Keeps the order of the input, and an empty vector gives an empty array, not null.
bj::value vertex_list_to_json(const std::vector<core::Vertex>& vertices) {
  bj::array out;
  out.reserve(vertices.size());
  for (const core::Vertex& vertex : vertices) out.push_back(core::vertex_to_json_value(vertex));
  return out;
}

}  // namespace

// A single vertex is converted here after the await, without an AnswerBuildingOp.
HandlerTask handle_vertex_get(const HandlerContext& context, bj::value params) {
  auto target = vertex_target(params);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto vertex_op = [t = *target](DravoLumenRpcServer& server, const RequestContext& rc) {
    return server.get_vertex(rc, t.session_id, t.vertex_id);
  };
  auto vertex = co_await call_facade(context, kRpcOperationIndex<request::GetVertex>, std::move(vertex_op));
  if (!vertex) co_return std::unexpected(std::move(vertex.error()));
  co_return core::vertex_to_json_value(*vertex);
}

// The session id and the event types can refuse the call. The remaining filters are optional, and
// one that is left out stays unset in the query.
HandlerTask handle_vertex_query(const HandlerContext& context, bj::value params) {
  auto object = require_params_object(params);
  if (!object) co_return std::unexpected(std::move(object.error()));
  const bj::object& p = **object;
  auto session_id = require_session_id(p);
  if (!session_id) co_return std::unexpected(std::move(session_id.error()));
  auto event_types = vertex_event_types(p);
  if (!event_types) co_return std::unexpected(std::move(event_types.error()));
  VertexQuery query;
  query.event_types = std::move(*event_types);
  if (auto agent = optional_str_param(p, "agent")) query.agent = core::Did(std::move(*agent));
  // The two bounds are independent, so a caller may give either one alone.
  query.start_time = optional_u64_param(p, "start_time");
  query.end_time = optional_u64_param(p, "end_time");
  // The range test guards the narrowing cast: 4294967296 would otherwise wrap to 0. A limit above
  // 4294967295 leaves query.limit as it was, like an absent one.
  if (auto limit = optional_u64_param(p, "limit"); limit && *limit <= std::numeric_limits<std::uint32_t>::max()) {
    query.limit = static_cast<std::uint32_t>(*limit);
  }
  // The closure is mutable so that the query, with its vector of event types, is moved into the
  // facade and not copied; it is meant to run once.
  auto vertices_op = [id = *session_id, query = std::move(query)](DravoLumenRpcServer& server,
                                                             const RequestContext& rc) mutable {
        return server.query_vertices(rc, id, std::move(query));
      };
  // The conversion runs as part of the job, so the coroutine gets one finished value however many
  // vertices match.
  AnswerBuildingOp job{std::move(vertices_op), [](const std::vector<core::Vertex>& vertices) {
                         return vertex_list_to_json(vertices);
                       }};
  auto answer = co_await call_facade(context, kRpcOperationIndex<request::QueryVertices>, std::move(job));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(*answer);
}

// Shares vertex_target with get, so both report missing or malformed ids in the same order and
// words. The answer lists the ids of the children, and a caller wanting their contents has to ask
// for them separately.
HandlerTask handle_vertex_children(const HandlerContext& context, bj::value params) {
  auto target = vertex_target(params);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto ids_op = [t = *target](DravoLumenRpcServer& server, const RequestContext& rc) {
    return server.get_children(rc, t.session_id, t.vertex_id);
  };
  AnswerBuildingOp job{std::move(ids_op), [](const std::vector<core::VertexId>& ids) {
                         return vertex_ids_to_hex_json(ids);
                       }};
  // The index and the server method inside the closure name the same operation; change them
  // together.
  auto answer = co_await call_facade(context, kRpcOperationIndex<request::GetChildren>, std::move(job));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(*answer);
}

// Apart from the operation index and the server method, this runs the same steps as the genesis
// handler below, so a change to the answer's form usually belongs in both.
HandlerTask handle_frontier_get(const HandlerContext& context, bj::value params) {
  auto session_id = vertex_session_param(params);
  if (!session_id) co_return std::unexpected(std::move(session_id.error()));
  auto ids_op = [id = *session_id](DravoLumenRpcServer& server, const RequestContext& rc) {
    return server.get_frontier(rc, id);
  };
  AnswerBuildingOp job{std::move(ids_op), [](const std::vector<core::VertexId>& ids) {
                         return vertex_ids_to_hex_json(ids);
                       }};
  auto answer = co_await call_facade(context, kRpcOperationIndex<request::GetFrontier>, std::move(job));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(*answer);
}

HandlerTask handle_genesis_get(const HandlerContext& context, bj::value params) {
  auto session_id = vertex_session_param(params);
  if (!session_id) co_return std::unexpected(std::move(session_id.error()));
  auto ids_op = [id = *session_id](DravoLumenRpcServer& server, const RequestContext& rc) {
    return server.get_genesis(rc, id);
  };
  // Uses the same hex conversion as children and frontier, so ids from the three can be compared
  // as texts.
  AnswerBuildingOp job{std::move(ids_op), [](const std::vector<core::VertexId>& ids) {
                         return vertex_ids_to_hex_json(ids);
                       }};
  auto answer = co_await call_facade(context, kRpcOperationIndex<request::GetGenesis>, std::move(job));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(*answer);
}

}  // namespace dravolumen::rpc
