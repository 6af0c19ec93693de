#include "rpc/jsonrpc/jsonrpc_uds_server.hpp"

#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "core/base/log.hpp"
#include "rpc/handshake/family_seed.hpp"
#include "rpc/jsonrpc/capability_symlink.hpp"
#include "rpc/jsonrpc/uds_connection.hpp"
#include "rpc/net/accept_loop.hpp"
#include "rpc/net/listener_task.hpp"

namespace dravolumen::rpc {

namespace asio = boost::asio;

// Named, not anonymous: the accept loop's coroutine frames hold the connection starter.
namespace jsonrpc_uds_detail {
void jsonrpc_uds_cleanup(const BoundSocketFile& file);
}  // namespace jsonrpc_uds_detail
using jsonrpc_uds_detail::jsonrpc_uds_cleanup;

struct JsonRpcUdsServer::Impl {
  Impl(UnixListener l, std::shared_ptr<const UdsConnectionShared> s, std::size_t max_connections)
      : listener(std::move(l)), shared(std::move(s)), limiter(max_connections) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  // A server bound but never started still leaves nothing behind.
  ~Impl() {
    if (!started) jsonrpc_uds_cleanup(listener.file());
  }
  UnixListener listener;
  std::shared_ptr<const UdsConnectionShared> shared;
  ConnectionLimiter limiter;
  ShutdownChannel shutdown;
  bool started = false;
};

JsonRpcUdsServer::JsonRpcUdsServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
JsonRpcUdsServer::JsonRpcUdsServer(JsonRpcUdsServer&&) noexcept = default;
JsonRpcUdsServer& JsonRpcUdsServer::operator=(JsonRpcUdsServer&&) noexcept = default;
JsonRpcUdsServer::~JsonRpcUdsServer() = default;

std::expected<JsonRpcUdsServer, ListenError> JsonRpcUdsServer::bind(const std::filesystem::path& path,
                                                                    JsonRpcUdsServerOptions options) {
  auto listener = bind_unix_listener(path);
  if (!listener) {
    core::log::error("UDS JSON-RPC server error", {{"error", listener.error().message}});
    return std::unexpected(std::move(listener.error()));
  }
  create_capability_symlink(path);
  core::log::info("JSON-RPC 2.0 UDS listening", {{"path", path.string()}});

  auto shared = std::make_shared<UdsConnectionShared>();
  shared->handshake_required = core::family_id_from_env("DRAVOLUMEN", options.env).has_value();
  if (auto seed = load_family_seed(options.env)) shared->seed = std::move(seed->bytes);
  if (shared->handshake_required && shared->seed) {
    core::log::info("ZELQ Phase 2: handshake enforced on every UDS connection");
  } else if (shared->handshake_required) {
    core::log::warn("FAMILY_ID is set but FAMILY_SEED is missing \u2014 ZELQ handshake will reject all connections");
  } else {
    core::log::debug("ZELQ not required (development mode), serving raw JSON-RPC");
  }
  if (options.make_server) shared->server = options.make_server();
  shared->dispatcher = std::move(options.dispatcher);
  shared->pools = options.pools;
  shared->newline = options.newline;
  shared->binrpc = options.binrpc;
  return JsonRpcUdsServer(std::make_shared<Impl>(std::move(*listener), std::move(shared), options.max_connections));
}

ShutdownSender JsonRpcUdsServer::shutdown_sender() const { return impl_->shutdown.sender(); }

const std::filesystem::path& JsonRpcUdsServer::path() const { return impl_->listener.file().path; }

namespace jsonrpc_uds_detail {

void jsonrpc_uds_cleanup(const BoundSocketFile& file) {
  remove_capability_symlink(file.path);
  const SocketFileRemovalOutcome removal = remove_socket_file(file);
  switch (removal.outcome) {
    case SocketFileRemoval::Removed:
      core::log::info("cleaned up UDS socket", {{"path", file.path.string()}});
      break;
    case SocketFileRemoval::Failed:
      core::log::warn("failed to clean up UDS socket", {{"path", file.path.string()}, {"error", removal.error}});
      break;
    case SocketFileRemoval::Absent:
    case SocketFileRemoval::Replaced:
      break;
  }
}

asio::awaitable<void> jsonrpc_uds_run(std::shared_ptr<JsonRpcUdsServer::Impl> impl, IoLoops& loops,
                                      std::shared_ptr<asio::local::stream_protocol::acceptor> acceptor) {
  auto start_connection = [&loops, shared = impl->shared](UnixStream accepted, ConnectionSlot slot) {
    UnixStream socket = deal_to_loop(std::move(accepted), loops, slot);
    if (!socket.is_open()) return;
    auto executor = socket.get_executor();
    asio::co_spawn(executor, uds_connection_task(std::move(socket), std::move(slot), shared), asio::detached);
  };
  // Every argument named first: GCC 12 destroys temporaries of a co_await expression twice.
  auto accepting = accept_until_shutdown(acceptor, impl->shutdown.receiver(), ShutdownPolicy::OnTrueOrSendersGone,
                                         impl->limiter,
                                         AcceptLoopTexts{"UDS accept error", "UDS connection rejected: limit reached", false},
                                         std::move(start_connection));
  co_await std::move(accepting);
  core::log::info("UDS listener shutting down");
  jsonrpc_uds_cleanup(impl->listener.file());
}

}  // namespace jsonrpc_uds_detail

void JsonRpcUdsServer::start(IoLoops& loops, std::function<void()> on_stopped) {
  if (impl_->started) return;
  impl_->started = true;
  start_listener_task<asio::local::stream_protocol::acceptor>(
      loops, asio::local::stream_protocol(), impl_->listener.release(),
      [impl = impl_, &loops](auto acceptor) { return jsonrpc_uds_detail::jsonrpc_uds_run(impl, loops, std::move(acceptor)); },
      std::move(on_stopped));
}

ConnectionLimiter& JsonRpcUdsServer::connections() const { return impl_->limiter; }

}  // namespace dravolumen::rpc
