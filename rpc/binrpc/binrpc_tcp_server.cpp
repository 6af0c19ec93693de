#include "rpc/binrpc/binrpc_tcp_server.hpp"

#include <utility>

#include <boost/asio/ip/tcp.hpp>

#include "core/base/log.hpp"
#include "rpc/binrpc/binrpc_server_run.hpp"
#include "rpc/net/tcp_listener.hpp"

namespace dravolumen::rpc {

namespace asio = boost::asio;

struct BinaryRpcTcpServer::Impl {
  Impl(TcpListener l, BinaryRpcServerOptions o)
      : listener(std::move(l)), options(std::move(o)), limiter(options.max_connections) {}
  TcpListener listener;  // the listening socket until start() hands it to the acceptor
  BinaryRpcServerOptions options;
  std::shared_ptr<DravoLumenRpc> service;
  ConnectionLimiter limiter;
  ShutdownChannel shutdown;
  bool started = false;
};

BinaryRpcTcpServer::BinaryRpcTcpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
BinaryRpcTcpServer::BinaryRpcTcpServer(BinaryRpcTcpServer&&) noexcept = default;
BinaryRpcTcpServer& BinaryRpcTcpServer::operator=(BinaryRpcTcpServer&&) noexcept = default;
BinaryRpcTcpServer::~BinaryRpcTcpServer() = default;

std::expected<BinaryRpcTcpServer, ListenError> BinaryRpcTcpServer::bind(const std::string& host, std::uint16_t port,
                                                                        BinaryRpcServerOptions options) {
  auto listener = bind_tcp_listener(host, port);
  if (!listener) return std::unexpected(listener.error());
  auto impl = std::make_shared<Impl>(std::move(*listener), std::move(options));
  core::log::info(fmt::format("dravoLumen RPC server listening on {}", impl->listener.address_text()));
  if (!impl->listener.loopback()) {
    core::log::warn("binrpc TCP listening on a non-loopback address: binary RPC has no authentication",
                    {{"address", impl->listener.address_text()}});
  }
  impl->service = impl->options.make_service();
  return BinaryRpcTcpServer(std::move(impl));
}

ShutdownSender BinaryRpcTcpServer::shutdown_sender() const { return impl_->shutdown.sender(); }
std::uint16_t BinaryRpcTcpServer::port() const { return impl_->listener.port(); }
const std::string& BinaryRpcTcpServer::local_address() const { return impl_->listener.address_text(); }

namespace {

asio::awaitable<void> tcp_server_run(std::shared_ptr<BinaryRpcTcpServer::Impl> impl, IoLoops& loops,
                                     std::shared_ptr<asio::ip::tcp::acceptor> acceptor) {
  auto start_connection = binrpc_connection_starter<TcpStream>(
      loops, RpcConnectionServices{impl->service, impl->options.pools}, impl->options);
  // Every argument named first: GCC 12 destroys temporaries of a co_await expression twice.
  auto accepting = accept_until_shutdown(
      acceptor, impl->shutdown.receiver(), ShutdownPolicy::OnTrue, impl->limiter,
      AcceptLoopTexts{"binrpc accept failed", "binrpc TCP connection rejected: limit reached", true},
      [start_connection = std::move(start_connection)](TcpStream socket, ConnectionSlot slot) {
        boost::system::error_code ignored;
        socket.set_option(asio::ip::tcp::no_delay(true), ignored);
        start_connection(std::move(socket), std::move(slot));
      });
  co_await std::move(accepting);
  core::log::info("dravoLumen RPC server shutting down gracefully");
  core::log::info("dravoLumen RPC server stopped");
}

}  // namespace

void BinaryRpcTcpServer::start(IoLoops& loops, std::function<void()> on_stopped) {
  if (impl_->started) return;
  impl_->started = true;
  const auto protocol = impl_->listener.ipv6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
  start_listener_task<asio::ip::tcp::acceptor>(
      loops, protocol, impl_->listener.release(),
      [impl = impl_, &loops](auto acceptor) { return tcp_server_run(impl, loops, std::move(acceptor)); },
      std::move(on_stopped));
}

ConnectionLimiter& BinaryRpcTcpServer::connections() const { return impl_->limiter; }

}  // namespace dravolumen::rpc
