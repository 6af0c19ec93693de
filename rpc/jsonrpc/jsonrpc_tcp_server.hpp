#pragma once

// The JSON-RPC TCP listener, when the executable turns TCP on: HTTP POST "/rpc" and newline
// JSON-RPC on one port, told apart per connection by its first byte (tcp_connection).
//
// Two steps, so the executable can refuse to report ready when the first fails:
//   bind    binds with address reuse and a backlog of 128 and logs "JSON-RPC server listening
//           (dual-mode: HTTP + newline)" (address, the bound one: port 0 shows the port chosen);
//           then builds the HTTP router (the auth mode read once) and the listener's facade
//           value, whose uptime counts from then. A failure logs ERROR "JSON-RPC server error"
//           (error) and is returned with the OS error's text.
//   start   accepts until true arrives on the shutdown channel or every sender of it is gone,
//           then closes the listener and logs "JSON-RPC TCP listener shutting down". Connections
//           already accepted are served on until their peers close them.
// At most max_connections at once; beyond, a connection is closed at once with WARN "connection
// rejected: limit reached" (peer). Accept errors log WARN "JSON-RPC accept error" and back off
// (accept_loop); they never end the listener.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "core/config/env_config.hpp"
#include "rpc/http/http_router.hpp"
#include "rpc/net/answer_budget.hpp"
#include "rpc/net/connection_limiter.hpp"
#include "rpc/net/io_loops.hpp"
#include "rpc/net/listener_core.hpp"
#include "rpc/net/tcp_listener.hpp"

namespace dravolumen::core {
class DagEngine;
}  // namespace dravolumen::core

namespace dravolumen::rpc {

class MethodDispatcher;
struct TcpConnectionShared;

struct JsonRpcTcpOptions {
  std::shared_ptr<MethodDispatcher> dispatcher;  // kept by the connections while they run
  std::shared_ptr<core::DagEngine> engine;
  // Builds the router's gate and each newline connection's own.
  GateFactory make_gate;
  core::EnvLookup env = core::process_env;  // DRAVOLUMEN_AUTH_MODE is read here
  std::size_t max_connections = kMaxConnectionsPerListener;
  std::size_t max_line_bytes = 16 * 1024 * 1024;
  // A begun request or an answer being written with no progress for this long closes the
  // connection (shortened by tests).
  std::chrono::milliseconds stall_timeout{30'000};
  // A begun request not received whole this long after its first byte closes the connection.
  std::chrono::milliseconds message_deadline{60'000};
  AnswerBudget* answers = nullptr;  // the newline connections' budget of answers in flight
  AnswerBudget* begun_requests = nullptr;  // their budget of begun requests
};

// Shares with the other servers what ListenerCore holds: shutdown_sender(), connections(),
// port() and local_address() (the bound address as the listening line shows it).
class JsonRpcTcpServer : public ListenerCore<TcpListener> {
 public:
  // `host` is a literal IPv4 or IPv6 address (no name is resolved); port 0 lets the system
  // choose.
  static std::expected<JsonRpcTcpServer, ListenError> bind(const std::string& host, std::uint16_t port,
                                                           JsonRpcTcpOptions options);

  // Starts serving (once): accepting on the first loop, each connection on the next loop in
  // turn; `on_stopped` runs on the first loop after the stop.
  void start(IoLoops& loops, std::function<void()> on_stopped = {});

 private:
  JsonRpcTcpServer(TcpListener listener, std::size_t max_connections, std::shared_ptr<const TcpConnectionShared> shared);
  std::shared_ptr<const TcpConnectionShared> shared_;  // what every connection is served with
};

}  // namespace dravolumen::rpc
