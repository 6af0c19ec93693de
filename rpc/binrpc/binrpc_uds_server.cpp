#include "rpc/binrpc/binrpc_uds_server.hpp"

#include <string>
#include <utility>

#include <boost/asio/local/stream_protocol.hpp>

#include "core/base/log.hpp"
#include "core/codec/cbor_reader.hpp"
#include "rpc/binrpc/binrpc_server_run.hpp"

namespace dravolumen::rpc {

namespace asio = boost::asio;

namespace {

// The stem of a last path component: the part before its last dot, unless that dot is the
// first character (".sock") or the component is "..".
std::string uds_server_stem(const std::string& name) {
  if (name == "..") return name;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

}  // namespace

std::filesystem::path binrpc_uds_path(const std::filesystem::path& jsonrpc_path,
                                      const std::filesystem::path& socket_dir,
                                      std::optional<std::string_view> family_id) {
  if (jsonrpc_path.empty()) {
    std::string name = "dravolumen";
    if (family_id) name += "-" + std::string(*family_id);
    return socket_dir / (name + ".binrpc.sock");
  }
  // Trailing separators and "." components do not make a last component of their own.
  std::string text = jsonrpc_path.native();
  while (text.size() > 1 && (text.ends_with('/') || text.ends_with("/."))) text.resize(text.size() - (text.ends_with('/') ? 1 : 2));
  const std::filesystem::path trimmed(text);
  const std::string last = trimmed.filename().native();
  if (last.empty() || last == ".." || text == "/") return trimmed / "dravolumen.binrpc.sock";
  std::string stem = uds_server_stem(last);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(stem.data());
  if (!core::is_valid_utf8(core::ByteView(bytes, stem.size()))) stem = "dravolumen";
  return trimmed.parent_path() / (stem + ".binrpc.sock");
}

void cleanup_binary_rpc_socket(const BoundSocketFile& file) {
  const SocketFileRemovalOutcome removal = remove_socket_file(file);
  switch (removal.outcome) {
    case SocketFileRemoval::Removed:
      core::log::debug("cleaned up binrpc UDS socket", {{"path", file.path.string()}});
      break;
    case SocketFileRemoval::Failed:
      core::log::warn("failed to clean up binrpc UDS socket", {{"path", file.path.string()}, {"error", removal.error}});
      break;
    case SocketFileRemoval::Absent:
    case SocketFileRemoval::Replaced:
      break;
  }
}

struct BinaryRpcUdsServer::Impl {
  Impl(UnixListener l, BinaryRpcServerOptions o, std::shared_ptr<DravoLumenRpc> s)
      : listener(std::move(l)), options(std::move(o)), service(std::move(s)), limiter(options.max_connections) {}
  UnixListener listener;
  BinaryRpcServerOptions options;
  std::shared_ptr<DravoLumenRpc> service;
  ConnectionLimiter limiter;
  ShutdownChannel shutdown;
  bool started = false;
};

BinaryRpcUdsServer::BinaryRpcUdsServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
BinaryRpcUdsServer::BinaryRpcUdsServer(BinaryRpcUdsServer&&) noexcept = default;
BinaryRpcUdsServer& BinaryRpcUdsServer::operator=(BinaryRpcUdsServer&&) noexcept = default;
BinaryRpcUdsServer::~BinaryRpcUdsServer() = default;

std::expected<BinaryRpcUdsServer, ListenError> BinaryRpcUdsServer::bind(const std::filesystem::path& path,
                                                                        BinaryRpcServerOptions options) {
  auto listener = bind_unix_listener(path);
  if (!listener) {
    core::log::error("binrpc UDS server error", {{"error", listener.error().message}});
    return std::unexpected(std::move(listener.error()));
  }
  core::log::info("binrpc binary UDS listening (C2 dual-socket)", {{"path", path.string()}});
  auto service = options.make_service();
  return BinaryRpcUdsServer(std::make_shared<Impl>(std::move(*listener), std::move(options), std::move(service)));
}

ShutdownSender BinaryRpcUdsServer::shutdown_sender() const { return impl_->shutdown.sender(); }

const std::filesystem::path& BinaryRpcUdsServer::path() const { return impl_->listener.file().path; }

namespace {

asio::awaitable<void> uds_server_run(std::shared_ptr<BinaryRpcUdsServer::Impl> impl, IoLoops& loops,
                                     std::shared_ptr<asio::local::stream_protocol::acceptor> acceptor) {
  // Every argument named first: GCC 12 destroys temporaries of a co_await expression twice.
  auto start_connection = binrpc_connection_starter<UnixStream>(
      loops, RpcConnectionServices{impl->service, impl->options.pools}, impl->options);
  auto accepting = accept_until_shutdown(
      acceptor, impl->shutdown.receiver(), ShutdownPolicy::OnTrue, impl->limiter,
      AcceptLoopTexts{"binrpc accept failed", "binrpc UDS connection rejected: limit reached", false},
      std::move(start_connection));
  co_await std::move(accepting);
  core::log::info("binrpc UDS server shutting down gracefully");
  cleanup_binary_rpc_socket(impl->listener.file());
  core::log::info("binrpc UDS server stopped");
}

}  // namespace

void BinaryRpcUdsServer::start(IoLoops& loops, std::function<void()> on_stopped) {
  if (impl_->started) return;
  impl_->started = true;
  start_listener_task<asio::local::stream_protocol::acceptor>(
      loops, asio::local::stream_protocol(), impl_->listener.release(),
      [impl = impl_, &loops](auto acceptor) { return uds_server_run(impl, loops, std::move(acceptor)); },
      std::move(on_stopped));
}

ConnectionLimiter& BinaryRpcUdsServer::connections() const { return impl_->limiter; }

}  // namespace dravolumen::rpc
