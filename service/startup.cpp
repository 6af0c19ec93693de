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
#include "core/base/log_targets.hpp"
#include "core/clients/discovery/manifest.hpp"
#include "core/clients/discovery_registry.hpp"
#include "core/clients/socket_address.hpp"
#include "core/config/env_config.hpp"
#include "core/config/rpc_config.hpp"
#include "core/engine/dag_engine.hpp"
#include "core/engine/mesh_event_task.hpp"
#include "rpc/adapters/adapter_factory.hpp"
#include "rpc/method_table.hpp"
#include "rpc/binrpc/binrpc_tcp_server.hpp"
#include "rpc/binrpc/binrpc_uds_server.hpp"
#include "rpc/jsonrpc/dispatcher.hpp"
#include "rpc/jsonrpc/capability_verifier.hpp"
#include "rpc/jsonrpc/jsonrpc_tcp_server.hpp"
#include "rpc/jsonrpc/jsonrpc_uds_server.hpp"
#include "rpc/net/call_pools.hpp"
#include "rpc/service/dravolumen_rpc_server.hpp"
#include "service/bind_failure.hpp"
#include "service/discovery.hpp"
#include "service/orvane_api.hpp"
#include "service/server_group.hpp"
#include "service/tcp_settings.hpp"
#include "service/transport_limits.hpp"
#include "service/uds_paths.hpp"

namespace dravolumen::service {
namespace {

constexpr core::log::Source kStartupLog = core::log::kStartup;
constexpr core::log::Source kUdsLog = core::log::kUds;
constexpr core::log::Source kDiscoveryLog = core::log::kServiceDiscovery;

constexpr std::string_view kZelqConflictText =
    "ZELQ conflict: FAMILY_ID is set (production mode) but QUADDEX_INSECURE=1 (development mode). These are "
    "mutually exclusive. Unset QUADDEX_INSECURE for production, or unset FAMILY_ID for development.";

void startup_install_logger() {
  const auto no_color = core::process_env("NO_COLOR");
  core::log::install(core::process_env(core::log::kFilterVariable), !(no_color && !no_color->empty()));
}

std::optional<core::PublishedManifest> startup_write_manifest(const std::string& socket_path,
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
  if (published && core::remove_manifest_if_ours(*published)) kStartupLog.debug("Capability manifest unpublished");
}

rpc::BinaryRpcServerOptions startup_binrpc_options(const std::shared_ptr<core::DagEngine>& engine,
                                                   rpc::CallPools pools, const TransportLimits& limits) {
  rpc::BinaryRpcServerOptions options;
  // Each server makes its facade when it listens, so its uptime counts from then.
  options.make_service = [engine] { return std::make_shared<rpc::DravoLumenRpcServer>(engine); };
  options.pools = pools;
  options.message_deadline = limits.message_deadline;
  options.stall = limits.stall_timeout;
  options.auth_mode = rpc::auth_mode_from_env();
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
                                                         rpc::CallPools pools, const TransportLimits& limits) {
  rpc::JsonRpcUdsServerOptions options;
  options.make_server = [engine] { return std::make_shared<rpc::DravoLumenRpcServer>(engine); };
  options.dispatcher = std::make_shared<rpc::HandlerDispatcher>(pools);
  options.pools = pools;
  options.newline.stall_timeout = limits.stall_timeout;
  options.newline.message_deadline = limits.message_deadline;
  options.newline.answers = pools.answers;
  options.newline.begun_requests = pools.begun_requests;
  options.binrpc.message_deadline = limits.message_deadline;
  options.binrpc.stall = limits.stall_timeout;
  options.binrpc.begun_requests = pools.begun_requests;
  return options;
}

rpc::JsonRpcTcpOptions startup_jsonrpc_tcp_options(const std::shared_ptr<core::DagEngine>& engine,
                                                   rpc::CallPools pools, const TransportLimits& limits) {
  rpc::JsonRpcTcpOptions options;
  options.dispatcher = std::make_shared<rpc::HandlerDispatcher>(pools);
  options.engine = engine;
  options.stall_timeout = limits.stall_timeout;
  options.message_deadline = limits.message_deadline;
  options.answers = pools.answers;
  options.begun_requests = pools.begun_requests;
  // Token verification may wait on discovery and the provider: it runs on the provider pool.
  options.make_gate = [registry = engine->discovery_registry(), pools](rpc::AuthMode mode) {
    return rpc::build_method_gate(mode, registry, pools);
  };
  return options;
}

// Everything one run of the server holds, filled in by the start-up steps in turn and released
// in reverse: the servers go before the mesh task and the engine they call.
struct ServiceRun {
  Runtime& runtime;
  const cli_command::Server& options;
  const ServiceHooks& hooks;
  bool tcp = false;
  std::string socket_path;
  TransportLimits limits;  // of every listener's connections
  // Created before the first bind, so that a signal during start-up is kept and acted on once
  // ready.
  std::shared_ptr<StopLatch> latch = std::make_shared<StopLatch>();
  std::optional<ShutdownSignal> signals;
  std::shared_ptr<core::DagEngine> engine;
  // Stopped and joined when the run ends (the thread's destructor).
  core::OwnedThread mesh_task;
  // From the first bind on, every way out stops what was started and removes what it left.
  ServerGroup servers;
  std::optional<core::PublishedManifest> manifest;
  std::optional<core::SocketAddress> rpc_addr;
  std::optional<rpc::JsonRpcUdsServer> jsonrpc_uds;
  std::optional<rpc::BinaryRpcUdsServer> binrpc_uds;
  std::optional<rpc::BinaryRpcTcpServer> binrpc_tcp;
  std::optional<rpc::JsonRpcTcpServer> jsonrpc_tcp;
  // Both stopped first when the run ends: the heartbeat's call and the announcement's
  // connection end with their sockets.
  std::unique_ptr<Announcement> announcement;
  std::shared_ptr<rpc::VelkromeHeartbeat> heartbeat;
};

using StartResult = std::expected<void, ServiceError>;

// Starts a bound server as a member of the run's group, which asks it to stop through the
// server's own channel.
template <class Server>
void startup_start_server(ServiceRun& run, Server& server, ServerGroup::Server member) {
  member.request_stop = [sender = server.shutdown_sender()] { sender.send(true); };
  member.connections = &server.connections();
  server.start(run.runtime.loops(), run.servers.add(std::move(member)));
}

// The DEBUG text of a Unix-socket server found stopped when the run asks it to stop.
std::string startup_uds_closed_text(const ServiceRun& run, std::string_view server) {
  return fmt::format("{} shutdown channel already closed{}", server, run.tcp ? "" : " (UDS-only mode)");
}

StartResult startup_check_handshake_mode(ServiceRun&) {
  if (auto family = core::family_id_from_env(); family && !core::family_id_is_valid(*family)) {
    // Before anything is created: the id becomes part of socket paths.
    return std::unexpected(ServiceError::config(core::invalid_family_id_text(*family)));
  }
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
  return {};
}

StartResult startup_listen_for_signals(ServiceRun& run) {
  run.signals.emplace(run.runtime.io(), run.latch, run.hooks.signals);
  return {};
}

StartResult startup_start_engine(ServiceRun& run) {
  core::EngineIntegrations integrations;
  rpc::AdapterFactoryOptions adapters;
  adapters.outbound_loop = run.runtime.outbound_loop();
  adapters.stop = &run.runtime.outbound_stop();
  integrations.adapter_factory = rpc::make_adapter_factory(std::move(adapters));
  integrations.outbound_stop = &run.runtime.outbound_stop();
  // The registry's resolutions end with the other outbound waits at the stop.
  integrations.discovery_exchange = [stop = &run.runtime.outbound_stop()](
                                        const core::TransportEndpoint& source, const core::Capability& capability,
                                        std::string_view requester) {
    core::DiscoveryExchangeLimits limits;
    limits.stop = stop;
    return core::resolve_through_source(source, capability, requester, limits);
  };
  // A batch dehydration's helper runs wait on the same providers as the batch: each takes a
  // provider-pool thread only with a free place of the dehydration share, else the batch does
  // that run on its own thread (the engine waits for helpers that started, never for one to start).
  integrations.run_beside = [pools = run.runtime.pools()](std::move_only_function<void()> job) {
    std::optional<rpc::ProviderShare::Lease> place;
    if (pools.shares != nullptr) {
      place = pools.shares->of(rpc::ProviderKind::Dehydration).try_acquire();
      if (!place) return;
    }
    pools.providers->submit([job = std::move(job), place = std::move(place)]() mutable { job(); });
  };
  run.engine = core::DagEngine::make(core::RpcConfig::defaults(), std::move(integrations));
  if (auto started = run.engine->start(); !started) {
    return std::unexpected(ServiceError::config(started.error().message()));
  }
  kStartupLog.info("DAG engine initialized and running");
  const core::RpcConfig& config = run.engine->config();
  if (config.storage_backend == core::StorageBackend::Memory) {
    kStartupLog.info("In-memory store budget", {{"max_store_bytes", config.storage.max_store_bytes}});
  }
  if (const rpc::AnswerBudget* answers = run.runtime.pools().answers) {
    kStartupLog.info("Answer budget", {{"max_answer_bytes", answers->max_bytes()}});
  }
  if (const rpc::AnswerBudget* begun = run.runtime.pools().begun_requests) {
    kStartupLog.info("Request budget", {{"max_request_bytes", begun->max_bytes()}});
  }
  if (rpc::auth_mode_from_env() == rpc::AuthMode::Enforced) {
    // The binary protocol carries no token: its callers are tokenless callers.
    kStartupLog.info("Auth mode enforced: binary RPC serves only exempt operations (health, metrics, capabilities)");
  }
  // Without its thread (logged) the service runs on; only the polled trust events are missed.
  if (auto mesh = core::spawn_mesh_event_task(run.engine, core::mesh_poll_period_from_env())) {
    run.mesh_task = std::move(*mesh);
  }
  return {};
}

// Where the servers listen: the JSON-RPC socket's path, whether TCP is on, and the time limits of
// their connections.
StartResult startup_choose_listeners(ServiceRun& run) {
  const auto& options = run.options;
  run.tcp = options.port || options.host || tcp_opt_in_from_env();
  run.socket_path = options.unix && !options.unix->empty() ? *options.unix : default_uds_path().string();
  run.limits = transport_limits_from_env();
  return {};
}

StartResult startup_bind_jsonrpc_uds(ServiceRun& run) {
  kUdsLog.info("Starting UDS JSON-RPC listener", {{"path", run.socket_path}});
  auto bound = rpc::JsonRpcUdsServer::bind(run.socket_path,
                                           startup_jsonrpc_uds_options(run.engine, run.runtime.pools(), run.limits));
  if (!bound) {
    // The server logged its ERROR line.
    return std::unexpected(ServiceError::rpc_server(bind_failure_text(BindTarget::UnixSocket, run.socket_path, bound.error())));
  }
  run.jsonrpc_uds = std::move(*bound);
  startup_start_server(run, *run.jsonrpc_uds, {"UDS JSON-RPC", 2, startup_uds_closed_text(run, "UDS JSON-RPC")});
  return {};
}

StartResult startup_bind_binrpc_uds(ServiceRun& run) {
  const std::string path =
      rpc::binrpc_uds_path(run.socket_path, core::runtime_socket_dir(), core::family_id_from_env()).string();
  kUdsLog.info("Starting binrpc binary UDS listener (C2)", {{"path", path}});
  auto bound = rpc::BinaryRpcUdsServer::bind(path, startup_binrpc_options(run.engine, run.runtime.pools(), run.limits));
  if (!bound) {
    // The server logged its ERROR line.
    return std::unexpected(ServiceError::rpc_server(bind_failure_text(BindTarget::UnixSocket, path, bound.error())));
  }
  run.binrpc_uds = std::move(*bound);
  startup_start_server(run, *run.binrpc_uds, {"binrpc UDS", 3, startup_uds_closed_text(run, "binrpc UDS")});
  return {};
}

// TCP is opt-in: binary RPC on the address asked, JSON-RPC (HTTP and newline) beside it.
StartResult startup_bind_tcp(ServiceRun& run) {
  if (!run.tcp) return {};
  const std::string address_text = binrpc_tcp_address_text(run.options.port, run.options.host);
  auto parsed = core::parse_socket_address(address_text);
  if (!parsed) {
    return std::unexpected(ServiceError::addr_parse(
        fmt::format("{}: {}; give --host (or DRAVOLUMEN_RPC_HOST) a numeric IP address such as 127.0.0.1 or [::1]",
                    parsed.error(), address_text)));
  }
  if (!jsonrpc_tcp_port(parsed->port)) return std::unexpected(ServiceError::config(std::string(kNoJsonRpcPortText)));
  kStartupLog.info("Binding TCP servers (opt-in)", {{"address", parsed->text()}});
  auto bound = rpc::BinaryRpcTcpServer::bind(parsed->ip, parsed->port,
                                             startup_binrpc_options(run.engine, run.runtime.pools(), run.limits));
  if (!bound) {
    const ServiceError failure = ServiceError::rpc_server(bind_failure_text(BindTarget::BinaryRpcTcp, parsed->text(), bound.error()));
    kStartupLog.error("dravoLumen service error", {{"error", failure.detail}});
    return std::unexpected(failure);
  }
  run.binrpc_tcp = std::move(*bound);
  // The bound address: port 0 shows the port the system chose.
  run.rpc_addr = parsed->with_port(run.binrpc_tcp->port());
  // A TCP server that ends by itself ends the run.
  auto ended = [latch = run.latch] { latch->trigger(StopCause::ServerEnded); };
  startup_start_server(run, *run.binrpc_tcp, {"binrpc TCP", 0, std::string(kBinRpcTcpClosedText), {}, ended});

  // The JSON-RPC port: DRAVOLUMEN_JSONRPC_PORT, else the binary RPC port asked plus one (0: the
  // system picks).
  const auto jsonrpc_address = parsed->with_port(*jsonrpc_tcp_port(parsed->port));
  auto jsonrpc_bound = rpc::JsonRpcTcpServer::bind(parsed->ip, jsonrpc_address.port,
                                                   startup_jsonrpc_tcp_options(run.engine, run.runtime.pools(), run.limits));
  if (!jsonrpc_bound) {
    // The listener logged its ERROR line.
    return std::unexpected(ServiceError::rpc_server(
        bind_failure_text(BindTarget::JsonRpcTcp, jsonrpc_address.text(), jsonrpc_bound.error())));
  }
  run.jsonrpc_tcp = std::move(*jsonrpc_bound);
  startup_start_server(run, *run.jsonrpc_tcp, {"JSON-RPC TCP", 1, std::string(kJsonRpcTcpClosedText), {}, ended});
  kStartupLog.info("JSON-RPC TCP started (dual-mode: HTTP + newline)",
                   {{"address", jsonrpc_address.with_port(run.jsonrpc_tcp->port()).text()}});
  return {};
}

StartResult startup_publish_manifest(ServiceRun& run) {
  run.manifest = startup_write_manifest(run.socket_path, run.rpc_addr);
  return {};
}

// Never waited for: the announcement runs on its own thread.
StartResult startup_announce(ServiceRun& run) {
  run.announcement = Announcement::start(run.socket_path, run.runtime.outbound_stop());
  return {};
}

// TCP mode only. The clients the engine set up at its start, when the registry could name no
// provider, are asked for again once the block has entered peers or set a source.
StartResult startup_register_with_discovery(ServiceRun& run) {
  if (!run.tcp) return {};
  DiscoveryBlock block = run_discovery_block(*run.engine, *run.rpc_addr, core::process_env,
                                             {run.runtime.outbound_loop(), &run.runtime.outbound_stop()});
  run.heartbeat = std::move(block.heartbeat);
  if (block.registry_changed) run.engine->connect_discovered_clients();
  return {};
}

StartResult startup_report_ready(ServiceRun& run) {
  if (run.tcp) {
    kStartupLog.info("dravoLumen service ready (UDS + TCP)");
  } else {
    kStartupLog.info("TCP disabled (UDS-only mode \u2014 pass --port to enable)");
    kStartupLog.info("dravoLumen service ready (UDS-only)");
  }
  return {};
}

// The start-up, in order; the first step that fails ends the run.
using StartStep = StartResult (*)(ServiceRun&);
constexpr StartStep kStartSteps[] = {
    &startup_check_handshake_mode,
    &startup_listen_for_signals,
    &startup_start_engine,
    &startup_choose_listeners,
    &startup_bind_jsonrpc_uds,
    &startup_bind_binrpc_uds,
    &startup_bind_tcp,
    &startup_publish_manifest,
    &startup_announce,
    &startup_register_with_discovery,
    &startup_report_ready,
};

void startup_serve_until_stopped(ServiceRun& run) {
  if (run.latch->wait() == StopCause::Signal) kStartupLog.info("Received shutdown signal, stopping gracefully");
}

// Every way out: the servers stop accepting and are waited for, their connections are drained,
// then the manifest goes.
StartResult startup_finish(ServiceRun& run, StartResult result) {
  // First, so that a provider holding a verification cannot hold the drain: the call fails at
  // once and its request is answered.
  run.runtime.stop_outbound();
  if (run.heartbeat) run.heartbeat->stop();
  if (run.announcement) run.announcement->stop();
  run.servers.request_stop();
  const bool stopped = run.servers.wait_stopped(run.hooks.stop_bound);
  const std::size_t cut = run.servers.drain_connections(run.hooks.drain_bound);
  if (result && stopped && cut == 0) kStartupLog.info("dravoLumen service shutdown cleanly");
  if (run.manifest) startup_unpublish_manifest(run.manifest);
  return result;
}

}  // namespace

std::expected<void, ServiceError> run_service(Runtime& runtime, const cli_command::Server& options,
                                              const ServiceHooks& hooks) {
  startup_install_logger();
  kStartupLog.info("Starting dravoLumen service...");
  startup_raise_open_file_limit();
  ServiceRun run{runtime, options, hooks};
  for (const StartStep step : kStartSteps) {
    if (auto started = step(run); !started) return startup_finish(run, std::unexpected(std::move(started.error())));
  }
  startup_serve_until_stopped(run);
  return startup_finish(run, {});
}

}  // namespace dravolumen::service
