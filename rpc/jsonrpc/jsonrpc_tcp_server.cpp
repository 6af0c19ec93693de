#include "rpc/jsonrpc/jsonrpc_tcp_server.hpp"

#include <sstream>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/base/log.hpp"
#include "rpc/jsonrpc/tcp_connection.hpp"
#include "rpc/net/accept_loop.hpp"
#include "rpc/net/listener_task.hpp"
#include "rpc/net/tcp_listener.hpp"
#include "rpc/service/dravolumen_rpc_server.hpp"

namespace dravolumen::rpc {

namespace asio = boost::asio;

struct JsonRpcTcpServer::Impl {
  Impl(TcpListener l, std::size_t max_connections) : listener(std::move(l)), limiter(max_connections) {}
  TcpListener listener;  // the listening socket until start() hands it to the acceptor
  std::shared_ptr<const TcpConnectionShared> shared;
  ConnectionLimiter limiter;
  ShutdownChannel shutdown;
  bool started = false;
};

JsonRpcTcpServer::JsonRpcTcpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
JsonRpcTcpServer::JsonRpcTcpServer(JsonRpcTcpServer&&) noexcept = default;
JsonRpcTcpServer& JsonRpcTcpServer::operator=(JsonRpcTcpServer&&) noexcept = default;
JsonRpcTcpServer::~JsonRpcTcpServer() = default;

std::expected<JsonRpcTcpServer, ListenError> JsonRpcTcpServer::bind(const std::string& host, std::uint16_t port,
                                                                    JsonRpcTcpOptions options) {
  auto listener = bind_tcp_listener(host, port);
  if (!listener) {
    core::log::error("JSON-RPC server error", {{"error", listener.error().message}});
    return std::unexpected(listener.error());
  }
  auto impl = std::make_shared<Impl>(std::move(*listener), options.max_connections);
  core::log::info("JSON-RPC server listening (dual-mode: HTTP + newline)",
                  {{"address", impl->listener.address_text()}});
  auto router = build_http_router(options.engine, *options.dispatcher, options.make_gate, options.env);
  // The listener's own facade value: uptime on its newline connections counts from here.
  auto server = std::make_shared<DravoLumenRpcServer>(options.engine);
  NewlineOptions newline;
  newline.max_line_bytes = options.max_line_bytes;
  newline.stall_timeout = options.stall_timeout;
  newline.message_deadline = options.message_deadline;
  HttpConnectionOptions http;
  http.stall_timeout = options.stall_timeout;
  http.message_deadline = options.message_deadline;
  impl->shared = std::make_shared<const TcpConnectionShared>(TcpConnectionShared{
      options.dispatcher, std::move(server), std::move(router), std::move(options.make_gate), std::move(options.env),
      newline, http});
  return JsonRpcTcpServer(std::move(impl));
}

ShutdownSender JsonRpcTcpServer::shutdown_sender() const { return impl_->shutdown.sender(); }
std::uint16_t JsonRpcTcpServer::port() const { return impl_->listener.port(); }
const std::string& JsonRpcTcpServer::local_address() const { return impl_->listener.address_text(); }

namespace {

asio::awaitable<void> jsonrpc_tcp_run(std::shared_ptr<JsonRpcTcpServer::Impl> impl, IoLoops& loops,
                                      std::shared_ptr<asio::ip::tcp::acceptor> acceptor) {
  auto shared = impl->shared;
  // Every argument named first: GCC 12 destroys temporaries of a co_await expression twice.
  auto accepting = accept_until_shutdown(
      acceptor, impl->shutdown.receiver(), ShutdownPolicy::OnTrueOrSendersGone, impl->limiter,
      AcceptLoopTexts{"JSON-RPC accept error", "connection rejected: limit reached", true},
      [&loops, shared](asio::ip::tcp::socket accepted, ConnectionSlot slot) {
        boost::system::error_code ec;
        std::ostringstream peer_text;
        peer_text << accepted.remote_endpoint(ec);
        asio::ip::tcp::socket socket = deal_to_loop(std::move(accepted), loops, slot);
        if (!socket.is_open()) return;  // the slot goes back with it
        auto executor = socket.get_executor();
        // Named: GCC 12 destroys a temporary handed to a coroutine's by-value parameter twice.
        std::string peer = peer_text.str();
        auto task = tcp_connection_task(std::move(socket), std::move(peer), std::move(slot), shared);
        asio::co_spawn(executor, std::move(task), asio::detached);
      });
  co_await std::move(accepting);
  core::log::info("JSON-RPC TCP listener shutting down");
}

}  // namespace

void JsonRpcTcpServer::start(IoLoops& loops, std::function<void()> on_stopped) {
  if (impl_->started) return;
  impl_->started = true;
  const auto protocol = impl_->listener.ipv6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
  start_listener_task<asio::ip::tcp::acceptor>(
      loops, protocol, impl_->listener.release(),
      [impl = impl_, &loops](auto acceptor) { return jsonrpc_tcp_run(impl, loops, std::move(acceptor)); },
      std::move(on_stopped));
}

ConnectionLimiter& JsonRpcTcpServer::connections() const { return impl_->limiter; }

}  // namespace dravolumen::rpc
