#pragma once

// The server side of one call once its request is decoded: the operation with the request's
// index runs on the service, and its result goes back in the response of the same index.

#include <cstdint>
#include <string_view>

#include "core/base/bytes.hpp"
#include "rpc/jsonrpc/method_gate.hpp"
#include "rpc/binrpc/binrpc_request.hpp"
#include "rpc/binrpc/binrpc_response.hpp"
#include "rpc/service/dravolumen_rpc.hpp"

namespace dravolumen::rpc {

// The JSON-RPC method each operation serves ("dag.session.create" for CreateSession,
// "health.check" for Health), by operation index: the name the method gate judges a call by.
std::string_view rpc_operation_method(std::size_t index);

// The access rule of the connection a call arrived on. The binary protocol carries no token,
// so its callers are judged as tokenless callers: in the enforced mode only the operations of
// exempt methods (health, metrics, capabilities) are served; the permissive mode serves every
// operation, as it does a tokenless JSON-RPC call, without a line of its own.
struct BinaryRpcAccess {
  AuthMode mode = AuthMode::Permissive;
  CallerOrigin origin = CallerOrigin::Unix;
};

// Awaits nothing and never fails: an operation's failure, an exception included (RpcError
// Internal with its text), travels inside the response. An operation `access` refuses is not
// run: its result is RpcError InvalidRequest with the gate's text ("permission denied: method
// 'dag.session.create' requires a capability token"), after the gate's WARN.
DravoLumenRpcResponse serve_rpc_request(DravoLumenRpc& rpc, const RequestContext& context,
                                        DravoLumenRpcRequest request, const BinaryRpcAccess& access = {});

// The response of `index` whose result is `error`.
DravoLumenRpcResponse rpc_error_response(std::size_t index, RpcError error);

// The frame answering call `request_id`, length header included. A payload over the frame
// limit cannot be sent: it is replaced, under the same response index, by RpcError
// Serialization "response of {n} bytes exceeds the frame limit of 8388608 bytes", so the
// caller learns why and the connection goes on.
core::Bytes encode_reply_frame(std::uint64_t request_id, const DravoLumenRpcResponse& response);

}  // namespace dravolumen::rpc
