#pragma once

// The discovery block of the TCP start-up: register this service with the discovery service
// (which starts the heartbeat), enter the peers it reports into the engine's registry, and make
// the discovery address the registry's source for later resolution. Nothing here stops the
// service: every failure is a warning, and the service goes on standalone.

#include <expected>
#include <memory>
#include <string>

#include "core/clients/socket_address.hpp"
#include "core/config/env_config.hpp"
#include "core/engine/dag_engine.hpp"
#include "rpc/binrpc/velkrome_client.hpp"
#include "service/service_error.hpp"

namespace dravolumen::service {

// Connects to `address`, registers "http://{rpc_addr}" and starts the heartbeat. Fails with
// the DiscoveryRegistration error "discovery adapter connect: {}", "discovery adapter
// register: {}", "discovery registration rejected: {}" or "discovery adapter heartbeat: {}".
// What the discovery client's connection runs on and what ends its connects at once (none:
// a loop of its own, only the connect bound).
struct DiscoveryLinks {
  std::shared_ptr<rpc::OutboundLoop> loop;
  const core::StopSignal* stop = nullptr;
};

std::expected<rpc::VelkromeClient, ServiceError> register_with_discovery(const core::SocketAddress& rpc_addr,
                                                                         const std::string& address,
                                                                         const core::EnvLookup& env = core::process_env,
                                                                         rpc::VelkromeSeams seams = {},
                                                                         DiscoveryLinks links = {});

// The eager peer population through the client's discover(); fails with "Not connected to
// discovery service" or the first failed lookup's error.
std::expected<void, core::CoreError> populate_peer_registry(rpc::VelkromeClient& client,
                                                            core::DiscoveryRegistry& registry);

struct DiscoveryBlock {
  // The heartbeat the registration started, for the shutdown to stop; null without one.
  std::shared_ptr<rpc::VelkromeHeartbeat> heartbeat;
  // Whether the registry can now name providers it could not before (peers entered or a
  // source set), so the clients set up at engine start are worth asking again.
  bool registry_changed = false;
};

// The whole block, for the bound binary RPC address `rpc_addr`: the address from
// DRAVOLUMEN_DISCOVERY_ADAPTER (set counts, empty included), else DISCOVERY_ENDPOINT, else
// DISCOVERY_ADDRESS; none logs "No discovery service configured (standalone mode)".
DiscoveryBlock run_discovery_block(core::DagEngine& engine, const core::SocketAddress& rpc_addr,
                                   const core::EnvLookup& env = core::process_env, DiscoveryLinks links = {});

}  // namespace dravolumen::service
