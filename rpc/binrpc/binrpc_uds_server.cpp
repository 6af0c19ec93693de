/*
 * Derives the binary RPC socket's path from the JSON-RPC one, binds a Unix listener there and
 * serves its connections through the starter shared with the TCP server. The path function stands
 * alone and touches no file; bind takes whatever path it is given. The bound file is removed by
 * one cleanup function, reached from the stop callback after a start or from the base class's hook
 * when the server was never started.
 */
#include "rpc/binrpc/binrpc_uds_server.hpp"

#include <string>
#include <utility>

#include <boost/asio/local/stream_protocol.hpp>

#include "core/base/log.hpp"
#include "core/base/log_targets.hpp"
#include "core/codec/cbor_reader.hpp"
#include "rpc/binrpc/binrpc_server_run.hpp"

namespace dravolumen::rpc {

namespace {

// The stem of a last path component: the part before its last dot, unless that dot is the
// first character (".sock") or the component is "..".
std::string uds_server_stem(const std::string& name) {
  // Without this test the last dot, at index 1, would cut ".." down to ".".
  if (name == "..") return name;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  // Cuts at the last dot only: "a.b.sock" gives "a.b".
  return name.substr(0, dot);
}

}  // namespace

std::filesystem::path binrpc_uds_path(const std::filesystem::path& jsonrpc_path,
                                      const std::filesystem::path& socket_dir,
                                      std::optional<std::string_view> family_id) {
  if (jsonrpc_path.empty()) {
    std::string name = "dravolumen";
    // A family "x" gives "dravolumen-x.binrpc.sock".
    if (family_id) name += "-" + std::string(*family_id);
    return socket_dir / (name + ".binrpc.sock");
  }
  // Trailing separators and "." components do not make a last component of their own.
  std::string text = jsonrpc_path.native();
  while (text.size() > 1 && (text.ends_with('/') || text.ends_with("/."))) text.resize(text.size() - (text.ends_with('/') ? 1 : 2));
  const std::filesystem::path trimmed(text);
  const std::string last = trimmed.filename().native();
  // Appended to the whole path, not put in place of its last component: for "/run/q/.."
  // parent_path would be "/run/q", a different directory from the one the path means.
  if (last.empty() || last == ".." || text == "/") return trimmed / "dravolumen.binrpc.sock";
  std::string stem = uds_server_stem(last);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(stem.data());
  // Only the stem is checked, since the extension is dropped anyway. A bad stem is replaced and
  // the directory kept, so the socket still lands beside the JSON-RPC one.
  if (!core::is_valid_utf8(core::ByteView(bytes, stem.size()))) stem = "dravolumen";
  return trimmed.parent_path() / (stem + ".binrpc.sock");
}

void cleanup_binary_rpc_socket(const BoundSocketFile& file) {
  remove_socket_file_saying(
      file, {core::log::kBinRpcUds, core::log::Level::Debug, "cleaned up binrpc UDS socket", "failed to clean up binrpc UDS socket"});
}

// A server bound but never started still leaves nothing behind.
BinaryRpcUdsServer::BinaryRpcUdsServer(UnixListener listener, BinaryRpcServerOptions options,
                                       std::shared_ptr<DravoLumenRpc> service)
    : ListenerCore(std::move(listener), options.max_connections,
                   [](const UnixListener& unstarted) { cleanup_binary_rpc_socket(unstarted.file()); }),
      options_(std::move(options)), service_(std::move(service)) {}

std::expected<BinaryRpcUdsServer, ListenError> BinaryRpcUdsServer::bind(const std::filesystem::path& path,
                                                                        BinaryRpcServerOptions options) {
  auto listener = bind_unix_listener(path);
  if (!listener) {
    // Logged before the next statement moves the error out.
    core::log::kBinRpcUds.error("binrpc UDS server error", {{"error", listener.error().message}});
    return std::unexpected(std::move(listener.error()));
  }
  core::log::kBinRpcUds.info("binrpc binary UDS listening (C2 dual-socket)", {{"path", path.string()}});
  // Called while options still holds the factory; the return below moves it away.
  auto service = options.make_service();
  return BinaryRpcUdsServer(std::move(*listener), std::move(options), std::move(service));
}

void BinaryRpcUdsServer::start(IoLoops& loops, std::function<void()> on_stopped) {
  auto start_connection = binrpc_connection_starter<UnixStream>(
      loops, RpcConnectionServices{service_, options_.pools, {options_.auth_mode, CallerOrigin::Unix}}, options_);
  // The callback holds its own copy of the file's identity, so cleanup needs neither the listener
  // nor this server object. Removal comes before the last message, so "stopped" is logged only
  // once it has been tried.
  auto after_stop = [file = state()->listener.file()] {
    core::log::kBinRpcUds.info("binrpc UDS server shutting down gracefully");
    cleanup_binary_rpc_socket(file);
    core::log::kBinRpcUds.info("binrpc UDS server stopped");
  };
  start_listener_task(loops, state(), ShutdownPolicy::OnTrue,
                      AcceptLoopTexts{core::log::kBinRpcUds, "binrpc accept failed", "binrpc UDS connection rejected: limit reached", false},
                      std::move(start_connection), std::move(after_stop), std::move(on_stopped));
}

}  // namespace dravolumen::rpc
