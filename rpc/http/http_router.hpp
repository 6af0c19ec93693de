#pragma once

// The router of the HTTP side of the JSON-RPC TCP port: one route, POST "/rpc", whose body is
// one JSON-RPC message or one batch. Built once per listener and shared by all its connections;
// it holds one MethodGate (its mode read once, when it is built) and its own facade value, whose
// uptime counts from then.
//
// Answers, each with the CORS headers "access-control-allow-origin: *" and "vary: origin,
// access-control-request-method, access-control-request-headers":
//   OPTIONS, any path         200, empty, plus "access-control-allow-methods: POST,OPTIONS" and
//                             "access-control-allow-headers: content-type" (a preflight; no
//                             private-network, credentials, expose or max-age header, ever)
//   POST "/rpc"               200 application/json with the response (or the array of them);
//                             400 with -32700 "Parse error" when the body is not one JSON text
//                             (WARN "JSON-RPC parse error"), 400 with -32600 for an empty batch
//   other methods on "/rpc"   405, empty, "allow: POST"
//   any other path            404, empty
// Routing looks at the path only: a query ("/rpc?x=1") is ignored. The request's content type
// is never looked at.
//
// No HTTP library here: the connection (http_connection) parses and writes the wire form.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/config/env_config.hpp"
#include "rpc/jsonrpc/method_gate.hpp"

namespace dravolumen::core {
class DagEngine;
}  // namespace dravolumen::core

namespace dravolumen::rpc {

class DravoLumenRpcServer;
class MethodDispatcher;

// A body is read to at most this many bytes (after the transfer coding is removed); one byte
// more is refused with 413.
inline constexpr std::size_t kHttpBodyLimit = 2'097'152;

inline constexpr std::string_view kHttpBodyTooLargeText = "Failed to buffer the request body: length limit exceeded";

struct HttpResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // besides date, content-length, connection
  std::string body;
};

enum class HttpRoute : std::uint8_t { RpcPost, Preflight, MethodNotAllowed, NotFound };

// The route of a request line: `method` as sent (case-sensitive), `target` the request target.
HttpRoute http_route_of(std::string_view method, std::string_view target);

class HttpRouter {
 public:
  HttpRouter(MethodDispatcher& dispatcher, std::shared_ptr<DravoLumenRpcServer> server, MethodGate gate)
      : dispatcher_(dispatcher), server_(std::move(server)), gate_(std::move(gate)) {}

  // The answer of every route but RpcPost (it does not depend on the body).
  HttpResponse answer(HttpRoute route) const;

  // POST "/rpc": the body processed under a context with no claims, no token, no peer
  // credentials and `origin` (the connection's: Loopback or Remote). The usual append is
  // answered without a tree (answer_append_line), with the bytes processing would give.
  boost::asio::awaitable<HttpResponse> handle_rpc_post(std::string body, CallerOrigin origin) const;

  // 413 text/plain, kHttpBodyTooLargeText.
  HttpResponse body_too_large() const;
  // 400 text/plain, "Failed to buffer the request body: {reason}".
  HttpResponse body_unreadable(std::string_view reason) const;

  const MethodGate& gate() const { return gate_; }
  const std::shared_ptr<DravoLumenRpcServer>& server() const { return server_; }

 private:
  MethodDispatcher& dispatcher_;
  std::shared_ptr<DravoLumenRpcServer> server_;
  MethodGate gate_;
};

// Builds a gate for a mode: in the service, build_method_gate over the engine's discovery
// registry with its verifier on the worker pool; in tests, a stub.
using GateFactory = std::function<MethodGate(AuthMode)>;

// The listener's router: the auth mode read from `env` now (the only time the HTTP side reads
// it), its gate from `make_gate`, and a facade value over `engine` started now.
std::shared_ptr<const HttpRouter> build_http_router(const std::shared_ptr<core::DagEngine>& engine,
                                                    MethodDispatcher& dispatcher, const GateFactory& make_gate,
                                                    const core::EnvLookup& env = core::process_env);

}  // namespace dravolumen::rpc
