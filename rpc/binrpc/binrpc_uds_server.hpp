#pragma once

// The binary RPC server on its own Unix socket, next to the JSON-RPC socket, so local
// clients speak the binary protocol without negotiating. Who may connect is decided by the
// socket file's mode (0600) and the admission check.
//
// Two steps, so the executable can refuse to report ready when the first fails:
//   bind    prepares the path (shared Unix-socket rules: see rpc/net/unix_listener.hpp),
//           listens, logs "binrpc binary UDS listening (C2 dual-socket)" (path) and makes the
//           service; a failure logs ERROR "binrpc UDS server error" (error) and is returned.
//   start   accepts on the I/O context until true arrives on the shutdown channel (a channel
//           whose senders are all gone is ignored). Then the listener is closed ("binrpc UDS
//           server shutting down gracefully"), the socket file removed while it is still ours
//           ("cleaned up binrpc UDS socket", debug), and "binrpc UDS server stopped" logged.
//           Connections already accepted are served on until their peers close them.
// At most max_connections at once; beyond, a connection is closed at once with WARN "binrpc
// UDS connection rejected: limit reached".

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "rpc/binrpc/binrpc_server_options.hpp"
#include "rpc/net/io_loops.hpp"
#include "rpc/net/listener_core.hpp"
#include "rpc/net/unix_listener.hpp"

namespace dravolumen::rpc {

// The binary RPC socket path next to the JSON-RPC socket path `jsonrpc_path`: its last
// component's stem (before the last dot; a leading-dot-only name, "..", or a name without a
// dot count whole) followed by ".binrpc.sock", e.g. /run/q/dravolumen.sock gives
// /run/q/dravolumen.binrpc.sock. An empty `jsonrpc_path` gives `socket_dir` /
// "dravolumen[-{family}].binrpc.sock"; a path without a last component (the root, or one
// ending in "..") or a stem that is not UTF-8 gets the stem "dravolumen", appended.
std::filesystem::path binrpc_uds_path(const std::filesystem::path& jsonrpc_path,
                                      const std::filesystem::path& socket_dir,
                                      std::optional<std::string_view> family_id);

// Removes the socket file while it is still the one this server bound, and logs the outcome.
void cleanup_binary_rpc_socket(const BoundSocketFile& file);

// Shares with the other servers what ListenerCore holds: shutdown_sender(), connections() and
// path().
class BinaryRpcUdsServer : public ListenerCore<UnixListener> {
 public:
  static std::expected<BinaryRpcUdsServer, ListenError> bind(const std::filesystem::path& path,
                                                             BinaryRpcServerOptions options);

  // Starts serving (once): accepting on the first loop, each connection on the next loop in
  // turn; `on_stopped` runs on the first loop after the stop.
  void start(IoLoops& loops, std::function<void()> on_stopped = {});

 private:
  BinaryRpcUdsServer(UnixListener listener, BinaryRpcServerOptions options, std::shared_ptr<DravoLumenRpc> service);
  BinaryRpcServerOptions options_;
  std::shared_ptr<DravoLumenRpc> service_;  // made once, when the server listens
};

}  // namespace dravolumen::rpc
