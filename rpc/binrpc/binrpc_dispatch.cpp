/*
 * Runs one decoded request against the service and turns the outcome into a reply frame. The
 * variant index ties the steps together: it selects the method name the gate judges, and a refusal
 * or an oversized result is rebuilt as an error under that same index. The response from
 * serve_rpc_request is what encode_reply_frame then measures and encodes.
 */
#include "rpc/binrpc/binrpc_dispatch.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "core/base/reflect.hpp"
#include "rpc/binrpc/binrpc_frame.hpp"
#include "rpc/binrpc/binrpc_response_codec.hpp"
#include "rpc/rpc_error.hpp"
#include "rpc/service/operation_table.hpp"

namespace dravolumen::rpc {

std::string_view rpc_operation_method(std::size_t index) { return kOperationTable.at(index).method; }

DravoLumenRpcResponse serve_rpc_request(DravoLumenRpc& rpc, const RequestContext& context,
                                        DravoLumenRpcRequest request, const BinaryRpcAccess& access) {
  if (access.mode == AuthMode::Enforced) {
    const std::string_view method = kOperationTable[request.index()].method;
    if (is_protected_method(method)) {
      CallerContext caller;
      caller.origin = access.origin;
      if (auto refused = check_protected_method_access(access.mode, method, caller)) {
        const HandlerError denied(handler_error::PermissionDenied{std::move(*refused)});
        return rpc_error_response(request.index(), RpcError{RpcErrorKind::InvalidRequest, denied.message()});
      }
    }
  }
  return execute(rpc, context, std::move(request));
}

DravoLumenRpcResponse rpc_error_response(std::size_t index, RpcError error) {
  DravoLumenRpcResponse response;
  core::reflect::with_alternative<DravoLumenRpcResponse>(index, [&]<std::size_t I>(std::in_place_index_t<I>) {
    std::variant_alternative_t<I, DravoLumenRpcResponse> alternative;
    alternative.result = std::unexpected(std::move(error));
    response = DravoLumenRpcResponse(std::in_place_index<I>, std::move(alternative));
  });
  return response;
}

core::Bytes encode_reply_frame(std::uint64_t request_id, const DravoLumenRpcResponse& response) {
  // Measuring first avoids encoding a frame that cannot be sent. A payload of exactly 8388608
  // bytes still goes out; one of 8388609 is replaced.
  const std::size_t size = rpc_response_encoded_size(request_id, response);
  if (size <= kMaxFramePayload) return encode_rpc_response_frame(request_id, response, size);
  const DravoLumenRpcResponse refused = rpc_error_response(
      response.index(),
      RpcError{RpcErrorKind::Serialization,
               fmt::format("response of {} bytes exceeds the frame limit of {} bytes", size, kMaxFramePayload)});
  // The error is measured afresh, since size still describes the response it replaces.
  return encode_rpc_response_frame(request_id, refused, rpc_response_encoded_size(request_id, refused));
}

}  // namespace dravolumen::rpc
