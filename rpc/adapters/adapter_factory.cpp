/*
 * Turns a transport endpoint into an adapter for its protocol, choosing by the endpoint's
 * alternative and, for Unix sockets, by the strict mode read at that moment. The returned closure
 * holds the options and one notification worker, which the Unix and TCP adapters it makes share. A
 * TCP endpoint is formatted as text, loses an optional prefix, and is tried as a numeric address
 * before a name lookup, which may block the caller up to the resolve timeout.
 */
#include "rpc/adapters/adapter_factory.hpp"

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/base/overloaded.hpp"
#include "core/clients/adapters/unix_socket_adapter.hpp"
#include "core/clients/adapters/zelq_unix_adapter.hpp"
#include "core/clients/socket_address.hpp"
#include "core/clients/transport/connect.hpp"
#include "core/clients/transport/zelq_strict_mode.hpp"

namespace dravolumen::rpc {
namespace {

using AdapterResult = std::expected<std::shared_ptr<core::ProtocolAdapter>, core::CoreError>;

core::CoreError factory_integration(std::string text) { return core::CoreError{core::error::Integration{std::move(text)}}; }

std::string_view factory_without_prefix(std::string_view text) {
  for (std::string_view prefix : {"binrpc://", "tcp://"}) {
    if (text.starts_with(prefix)) return text.substr(prefix.size());
  }
  return text;
}

// Where a Tcp endpoint's adapter connects: the numeric address, else the resolver's first.
std::expected<TcpAddress, core::CoreError> factory_tcp_address(const std::string& text, std::string_view bare,
                                                               std::chrono::milliseconds resolve_timeout,
                                                               const core::StopSignal* stop) {
  if (auto numeric = core::parse_socket_address(bare)) return TcpAddress{numeric->ip, numeric->port};
  // The last colon parts host from port, so a host with colons of its own stays whole; "node:9000"
  // gives "node" and "9000". The caller appends the port itself, so there is a colon to find.
  const std::size_t colon = bare.rfind(':');
  auto resolved = core::resolve_stream_addresses(std::string(bare.substr(0, colon)), std::string(bare.substr(colon + 1)),
                                                 core::stream_deadline_after(resolve_timeout, stop));
  if (!resolved) {
    return std::unexpected(factory_integration(fmt::format(
        "Invalid binrpc endpoint: {}. Expected format: host:port or binrpc://host:port. Error: {}", text,
        resolved.error().text)));
  }
  // Calling front() on an empty list is undefined, so a lookup that succeeds with no addresses has
  // to become an error before the return below.
  if (resolved->empty()) return std::unexpected(factory_integration(fmt::format("Could not resolve binrpc endpoint: {}", text)));
  return TcpAddress{std::move(resolved->front().ip), resolved->front().port};
}

}  // namespace

core::AdapterFactory make_adapter_factory(AdapterFactoryOptions options) {
  // Made before the options are moved into the closure, since it reads its limits from them.
  auto notifications = std::make_shared<core::NotificationWorker>(options.notifications);
  return [options = std::move(options), notifications](const core::TransportEndpoint& endpoint) -> AdapterResult {
    return std::visit(
        core::Overloaded{
            [&](const core::endpoint::Uds& uds) -> AdapterResult {
              if (core::zelq_strict_mode_enabled(options.env)) {
                return std::make_shared<core::ZelqUnixAdapter>(uds.path, options.unix_timeout, notifications, options.env);
              }
              return std::make_shared<core::UnixSocketAdapter>(uds.path, "/rpc", options.unix_timeout, notifications);
            },
            [&](const core::endpoint::Tcp& tcp) -> AdapterResult {
              const std::string text = fmt::format("{}:{}", tcp.host, tcp.port);
              const std::string_view bare = factory_without_prefix(text);
              auto address = factory_tcp_address(text, bare, options.resolve_timeout, options.stop);
              if (!address) return std::unexpected(std::move(address.error()));
              // Logged before the address is moved into the adapter, because the text is built
              // from it.
              core::log::info("Created binrpc adapter", {{"endpoint", rpc_client_address_text(*address)}});
              return std::make_shared<BinaryRpcAdapter>(
                  std::string(bare), std::move(*address), options.binrpc, notifications,
                  RpcClientChannel::Options{{}, options.outbound_loop, options.stop});
            },
            [&](const core::endpoint::MeshRelay&) -> AdapterResult { return core::create_adapter(nullptr, endpoint); },
        },
        endpoint);
  };
}

}  // namespace dravolumen::rpc
