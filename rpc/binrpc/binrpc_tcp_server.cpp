/*
 * Binds a TCP listener and builds the service behind it, then serves what it accepts through the
 * connection starter shared with the Unix-socket server. bind gives back a server owning listener,
 * options and service; start, called afterwards, puts the service and call pools into the bundle
 * each connection is served with. In between, every accepted socket passes through a small wrapper
 * that sets its TCP option.
 */
#include "rpc/binrpc/binrpc_tcp_server.hpp"

#include <utility>

#include <boost/asio/ip/tcp.hpp>

#include "core/base/log.hpp"
#include "core/base/log_targets.hpp"
#include "rpc/binrpc/binrpc_server_run.hpp"

namespace dravolumen::rpc {

namespace asio = boost::asio;

// The base class is initialized before the members, so max_connections is read while options is
// still whole; options_ takes the rest afterwards.
BinaryRpcTcpServer::BinaryRpcTcpServer(TcpListener listener, BinaryRpcServerOptions options,
                                       std::shared_ptr<DravoLumenRpc> service)
    : ListenerCore(std::move(listener), options.max_connections), options_(std::move(options)),
      service_(std::move(service)) {}

std::expected<BinaryRpcTcpServer, ListenError> BinaryRpcTcpServer::bind(const std::string& host, std::uint16_t port,
                                                                        BinaryRpcServerOptions options) {
  auto listener = bind_tcp_listener(host, port);
  if (!listener) return std::unexpected(listener.error());
  core::log::kBinRpcServer.info(fmt::format("dravoLumen RPC server listening on {}", listener->address_text()));
  if (!listener->loopback()) {
    core::log::kBinRpcServer.warn("binrpc TCP listening on a non-loopback address: binary RPC has no authentication",
                    {{"address", listener->address_text()}});
  }
  // Made in its own statement, before options is moved: inside the call below, argument order is
  // unspecified and the factory could already be moved away. A failed bind returns earlier, so no
  // service is built for it.
  auto service = options.make_service();
  return BinaryRpcTcpServer(std::move(*listener), std::move(options), std::move(service));
}

void BinaryRpcTcpServer::start(IoLoops& loops, std::function<void()> on_stopped) {
  auto start_connection = binrpc_connection_starter<TcpStream>(
      loops, RpcConnectionServices{service_, options_.pools, {options_.auth_mode, CallerOrigin::Loopback}}, options_);
  // The option's error is dropped, so a socket that refuses it is still handed on and served.
  auto with_no_delay = [start_connection = std::move(start_connection)](TcpStream socket, ConnectionSlot slot) {
    boost::system::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    start_connection(std::move(socket), std::move(slot));
  };
  auto after_stop = [] {
    core::log::kBinRpcServer.info("dravoLumen RPC server shutting down gracefully");
    core::log::kBinRpcServer.info("dravoLumen RPC server stopped");
  };
  start_listener_task(loops, state(), ShutdownPolicy::OnTrue,
                      AcceptLoopTexts{core::log::kBinRpcServer, "binrpc accept failed", "binrpc TCP connection rejected: limit reached", true},
                      std::move(with_no_delay), std::move(after_stop), std::move(on_stopped));
}

}  // namespace dravolumen::rpc
