/*
 * Turns JSON requests to branch, compare, merge and federate sessions into server calls and writes
 * the results back as JSON. A handler first reads its params into typed values, and the first bad
 * one ends the call before the server is touched. It then packs the values into an operation,
 * awaits it through call_facade under the matching request index, and passes an error on
 * unchanged. The handlers share no state.
 */
#include "rpc/jsonrpc/handler/branch.hpp"

#include <fmt/format.h>

#include "core/model/forms/vertex_json.hpp"
#include "rpc/jsonrpc/handler/events.hpp"

namespace dravolumen::rpc {

namespace bj = boost::json;

HandlerTask handle_branch(const HandlerContext& context, bj::value params) {
  auto object = require_params_object(params);
  if (!object) co_return std::unexpected(std::move(object.error()));
  const bj::object& p = **object;
  auto session_id = require_session_id(p);
  if (!session_id) co_return std::unexpected(std::move(session_id.error()));
  const bj::value* vertex = p.if_contains("checkout_vertex");
  if (vertex == nullptr) co_return std::unexpected(invalid_params("missing 'checkout_vertex'"));
  auto vertex_id = parse_hash32(*vertex, "vertex_id");
  if (!vertex_id) co_return std::unexpected(std::move(vertex_id.error()));
  // Mutable because it moves name and description out of its captures into the server call, so it
  // holds them for one run only.
  auto branched_op = [id = *session_id, vertex = core::VertexId{*vertex_id}, name = optional_str_param(p, "name"),
                description = optional_str_param(p, "description")](DravoLumenRpcServer& server,
                                                                     const RequestContext& rc) mutable {
        return server.branch_session(rc, id, vertex, std::move(name), std::move(description));
      };
  auto branched = co_await call_facade(context, kRpcOperationIndex<request::BranchSession>, std::move(branched_op));
  if (!branched) co_return std::unexpected(std::move(branched.error()));
  co_return bj::object{{"parent_session_id", branched->parent_session_id.to_string()},
                       {"session_id", branched->session_id.to_string()},
                       {"vertex_count", branched->vertex_count}};
}

// Reads the base id fully before the other, so when both are bad the caller hears about
// base_session_id alone. Equal ids are not refused here; they go to diff_sessions as given.
HandlerTask handle_diff(const HandlerContext& context, bj::value params) {
  auto object = require_params_object(params);
  if (!object) co_return std::unexpected(std::move(object.error()));
  auto base_text = require_str_param(**object, "base_session_id");
  if (!base_text) co_return std::unexpected(std::move(base_text.error()));
  auto base = parse_session_id(*base_text);
  if (!base) co_return std::unexpected(std::move(base.error()));
  auto other_text = require_str_param(**object, "other_session_id");
  if (!other_text) co_return std::unexpected(std::move(other_text.error()));
  auto other = parse_session_id(*other_text);
  if (!other) co_return std::unexpected(std::move(other.error()));
  auto diff_op = [base = *base, other = *other](DravoLumenRpcServer& server, const RequestContext& rc) {
        return server.diff_sessions(rc, base, other);
      };
  auto diff = co_await call_facade(context, kRpcOperationIndex<request::DiffSessions>, std::move(diff_op));
  if (!diff) co_return std::unexpected(std::move(diff.error()));
  co_return bj::object{{"common_count", diff->common_count},
                       {"only_in_base", vertex_ids_to_json_arrays(diff->only_in_base)},
                       {"only_in_other", vertex_ids_to_json_arrays(diff->only_in_other)}};
}

HandlerTask handle_merge(const HandlerContext& context, bj::value params) {
  auto object = require_params_object(params);
  if (!object) co_return std::unexpected(std::move(object.error()));
  const bj::object& p = **object;
  auto session_id = require_session_id(p);
  if (!session_id) co_return std::unexpected(std::move(session_id.error()));
  auto parents = parse_vertex_id_list(p, "parents");
  if (!parents) co_return std::unexpected(std::move(parents.error()));
  auto event_type = parse_event_type_param(p);
  if (!event_type) co_return std::unexpected(std::move(event_type.error()));
  // The agent starts unset and is filled in below only when the request has an agent text. The
  // parents and the event type are moved in, so their results must not be read after this.
  MergeRequest request{*session_id, std::move(*parents), std::move(*event_type), std::nullopt,
                       parse_metadata_param(p)};
  if (auto agent = optional_str_param(p, "agent")) request.agent = core::Did(std::move(*agent));
  auto id_op = [request = std::move(request)](DravoLumenRpcServer& server, const RequestContext& rc) mutable {
        return server.merge_branches(rc, std::move(request));
      };
  auto id = co_await call_facade(context, kRpcOperationIndex<request::MergeBranches>, std::move(id_op));
  if (!id) co_return std::unexpected(std::move(id.error()));
  co_return hash32_to_json_hex(id->bytes);
}

HandlerTask handle_federate(const HandlerContext& context, bj::value params) {
  auto object = require_params_object(params);
  if (!object) co_return std::unexpected(std::move(object.error()));
  // The check above has shown that params is an object, so as_object cannot throw. A mutable
  // reference is needed here, unlike in the other handlers, because the vertex elements are moved
  // out of it.
  bj::object& p = params.as_object();
  auto session_id = require_session_id(p);
  if (!session_id) co_return std::unexpected(std::move(session_id.error()));
  bj::value* member = p.if_contains("vertices");
  // A missing member and one that is not an array both end as null and share one message. An empty
  // array passes and sends the server an empty list.
  bj::array* array = member ? member->if_array() : nullptr;
  if (array == nullptr) co_return std::unexpected(invalid_params("missing 'vertices' array"));
  std::vector<core::Vertex> vertices;
  vertices.reserve(array->size());
  // All or nothing: if the third of five elements is malformed, two have been parsed but none
  // reaches the server. Elements are consumed as they are parsed, so the array must not be read
  // afterwards.
  for (bj::value& element : *array) {
    auto vertex = core::parse_vertex_json(std::move(element));
    if (!vertex) co_return std::unexpected(invalid_params(fmt::format("invalid vertex: {}", vertex.error().message)));
    vertices.push_back(std::move(*vertex));
  }
  // A missing member, false, the number 1 and the text "true" all give false, without an error.
  const bj::value* verify = p.if_contains("verify_signatures");
  const bool verify_signatures = verify && verify->is_bool() && verify->get_bool();
  auto federated_op = [id = *session_id, vertices = std::move(vertices), gate = optional_str_param(p, "source_gate"),
                verify_signatures](DravoLumenRpcServer& server, const RequestContext& rc) mutable {
        return server.federate(rc, id, std::move(vertices), std::move(gate), verify_signatures);
      };
  auto federated = co_await call_facade(context, kRpcOperationIndex<request::Federate>, std::move(federated_op));
  if (!federated) co_return std::unexpected(std::move(federated.error()));
  bj::object out{{"frontier", vertex_ids_to_json_arrays(federated->frontier)},
                 {"imported", federated->imported},
                 {"skipped", federated->skipped}};
  // With imported 3, skipped 1 and rejected 0 the answer has just frontier, imported and skipped,
  // so a reader must take an absent count as zero.
  if (federated->rejected > 0) out.emplace("rejected", federated->rejected);
  co_return out;
}

}  // namespace dravolumen::rpc
