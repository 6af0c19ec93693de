#pragma once

// The binary RPC server on TCP, when the executable turns TCP on. Binary RPC carries no
// authentication, so the executable binds 127.0.0.1 unless told otherwise; a non-loopback
// address logs WARN "binrpc TCP listening on a non-loopback address: binary RPC has no
// authentication" (address).
//
// Two steps, so the executable can refuse to report ready when the first fails:
//   bind    binds with address reuse and a backlog of 128, logs "dravoLumen RPC server
//           listening on {}" with the bound address ("127.0.0.1:9400", "[::1]:9400"; port 0
//           shows the port chosen) and makes the service. A failure (the address in use, …)
//           is returned with the OS error's text and logs nothing.
//   start   accepts until true arrives on the shutdown channel (a channel whose senders are
//           all gone is ignored), then closes the listener, logs "dravoLumen RPC server
//           shutting down gracefully" and "dravoLumen RPC server stopped". Connections
//           already accepted are served on.
// Accepted sockets get TCP_NODELAY. At most max_connections at once; beyond, a connection is
// closed at once with WARN "binrpc TCP connection rejected: limit reached" (peer).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "rpc/binrpc/binrpc_server_options.hpp"
#include "rpc/net/io_loops.hpp"
#include "rpc/net/listener_core.hpp"
#include "rpc/net/tcp_listener.hpp"

namespace dravolumen::rpc {

// Shares with the other servers what ListenerCore holds: shutdown_sender(), connections(),
// port() and local_address() (the bound address as the listening line shows it).
class BinaryRpcTcpServer : public ListenerCore<TcpListener> {
 public:
  // `host` is a literal IPv4 or IPv6 address (no name is resolved); port 0 lets the system
  // choose.
  static std::expected<BinaryRpcTcpServer, ListenError> bind(const std::string& host, std::uint16_t port,
                                                             BinaryRpcServerOptions options);

  // Starts serving (once): accepting on the first loop, each connection on the next loop in
  // turn; `on_stopped` runs on the first loop after the stop.
  void start(IoLoops& loops, std::function<void()> on_stopped = {});

 private:
  BinaryRpcTcpServer(TcpListener listener, BinaryRpcServerOptions options, std::shared_ptr<DravoLumenRpc> service);
  BinaryRpcServerOptions options_;
  std::shared_ptr<DravoLumenRpc> service_;  // made once, when the server listens
};

}  // namespace dravolumen::rpc
