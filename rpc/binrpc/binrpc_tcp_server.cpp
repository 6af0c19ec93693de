#include "rpc/binrpc/binrpc_tcp_server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include <boost/asio/ip/tcp.hpp>

#include "core/base/log.hpp"
#include "rpc/binrpc/binrpc_server_run.hpp"

namespace dravolumen::rpc {

namespace asio = boost::asio;

namespace {

ListenError tcp_server_error(const boost::system::error_code& error) { return {error.value(), error.message()}; }

std::string tcp_server_endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

}  // namespace

struct BinaryRpcTcpServer::Impl {
  Impl(asio::ip::tcp::socket::native_handle_type fd, asio::ip::tcp::endpoint e, BinaryRpcServerOptions o,
       std::shared_ptr<DravoLumenRpc> s)
      : native(fd), endpoint(e), address_text(tcp_server_endpoint_text(e)), options(std::move(o)),
        service(std::move(s)), limiter(options.max_connections) {}
  ~Impl() {
    if (native >= 0) ::close(native);
  }
  int native;  // the listening socket until start() hands it to the acceptor
  asio::ip::tcp::endpoint endpoint;
  std::string address_text;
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
  boost::system::error_code error;
  const auto address = asio::ip::make_address(host, error);
  if (error) return std::unexpected(ListenError{EINVAL, "invalid socket address syntax"});
  // A private context only to open and bind: start() moves the descriptor onto the server's.
  asio::io_context binding;
  asio::ip::tcp::acceptor acceptor(binding);
  const asio::ip::tcp::endpoint requested(address, port);
  acceptor.open(requested.protocol(), error);
  if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) acceptor.bind(requested, error);
  if (!error) acceptor.listen(128, error);
  asio::ip::tcp::endpoint bound;
  if (!error) bound = acceptor.local_endpoint(error);
  if (error) return std::unexpected(tcp_server_error(error));

  const int fd = acceptor.release();
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  auto impl = std::make_shared<Impl>(fd, bound, std::move(options), nullptr);
  core::log::info(fmt::format("dravoLumen RPC server listening on {}", impl->address_text));
  if (!address.is_loopback() && !(address.is_v6() && address.to_v6().is_v4_mapped() &&
                                  asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback())) {
    core::log::warn("binrpc TCP listening on a non-loopback address: binary RPC has no authentication",
                    {{"address", impl->address_text}});
  }
  impl->service = impl->options.make_service();
  return BinaryRpcTcpServer(std::move(impl));
}

ShutdownSender BinaryRpcTcpServer::shutdown_sender() const { return impl_->shutdown.sender(); }
std::uint16_t BinaryRpcTcpServer::port() const { return impl_->endpoint.port(); }
const std::string& BinaryRpcTcpServer::local_address() const { return impl_->address_text; }

namespace {

asio::awaitable<void> tcp_server_run(std::shared_ptr<BinaryRpcTcpServer::Impl> impl, asio::io_context& context,
                                     std::shared_ptr<asio::ip::tcp::acceptor> acceptor) {
  auto start_connection = binrpc_connection_starter<TcpStream>(
      context, RpcConnectionServices{impl->service, impl->options.pool}, impl->options);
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

void BinaryRpcTcpServer::start(asio::io_context& context, std::function<void()> on_stopped) {
  if (impl_->started) return;
  impl_->started = true;
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(asio::make_strand(context));
  acceptor->assign(impl_->endpoint.protocol(), std::exchange(impl_->native, -1));
  asio::co_spawn(acceptor->get_executor(), tcp_server_run(impl_, context, acceptor),
                 [on_stopped = std::move(on_stopped)](std::exception_ptr) {
                   if (on_stopped) on_stopped();
                 });
}

}  // namespace dravolumen::rpc
