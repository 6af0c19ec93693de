#pragma once

// The server side of one call once its request is decoded: the operation with the request's
// index runs on the service, and its result goes back in the response of the same index.

#include <cstdint>

#include "core/base/bytes.hpp"
#include "rpc/binrpc/binrpc_request.hpp"
#include "rpc/binrpc/binrpc_response.hpp"
#include "rpc/service/dravolumen_rpc.hpp"

namespace dravolumen::rpc {

// Awaits nothing and never fails: an operation's failure, an exception included (RpcError
// Internal with its text), travels inside the response.
DravoLumenRpcResponse serve_rpc_request(DravoLumenRpc& rpc, const RequestContext& context,
                                        DravoLumenRpcRequest request);

// The response of `index` whose result is `error`.
DravoLumenRpcResponse rpc_error_response(std::size_t index, RpcError error);

// The frame answering call `request_id`, length header included. A payload over the frame
// limit cannot be sent: it is replaced, under the same response index, by RpcError
// Serialization "response of {n} bytes exceeds the frame limit of 8388608 bytes", so the
// caller learns why and the connection goes on.
core::Bytes encode_reply_frame(std::uint64_t request_id, const DravoLumenRpcResponse& response);

}  // namespace dravolumen::rpc
