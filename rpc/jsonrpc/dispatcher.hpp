#pragma once

// The one JSON-RPC method dispatcher behind every transport. Asio: include from server and
// handler sources only.
//
// One call: the method name is normalized (a leading "dravolumen." or "dravo_lumen." dropped,
// else an alias of METHOD_ALIASES replaced, once); a protected name is refused with NotReady
// while the engine is not running (WARN "rejected: tarvel not ready") and then put to the
// method gate (PermissionDenied); the name is routed exactly, case-sensitively, to one of 42
// handlers (51 names); no route is MethodNotFound carrying the name as sent. The gates run
// before the routing, so an unknown protected name meets them first. Keeps no state; a handler
// that throws is answered as RpcError Internal with the exception's text.

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "rpc/jsonrpc/method_dispatcher.hpp"
#include "rpc/jsonrpc/params.hpp"
#include "rpc/net/call_pools.hpp"

namespace dravolumen::rpc {


// `params` is null when the request had none. `method`, `gate`, `caller` and `pool` stay valid
// until the returned awaitable completes; the call keeps its own reference to `server` (pass a
// named value: GCC 12 destroys a temporary handed to a coroutine's by-value parameter twice).
boost::asio::awaitable<HandlerResult> dispatch_method(std::string_view method, boost::json::value params,
                                                      std::shared_ptr<DravoLumenRpcServer> server,
                                                      const MethodGate& gate, const CallerContext& caller,
                                                      CallPools pools);

// dispatch_method begun on the calling thread (MethodDispatcher::begin_dispatch): the answer
// when the call needs no wait, else the rest of it. The references stay valid until the answer
// is taken or the rest completes.
MethodDispatcher::Begun begin_dispatch_method(std::string_view method, boost::json::value params,
                                              const std::shared_ptr<DravoLumenRpcServer>& server,
                                              const MethodGate& gate, const CallerContext& caller, CallPools pools);

// The 51 routed names in no particular order.
std::span<const std::string_view> routed_method_names();

// The MethodDispatcher of the servers: dispatch_method with the process's pools.
class HandlerDispatcher final : public MethodDispatcher {
 public:
  explicit HandlerDispatcher(CallPools pools) : pools_(pools) {}

  boost::asio::awaitable<HandlerResult> dispatch(
      std::string_view method, boost::json::value params, const std::shared_ptr<DravoLumenRpcServer>& server,
      const MethodGate& gate, const CallerContext& caller) override;
  Begun begin_dispatch(std::string_view method, boost::json::value params,
                       const std::shared_ptr<DravoLumenRpcServer>& server, const MethodGate& gate,
                       const CallerContext& caller) override;
  std::optional<AppendOutcome> append_at_once(AppendEventRequest& request,
                                              const std::shared_ptr<DravoLumenRpcServer>& server,
                                              const MethodGate& gate, const CallerContext& caller) override;

 private:
  CallPools pools_;
};

}  // namespace dravolumen::rpc
