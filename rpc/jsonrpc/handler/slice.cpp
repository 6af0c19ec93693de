/*
 * Maps the four slice operations onto the facade. The two local readers turn "mode" and "slice_id"
 * into typed values or an invalid-params error, and the handlers submit their closure once the
 * reads they need have succeeded. Checkout collects a full request, whereas get and resolve need
 * ids alone and list needs nothing. Slices come back as values and are converted to JSON in the
 * coroutine, after the await.
 */
#include "rpc/jsonrpc/handler/slice.hpp"

#include <fmt/format.h>

#include "core/records/forms/slice_json.hpp"
#include "core/records/forms/slice_mode_json.hpp"

namespace dravolumen::rpc {

namespace bj = boost::json;

namespace {

// The type of the member picks the path: {"mode": 5} never reaches the reader and gives the
// default, while an object or a string must satisfy the reader or the call fails. Relaxing this
// test would turn ignored values into errors.
ParamResult<core::SliceMode> slice_mode_param(const bj::object& object) {
  const bj::value* member = object.if_contains("mode");
  if (member == nullptr || !(member->is_object() || member->is_string())) {
    return core::SliceMode{core::slice_mode_kind::Copy{false}};
  }
  auto mode = core::deserialize_slice_mode(*member);
  if (!mode) return std::unexpected(invalid_params(fmt::format("mode: {}", mode.error().message)));
  return std::move(*mode);
}

// Two different refusals can leave here: one from require_str_param when the text cannot be had,
// the other from parse_slice_id when the text is not an id.
ParamResult<core::SliceId> slice_id_param(const bj::object& object) {
  auto text = require_str_param(object, "slice_id");
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_slice_id(*text);
}

}  // namespace

// Reading stops at the first refusal, so the order of the reads decides which error a caller sees.
// Params that lack both "spine_id" and "holder" report "spine_id" alone.
HandlerTask handle_slice_checkout(const HandlerContext& context, bj::value params) {
  auto object = require_params_object(params);
  if (!object) co_return std::unexpected(std::move(object.error()));
  const bj::object& p = **object;
  auto spine_id = require_str_param(p, "spine_id");
  if (!spine_id) co_return std::unexpected(std::move(spine_id.error()));
  auto entry_hash = require_str_param(p, "entry_hash");
  if (!entry_hash) co_return std::unexpected(std::move(entry_hash.error()));
  // An optional reader serves a required member here: an empty result covers both an absent index
  // and one that does not read, hence the single message.
  const std::optional<std::uint64_t> entry_index = optional_u64_param(p, "entry_index");
  if (!entry_index) co_return std::unexpected(invalid_params("missing entry_index"));
  auto mode = slice_mode_param(p);
  if (!mode) co_return std::unexpected(std::move(mode.error()));
  auto owner = require_str_param(p, "owner");
  if (!owner) co_return std::unexpected(std::move(owner.error()));
  auto holder = require_str_param(p, "holder");
  if (!holder) co_return std::unexpected(std::move(holder.error()));
  auto session_id = require_session_id(p);
  if (!session_id) co_return std::unexpected(std::move(session_id.error()));
  // Absence is tested apart because parse_hash32 needs a value to look at. A member that is
  // present but null goes on to parse_hash32.
  const bj::value* vertex = p.if_contains("checkout_vertex");
  if (vertex == nullptr) co_return std::unexpected(invalid_params("missing 'checkout_vertex'"));
  auto checkout_vertex = parse_hash32(*vertex, "vertex_id");
  if (!checkout_vertex) co_return std::unexpected(std::move(checkout_vertex.error()));

  // The required values have been read by this point, so the dereferences below are valid. Filling
  // the request earlier would mix reading with building and could change the order of errors.
  CheckoutSliceRequest request;
  request.spine_id = std::string(*spine_id);
  request.entry_hash = std::string(*entry_hash);
  request.entry_index = *entry_index;
  request.mode = std::move(*mode);
  // Owner and holder are wrapped as they came; this handler checks that they are texts, not that
  // they have the form of a DID.
  request.owner = core::Did(std::string(*owner));
  request.holder = core::Did(std::string(*holder));
  request.session_id = *session_id;
  request.checkout_vertex = core::VertexId{*checkout_vertex};
  // The last two members stay empty optionals when they are not given, which leaves the meaning of
  // their absence to the facade.
  request.certificate_id = optional_str_param(p, "certificate_id");
  request.duration_seconds = optional_u64_param(p, "duration_seconds");
  // The request is moved into the closure and from there into the facade, so its strings are not
  // copied again; the closure is good for one run.
  auto id_op = [request = std::move(request)](DravoLumenRpcServer& server, const RequestContext& rc) mutable {
        return server.checkout_slice(rc, std::move(request));
      };
  auto id = co_await call_facade(context, kRpcOperationIndex<request::CheckoutSlice>, std::move(id_op));
  if (!id) co_return std::unexpected(std::move(id.error()));
  co_return bj::value(bj::string(id->to_string()));
}

HandlerTask handle_slice_get(const HandlerContext& context, bj::value params) {
  auto object = require_params_object(params);
  if (!object) co_return std::unexpected(std::move(object.error()));
  auto id = slice_id_param(**object);
  if (!id) co_return std::unexpected(std::move(id.error()));
  // The id is copied into the closure, which then does not depend on params or on the local
  // result.
  auto slice_op = [id = *id](DravoLumenRpcServer& server, const RequestContext& rc) {
    return server.get_slice(rc, id);
  };
  auto slice = co_await call_facade(context, kRpcOperationIndex<request::GetSlice>, std::move(slice_op));
  if (!slice) co_return std::unexpected(std::move(slice.error()));
  co_return core::slice_to_json_value(*slice);
}

// Params are ignored whatever their type, so a call with none at all gets the same list.
HandlerTask handle_slice_list(const HandlerContext& context, bj::value) {
  auto slices_op = [](DravoLumenRpcServer& server, const RequestContext& rc) { return server.list_slices(rc); };
  auto slices = co_await call_facade(context, kRpcOperationIndex<request::ListSlices>, std::move(slices_op));
  if (!slices) co_return std::unexpected(std::move(slices.error()));
  co_return core::slice_list_to_json_value(*slices);
}

// Both ids must parse before the facade is asked. With both of them bad, the "slice_id" error is
// the one reported.
HandlerTask handle_slice_resolve(const HandlerContext& context, bj::value params) {
  auto object = require_params_object(params);
  if (!object) co_return std::unexpected(std::move(object.error()));
  auto slice_id = slice_id_param(**object);
  if (!slice_id) co_return std::unexpected(std::move(slice_id.error()));
  auto session_id = require_session_id(**object);
  if (!session_id) co_return std::unexpected(std::move(session_id.error()));
  // Slice and session are passed to the facade together; this handler does not itself check that
  // the slice belongs to that session.
  auto resolved_op = [slice = *slice_id, session = *session_id](DravoLumenRpcServer& server, const RequestContext& rc) {
        return server.resolve_slice(rc, slice, session);
      };
  auto resolved = co_await call_facade(context, kRpcOperationIndex<request::ResolveSlice>, std::move(resolved_op));
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  co_return bj::value(nullptr);
}

}  // namespace dravolumen::rpc
