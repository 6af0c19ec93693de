/*
 * Sets up and runs JSON-RPC over TCP, with HTTP and newline connections on one port. bind turns
 * the options into one immutable TcpConnectionShared (dispatcher, facade, router, gate factory,
 * limits), and the constructor stores it beside the bound listener. start then hands the accept
 * loop a callback that moves each accepted socket to an I/O loop and spawns tcp_connection_task
 * there with that shared value. The private constructor is reached through bind, so start always
 * works on a listener that is already bound.
 */
#include "rpc/jsonrpc/jsonrpc_tcp_server.hpp"

#include <sstream>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/base/log_targets.hpp"
#include "rpc/jsonrpc/tcp_connection.hpp"
#include "rpc/net/listener_task.hpp"
#include "rpc/service/dravolumen_rpc_server.hpp"

namespace dravolumen::rpc {

namespace asio = boost::asio;

JsonRpcTcpServer::JsonRpcTcpServer(TcpListener listener, std::size_t max_connections,
                                   std::shared_ptr<const TcpConnectionShared> shared)
    : ListenerCore(std::move(listener), max_connections), shared_(std::move(shared)) {}

std::expected<JsonRpcTcpServer, ListenError> JsonRpcTcpServer::bind(const std::string& host, std::uint16_t port,
                                                                    JsonRpcTcpOptions options) {
  auto listener = bind_tcp_listener(host, port);
  if (!listener) {
    const std::string address = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                                                      : fmt::format("{}:{}", host, port);
    core::log::kJsonRpcTcp.error("JSON-RPC server error", {{"address", address}, {"error", listener.error().message}});
    return std::unexpected(listener.error());
  }
  core::log::kJsonRpcTcp.info("JSON-RPC server listening (dual-mode: HTTP + newline)", {{"address", listener->address_text()}});
  // Must run before make_gate and env are moved out of the options below. The dispatcher is
  // dereferenced here, so it may not be null.
  auto router = build_http_router(options.engine, *options.dispatcher, options.make_gate, options.env);
  // The listener's own facade value: uptime on its newline connections counts from here.
  auto server = std::make_shared<DravoLumenRpcServer>(options.engine);
  NewlineOptions newline;
  newline.max_line_bytes = options.max_line_bytes;
  newline.stall_timeout = options.stall_timeout;
  newline.message_deadline = options.message_deadline;
  newline.answers = options.answers;
  newline.begun_requests = options.begun_requests;
  HttpConnectionOptions http;
  http.stall_timeout = options.stall_timeout;
  http.message_deadline = options.message_deadline;
  http.answers = options.answers;
  auto shared = std::make_shared<const TcpConnectionShared>(TcpConnectionShared{
      options.dispatcher, std::move(server), std::move(router), std::move(options.make_gate), std::move(options.env),
      newline, http});
  return JsonRpcTcpServer(std::move(*listener), options.max_connections, std::move(shared));
}

void JsonRpcTcpServer::start(IoLoops& loops, std::function<void()> on_stopped) {
  // The callback holds its own shared_ptr, so connections do not need the server object; loops is
  // captured by reference and must outlive the accepting.
  auto start_connection = [&loops, shared = shared_](asio::ip::tcp::socket accepted, ConnectionSlot slot) {
    boost::system::error_code ec;
    std::ostringstream peer_text;
    // The peer is read while accepted still owns the connection; the error_code overload keeps a
    // peer that has already gone from throwing here.
    peer_text << accepted.remote_endpoint(ec);
    asio::ip::tcp::socket socket = deal_to_loop(std::move(accepted), loops, slot);
    if (!socket.is_open()) return;  // the slot goes back with it
    // Taken while the socket is still whole, as the steps below move it into the task.
    auto executor = socket.get_executor();
    // Named: GCC 12 destroys a temporary handed to a coroutine's by-value parameter twice.
    std::string peer = peer_text.str();
    auto task = tcp_connection_task(std::move(socket), std::move(peer), std::move(slot), shared);
    asio::co_spawn(executor, std::move(task), asio::detached);
  };
  start_listener_task(loops, state(), ShutdownPolicy::OnTrueOrSendersGone,
                      AcceptLoopTexts{core::log::kJsonRpcTcp, "JSON-RPC accept error", "connection rejected: limit reached", true},
                      std::move(start_connection), [] { core::log::kJsonRpcTcp.info("JSON-RPC TCP listener shutting down"); },
                      std::move(on_stopped));
}

}  // namespace dravolumen::rpc
