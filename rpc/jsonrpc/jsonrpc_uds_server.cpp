/*
 * Serves JSON-RPC on a Unix socket, from taking the path to removing it. bind listens, places the
 * capability link, settles from the environment whether connections must pass the handshake, and
 * packs the result into one UdsConnectionShared that the connections share. start deals each
 * accepted stream to an I/O loop and spawns uds_connection_task for it. One helper removes the
 * link and the socket file, whether the server was stopped or never started.
 */
#include "rpc/jsonrpc/jsonrpc_uds_server.hpp"

#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "core/base/log.hpp"
#include "core/base/log_targets.hpp"
#include "rpc/handshake/family_seed.hpp"
#include "rpc/jsonrpc/capability_symlink.hpp"
#include "rpc/jsonrpc/uds_connection.hpp"
#include "rpc/net/listener_task.hpp"

namespace dravolumen::rpc {

namespace asio = boost::asio;

namespace {

// Removes the link and the socket file while they are still this server's.
void jsonrpc_uds_cleanup(const BoundSocketFile& file) {
  // The link goes first, so it does not outlast the socket file it points to.
  remove_capability_symlink(file.path);
  remove_socket_file_saying(file, {core::log::kJsonRpcUds, core::log::Level::Info, "cleaned up UDS socket", "failed to clean up UDS socket"});
}

}  // namespace

// A server bound but never started still leaves nothing behind.
JsonRpcUdsServer::JsonRpcUdsServer(UnixListener listener, std::size_t max_connections,
                                   std::shared_ptr<const UdsConnectionShared> shared)
    : ListenerCore(std::move(listener), max_connections,
                   [](const UnixListener& unstarted) { jsonrpc_uds_cleanup(unstarted.file()); }),
      shared_(std::move(shared)) {}

std::expected<JsonRpcUdsServer, ListenError> JsonRpcUdsServer::bind(const std::filesystem::path& path,
                                                                    JsonRpcUdsServerOptions options) {
  auto listener = bind_unix_listener(path);
  if (!listener) {
    core::log::kJsonRpcUds.error("UDS JSON-RPC server error", {{"error", listener.error().message}});
    return std::unexpected(std::move(listener.error()));
  }
  // Comes after the listener is bound, so a failed bind returns above without having made a link.
  create_capability_symlink(path);
  core::log::kJsonRpcUds.info("JSON-RPC 2.0 UDS listening", {{"path", path.string()}});

  auto shared = std::make_shared<UdsConnectionShared>();
  // The family id alone decides this: a seed without an id leaves raw JSON-RPC on, and an id
  // without a seed keeps the handshake required instead of falling back to raw.
  shared->handshake_required = core::family_id_from_env("DRAVOLUMEN", options.env).has_value();
  if (auto seed = load_family_seed(options.env)) shared->seed = std::move(seed->bytes);
  if (shared->handshake_required && shared->seed) {
    core::log::kJsonRpcUds.info("ZELQ Phase 2: handshake enforced on every UDS connection");
  } else if (shared->handshake_required) {
    core::log::kJsonRpcUds.warn("FAMILY_ID is set but FAMILY_SEED is missing \u2014 ZELQ handshake will reject all connections");
  } else {
    core::log::kJsonRpcUds.debug("ZELQ not required (development mode), serving raw JSON-RPC");
  }
  // An empty make_server is accepted and leaves server as it was constructed.
  if (options.make_server) shared->server = options.make_server();
  shared->dispatcher = std::move(options.dispatcher);
  shared->pools = options.pools;
  shared->newline = options.newline;
  shared->binrpc = options.binrpc;
  shared->handshake_timeout = options.handshake_timeout;
  return JsonRpcUdsServer(std::move(*listener), options.max_connections, std::move(shared));
}

void JsonRpcUdsServer::start(IoLoops& loops, std::function<void()> on_stopped) {
  auto start_connection = [&loops, shared = shared_](UnixStream accepted, ConnectionSlot slot) {
    UnixStream socket = deal_to_loop(std::move(accepted), loops, slot);
    if (!socket.is_open()) return;
    // Fetched in its own statement because argument evaluation order is unspecified: inside the
    // co_spawn call the socket could already have been moved from.
    auto executor = socket.get_executor();
    asio::co_spawn(executor, uds_connection_task(std::move(socket), std::move(slot), shared), asio::detached);
  };
  // The socket file's record is copied into the closure, so the cleanup does not depend on the
  // listener still being there after the stop.
  auto after_stop = [file = state()->listener.file()] {
    core::log::kJsonRpcUds.info("UDS listener shutting down");
    jsonrpc_uds_cleanup(file);
  };
  start_listener_task(loops, state(), ShutdownPolicy::OnTrueOrSendersGone,
                      AcceptLoopTexts{core::log::kJsonRpcUds, "UDS accept error", "UDS connection rejected: limit reached", false},
                      std::move(start_connection), std::move(after_stop), std::move(on_stopped));
}

}  // namespace dravolumen::rpc
