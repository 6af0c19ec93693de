#pragma once

// The one seam between the JSON-RPC transports and the method handlers. Every transport reads
// and checks the envelope of a message, takes the bearer token out of its params, verifies it
// and then hands the request here; the dispatcher normalizes the method name, applies the
// readiness gate and the method gate, runs one handler and returns its result.

#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "rpc/jsonrpc/params.hpp"
#include "rpc/rpc_error.hpp"

namespace dravolumen::rpc {

class DravoLumenRpcServer;
class MethodGate;
struct AppendEventRequest;
struct CallerContext;

class MethodDispatcher {
 public:
  virtual ~MethodDispatcher() = default;

  // Runs one request. `method` is the name as the client sent it; `params` is null when the
  // request had none and never holds the member "_bearer_token". `server` is the facade value
  // of the transport that read the request; `gate` its connection's (or router's) method gate;
  // `caller` the request's own context (claims of its token, the token, peer, origin).
  // Every reference stays valid until the returned awaitable completes. The dispatcher never
  // blocks the calling thread and never touches the connection.
  virtual boost::asio::awaitable<HandlerResult> dispatch(
      std::string_view method, boost::json::value params, const std::shared_ptr<DravoLumenRpcServer>& server,
      const MethodGate& gate, const CallerContext& caller) = 0;

  // The same call begun on the calling thread: its answer when nothing in it waits (a refusal
  // of the gates, an unknown name, a hot route answered at once), else the rest of it to
  // await, which gives what dispatch would. Either way every gate and log line of the call
  // happens once. The references stay valid until the answer is taken or the rest completes.
  // This default hands the whole call to dispatch.
  using Begun = std::variant<HandlerResult, boost::asio::awaitable<HandlerResult>>;
  virtual Begun begin_dispatch(std::string_view method, boost::json::value params,
                               const std::shared_ptr<DravoLumenRpcServer>& server, const MethodGate& gate,
                               const CallerContext& caller) {
    return dispatch(method, std::move(params), server, gate, caller);
  }

  // A "dag.event.append" whose params were read straight from its line into `request`, run at
  // once when nothing in it waits, with every gate and log line a dispatch of it would have:
  // the new vertex's id or the call's error. None, with nothing of the call done (no gate
  // asked, nothing logged), when it must take the general path; this default always says so.
  using AppendOutcome = std::expected<core::VertexId, HandlerError>;
  virtual std::optional<AppendOutcome> append_at_once(AppendEventRequest& request,
                                                      const std::shared_ptr<DravoLumenRpcServer>& server,
                                                      const MethodGate& gate, const CallerContext& caller) {
    (void)request, (void)server, (void)gate, (void)caller;
    return std::nullopt;
  }
};

}  // namespace dravolumen::rpc
