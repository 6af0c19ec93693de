#pragma once

// "health.check" (the health record), "health.liveness" ({"status": "alive", ...}),
// "health.readiness" and "health.metrics". None reads its params, none fails, and all answer
// in every lifecycle state. Asio: include from handler sources only.

#include "rpc/jsonrpc/handler/handler_context.hpp"

namespace dravolumen::rpc {

HandlerTask handle_health_check(const HandlerContext& context, boost::json::value params);
// Reads only the clock: answers as long as the dispatcher runs.
HandlerTask handle_liveness(const HandlerContext& context, boost::json::value params);
HandlerTask handle_readiness(const HandlerContext& context, boost::json::value params);
HandlerTask handle_health_metrics(const HandlerContext& context, boost::json::value params);

// The liveness object at `now` (whole seconds since the server's start, 0 before it).
boost::json::object liveness_object(const DravoLumenRpcServer& server,
                                    DravoLumenRpcServer::Clock::time_point now = DravoLumenRpcServer::Clock::now());

}  // namespace dravolumen::rpc
