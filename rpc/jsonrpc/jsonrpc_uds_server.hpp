#pragma once

// The JSON-RPC server on the Unix socket, the service's always-on entry. Who may connect is
// decided by the socket file's mode (0600 in a 0700 directory) and, with a family id
// configured, by the family handshake.
//
// Two steps, so the executable can refuse to report ready when the first fails:
//   bind    prepares the path (shared Unix-socket rules: see rpc/net/unix_listener.hpp) and
//           listens; links "dag.sock" beside the socket (rpc/jsonrpc/capability_symlink.hpp);
//           logs "JSON-RPC 2.0 UDS listening" (path); reads the family id and seed once and
//           logs the mode; makes the facade (its uptime counts from here). A failure logs
//           ERROR "UDS JSON-RPC server error" (error) and is returned; nothing is left behind.
//   start   accepts on the I/O context (rpc/jsonrpc/uds_connection.hpp serves each
//           connection on the I/O loop it is dealt to) until true arrives on the shutdown channel or
//           every sender of it is gone. Then: "UDS listener shutting down", the link removed
//           while it points at this socket, the socket file removed while it is still ours
//           ("cleaned up UDS socket" (path), or WARN "failed to clean up UDS socket"). Open
//           connections are served on until their peers close them.
// At most max_connections at once; beyond, a connection is closed at once with WARN "UDS
// connection rejected: limit reached". Accept errors log WARN "UDS accept error" and back off.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>

#include "core/config/env_config.hpp"
#include "rpc/jsonrpc/newline_jsonrpc.hpp"
#include "rpc/binrpc/binrpc_connection.hpp"
#include "rpc/net/connection_limiter.hpp"
#include "rpc/net/io_loops.hpp"
#include "rpc/net/listener_core.hpp"
#include "rpc/net/unix_listener.hpp"
#include "rpc/net/call_pools.hpp"

namespace dravolumen::rpc {

class DravoLumenRpcServer;
class MethodDispatcher;
struct UdsConnectionShared;

struct JsonRpcUdsServerOptions {
  // Makes the facade the connections share, once, when the server listens.
  std::function<std::shared_ptr<DravoLumenRpcServer>()> make_server;
  std::shared_ptr<MethodDispatcher> dispatcher;
  CallPools pools;             // binary RPC calls and token checks; must outlive the I/O loops
  std::size_t max_connections = kMaxConnectionsPerListener;
  NewlineOptions newline;      // the line limit and the stall time of begun requests
  RpcConnectionOptions binrpc; // connections that negotiated binary RPC
  std::chrono::milliseconds handshake_timeout{10'000};  // the family handshake's whole time
  core::EnvLookup env = core::process_env;  // the family id and seed
};

// Shares with the other servers what ListenerCore holds: shutdown_sender(), connections() and
// path().
class JsonRpcUdsServer : public ListenerCore<UnixListener> {
 public:
  static std::expected<JsonRpcUdsServer, ListenError> bind(const std::filesystem::path& path,
                                                           JsonRpcUdsServerOptions options);

  // Starts serving (once): accepting on the first loop, each connection on the next loop in
  // turn; `on_stopped` runs on the first loop after the stop.
  void start(IoLoops& loops, std::function<void()> on_stopped = {});

 private:
  JsonRpcUdsServer(UnixListener listener, std::size_t max_connections, std::shared_ptr<const UdsConnectionShared> shared);
  std::shared_ptr<const UdsConnectionShared> shared_;  // what every connection is served with
};

}  // namespace dravolumen::rpc
