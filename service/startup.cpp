#include "service/startup.hpp"

#include <sys/resource.h>

#include <memory>
#include <system_error>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/clients/discovery/manifest.hpp"
#include "core/clients/discovery_registry.hpp"
#include "core/clients/socket_address.hpp"
#include "core/config/env_config.hpp"
#include "core/config/rpc_config.hpp"
#include "core/engine/dag_engine.hpp"
#include "core/engine/mesh_event_task.hpp"
#include "rpc/method_table.hpp"
#include "rpc/binrpc/binrpc_tcp_server.hpp"
#include "rpc/binrpc/binrpc_uds_server.hpp"
#include "rpc/jsonrpc/dispatcher.hpp"
#include "rpc/jsonrpc/capability_verifier.hpp"
#include "rpc/jsonrpc/jsonrpc_tcp_server.hpp"
#include "rpc/jsonrpc/jsonrpc_uds_server.hpp"
#include "rpc/net/worker_pool.hpp"
#include "rpc/service/dravolumen_rpc_server.hpp"
#include "service/server_group.hpp"
#include "service/tcp_settings.hpp"
#include "service/uds_paths.hpp"

namespace dravolumen::service {
namespace {

constexpr core::log::Source kStartupLog{"dravolumen_service::startup"};
constexpr core::log::Source kUdsLog{"dravolumen_service::uds"};
constexpr core::log::Source kDiscoveryLog{"dravolumen_service::discovery"};

constexpr std::string_view kZelqConflictText =
    "ZELQ conflict: FAMILY_ID is set (production mode) but QUADDEX_INSECURE=1 (development mode). These are "
    "mutually exclusive. Unset QUADDEX_INSECURE for production, or unset FAMILY_ID for development.";

void startup_install_logger() {
  const auto no_color = core::process_env("NO_COLOR");
  core::log::install(core::process_env("SPDLOG_LEVEL"), !(no_color && !no_color->empty()));
}

std::optional<core::PublishedManifest> startup_publish_manifest(const std::string& socket_path,
                                                                const std::optional<core::SocketAddress>& rpc_addr) {
  core::CapabilityManifest manifest;
  manifest.version = std::string(kVersion);
  manifest.socket = socket_path;
  if (rpc_addr) manifest.address = rpc_addr->text();
  for (std::string_view name : core::niche_method_names()) manifest.capabilities.emplace_back(name);
  auto written = core::write_manifest(core::runtime_socket_dir(), manifest);
  if (!written) {
    kDiscoveryLog.warn("Failed to publish capability manifest (discovery degraded)", {{"error", written.error()}});
    return std::nullopt;
  }
  kDiscoveryLog.info("Capability manifest published", {{"path", written->path.string()}});
  return std::move(*written);
}

void startup_unpublish_manifest(const std::optional<core::PublishedManifest>& published) {
  if (published) core::remove_manifest_if_ours(*published);
  kStartupLog.debug("Capability manifest unpublished");
}

// Until the discovery client exists, a configured address is reported and given up on.
void startup_discovery_standalone() {
  std::optional<std::string> address = core::process_env("DRAVOLUMEN_DISCOVERY_ADAPTER");
  if (!address) address = core::endpoint_from_env("DISCOVERY");
  if (!address) {
    kStartupLog.info("No discovery service configured (standalone mode)");
    return;
  }
  kStartupLog.info("Registering with discovery service", {{"discovery", *address}});
  const ServiceError failure{ServiceErrorKind::DiscoveryRegistration, "discovery adapter connect: not implemented"};
  kStartupLog.warn("Discovery registration failed, continuing standalone", {{"error", failure.message()}});
}

// "{path or address}: {system error}", the RpcServer detail of a bind that failed.
std::string startup_bind_failure(std::string_view where, const rpc::ListenError& error) {
  if (error.os_error != 0) return fmt::format("{}: {}", where, std::generic_category().message(error.os_error));
  return fmt::format("{}: {}", where, error.message);
}

rpc::BinaryRpcServerOptions startup_binrpc_options(const std::shared_ptr<core::DagEngine>& engine,
                                                   rpc::WorkerPool& pool) {
  rpc::BinaryRpcServerOptions options;
  // Each server makes its facade when it listens, so its uptime counts from then.
  options.make_service = [engine] { return std::make_shared<rpc::DravoLumenRpcServer>(engine); };
  options.pool = &pool;
  return options;
}

// Each listener holds up to 1000 connections, more than the usual soft limit of open files.
void startup_raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) kStartupLog.debug("could not raise the open-file limit");
}

rpc::JsonRpcUdsServerOptions startup_jsonrpc_uds_options(const std::shared_ptr<core::DagEngine>& engine,
                                                         rpc::WorkerPool& pool) {
  rpc::JsonRpcUdsServerOptions options;
  options.make_server = [engine] { return std::make_shared<rpc::DravoLumenRpcServer>(engine); };
  options.dispatcher = std::make_shared<rpc::HandlerDispatcher>(pool);
  options.pool = &pool;
  return options;
}

rpc::JsonRpcTcpOptions startup_jsonrpc_tcp_options(const std::shared_ptr<core::DagEngine>& engine,
                                                   rpc::WorkerPool& pool) {
  rpc::JsonRpcTcpOptions options;
  options.dispatcher = std::make_shared<rpc::HandlerDispatcher>(pool);
  options.engine = engine;
  // Token verification blocks (discovery, the provider call): it runs on the worker pool.
  options.make_gate = [registry = engine->discovery_registry(), executor = pool.context().get_executor()](
                          rpc::AuthMode mode) { return rpc::build_method_gate(mode, registry, executor); };
  return options;
}

}  // namespace

std::expected<void, ServiceError> run_service(Runtime& runtime, const cli_command::Server& options,
                                              const ServiceHooks& hooks) {
  startup_install_logger();
  kStartupLog.info("Starting dravoLumen service...");
  startup_raise_open_file_limit();

  if (core::family_id_from_env() && core::insecure_mode_from_env()) {
    return std::unexpected(ServiceError::config(std::string(kZelqConflictText)));
  }
  if (core::insecure_mode_from_env()) {
    kStartupLog.warn("QUADDEX_INSECURE=1 \u2014 running in development mode (no ZELQ handshake)");
  }
  if (auto family = core::family_id_from_env()) {
    kStartupLog.info("ZELQ Phase 1: family-scoped socket naming active", {{"family_id", *family}});
  }
  if (auto text = core::process_env("TRANSPORT_ENDPOINT")) {
    if (auto endpoint = core::endpoint_from_json_text(*text)) {
      kStartupLog.info("TRANSPORT_ENDPOINT injected by launcher", {{"endpoint", core::endpoint_display(*endpoint)}});
    }
  }

  // Before the first bind, so that a signal during start-up is kept and acted on once ready.
  auto latch = std::make_shared<StopLatch>();
  ShutdownSignal signals(runtime.io(), latch, hooks.signals);

  auto engine = core::DagEngine::make(core::RpcConfig::defaults());
  if (auto started = engine->start(); !started) {
    return std::unexpected(ServiceError::config(started.error().message()));
  }
  kStartupLog.info("DAG engine initialized and running");
  // Stopped and joined when the run ends (the thread's destructor).
  std::jthread mesh_task = core::spawn_mesh_event_task(engine, core::mesh_poll_period_from_env());

  const bool tcp = options.port || options.host || tcp_opt_in_from_env();
  const std::string socket_path =
      options.unix && !options.unix->empty() ? *options.unix : default_uds_path().string();

  // From the first bind on, every way out stops what was started and removes what it left.
  ServerGroup servers;
  std::optional<core::PublishedManifest> manifest;
  auto finish = [&](std::expected<void, ServiceError> result) -> std::expected<void, ServiceError> {
    servers.request_stop();
    servers.wait_stopped(hooks.stop_bound);
    if (result) kStartupLog.info("dravoLumen service shutdown cleanly");
    if (manifest) startup_unpublish_manifest(manifest);
    return result;
  };

  kUdsLog.info("Starting UDS JSON-RPC listener", {{"path", socket_path}});
  auto jsonrpc_uds = rpc::JsonRpcUdsServer::bind(socket_path, startup_jsonrpc_uds_options(engine, runtime.pool()));
  if (!jsonrpc_uds) {
    // The server logged its ERROR line.
    return finish(std::unexpected(ServiceError::rpc_server(startup_bind_failure(socket_path, jsonrpc_uds.error()))));
  }
  {
    rpc::ShutdownSender sender = jsonrpc_uds->shutdown_sender();
    jsonrpc_uds->start(runtime.io(),
                       servers.add({"UDS JSON-RPC", 2,
                                    tcp ? "UDS JSON-RPC shutdown channel already closed"
                                        : "UDS JSON-RPC shutdown channel already closed (UDS-only mode)",
                                    [sender] { sender.send(true); }, {}}));
  }

  const std::string binrpc_path =
      rpc::binrpc_uds_path(socket_path, core::runtime_socket_dir(), core::family_id_from_env()).string();
  kUdsLog.info("Starting binrpc binary UDS listener (C2)", {{"path", binrpc_path}});
  auto binrpc_uds = rpc::BinaryRpcUdsServer::bind(binrpc_path, startup_binrpc_options(engine, runtime.pool()));
  if (!binrpc_uds) {
    // The server logged its ERROR line.
    return finish(std::unexpected(ServiceError::rpc_server(startup_bind_failure(binrpc_path, binrpc_uds.error()))));
  }
  {
    rpc::ShutdownSender sender = binrpc_uds->shutdown_sender();
    binrpc_uds->start(runtime.io(),
                      servers.add({"binrpc UDS", 3,
                                   tcp ? "binrpc UDS shutdown channel already closed"
                                       : "binrpc UDS shutdown channel already closed (UDS-only mode)",
                                   [sender] { sender.send(true); }, {}}));
  }

  std::optional<core::SocketAddress> rpc_addr;
  std::optional<rpc::BinaryRpcTcpServer> binrpc_tcp;
  std::optional<rpc::JsonRpcTcpServer> jsonrpc_tcp;
  if (tcp) {
    auto parsed = core::parse_socket_address(binrpc_tcp_address_text(options.port, options.host));
    if (!parsed) return finish(std::unexpected(ServiceError::addr_parse(parsed.error())));
    if (!jsonrpc_tcp_port(parsed->port)) {
      return finish(std::unexpected(ServiceError::config(std::string(kNoJsonRpcPortText))));
    }
    kStartupLog.info("Binding TCP servers (opt-in)", {{"address", parsed->text()}});
    auto bound = rpc::BinaryRpcTcpServer::bind(parsed->ip, parsed->port, startup_binrpc_options(engine, runtime.pool()));
    if (!bound) {
      const ServiceError failure = ServiceError::rpc_server(startup_bind_failure(parsed->text(), bound.error()));
      kStartupLog.error("dravoLumen service error", {{"error", failure.detail}});
      return finish(std::unexpected(failure));
    }
    binrpc_tcp = std::move(*bound);
    // The bound address: port 0 shows the port the system chose.
    rpc_addr = parsed->with_port(binrpc_tcp->port());
    rpc::ShutdownSender sender = binrpc_tcp->shutdown_sender();
    binrpc_tcp->start(runtime.io(), servers.add({"binrpc TCP", 0, "binrpc shutdown channel already closed",
                                                 [sender] { sender.send(true); },
                                                 [latch] { latch->trigger(StopCause::ServerEnded); }}));

    // The JSON-RPC port: DRAVOLUMEN_JSONRPC_PORT, else the binary RPC port asked plus one (0: the
    // system picks).
    const auto jsonrpc_address = parsed->with_port(*jsonrpc_tcp_port(parsed->port));
    auto jsonrpc_bound =
        rpc::JsonRpcTcpServer::bind(parsed->ip, jsonrpc_address.port, startup_jsonrpc_tcp_options(engine, runtime.pool()));
    if (!jsonrpc_bound) {
      // The listener logged its ERROR line.
      return finish(
          std::unexpected(ServiceError::rpc_server(startup_bind_failure(jsonrpc_address.text(), jsonrpc_bound.error()))));
    }
    jsonrpc_tcp = std::move(*jsonrpc_bound);
    rpc::ShutdownSender jsonrpc_sender = jsonrpc_tcp->shutdown_sender();
    jsonrpc_tcp->start(runtime.io(), servers.add({"JSON-RPC TCP", 1, "JSON-RPC TCP shutdown channel already closed",
                                                  [jsonrpc_sender] { jsonrpc_sender.send(true); },
                                                  [latch] { latch->trigger(StopCause::ServerEnded); }}));
    kStartupLog.info("JSON-RPC TCP started (dual-mode: HTTP + newline)",
                     {{"address", jsonrpc_address.with_port(jsonrpc_tcp->port()).text()}});
  }

  manifest = startup_publish_manifest(socket_path, rpc_addr);

  if (tcp) {
    startup_discovery_standalone();
    kStartupLog.info("dravoLumen service ready (UDS + TCP)");
  } else {
    kStartupLog.info("TCP disabled (UDS-only mode \u2014 pass --port to enable)");
    kStartupLog.info("dravoLumen service ready (UDS-only)");
  }

  if (latch->wait() == StopCause::Signal) kStartupLog.info("Received shutdown signal, stopping gracefully");
  return finish({});
}

}  // namespace dravolumen::service
