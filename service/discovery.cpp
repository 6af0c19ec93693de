/*
 * Announces the bound RPC address to a discovery service and fills the engine's registry with
 * peers. run_discovery_block picks the service's address, has register_with_discovery connect,
 * register and start the heartbeat, and then uses the connected client to look up peers. Its
 * failures end in log lines rather than in an error for the caller, and the returned block carries
 * what the rest of the start-up needs.
 */
#include "service/discovery.hpp"

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/clients/discovery/discovery_address.hpp"
#include "core/clients/discovery/peer_population.hpp"

namespace dravolumen::service {

namespace {

constexpr core::log::Source kDiscoveryStartupLog{"dravolumen_service::startup"};

ServiceError registration_failed(std::string text) {
  return ServiceError{ServiceErrorKind::DiscoveryRegistration, std::move(text)};
}

}  // namespace

std::expected<rpc::VelkromeClient, ServiceError> register_with_discovery(const core::SocketAddress& rpc_addr,
                                                                         const std::string& address,
                                                                         const core::EnvLookup& env,
                                                                         rpc::VelkromeSeams seams,
                                                                         DiscoveryLinks links) {
  // The loop and the stop signal go into the config before the client takes it over by move.
  rpc::VelkromeClientConfig config = rpc::VelkromeClientConfig::from_env(address, env);
  config.loop = std::move(links.loop);
  config.stop = links.stop;
  rpc::VelkromeClient client(std::move(config), std::move(seams));
  // The order matters: registration needs the connection, and the heartbeat starts only for an
  // accepted endpoint. The first failure returns and drops the client.
  if (auto connected = client.connect(); !connected) {
    return std::unexpected(registration_failed(fmt::format("discovery adapter connect: {}", connected.error().message())));
  }
  const std::string endpoint = fmt::format("http://{}", rpc_addr.text());
  auto outcome = client.register_endpoint(endpoint);
  if (!outcome) {
    return std::unexpected(registration_failed(fmt::format("discovery adapter register: {}", outcome.error().message())));
  }
  // The call itself worked, but the service can still answer no; its own message then gives the
  // reason.
  if (!outcome->accepted) {
    return std::unexpected(registration_failed(fmt::format("discovery registration rejected: {}", outcome->message)));
  }
  if (auto started = client.start_heartbeat(); !started) {
    return std::unexpected(registration_failed(fmt::format("discovery adapter heartbeat: {}", started.error().message())));
  }
  return client;
}

std::expected<void, core::CoreError> populate_peer_registry(rpc::VelkromeClient& client,
                                                            core::DiscoveryRegistry& registry) {
  if (!client.connected()) {
    return std::unexpected(core::CoreError{core::error::Integration{"Not connected to discovery service"}});
  }
  return core::populate_peer_registry(
      [&client](const std::string& name) -> std::expected<std::vector<core::PeerRecord>, core::CoreError> {
        // Adapts the client's lookup to the records the core expects. The results are moved out,
        // as `services` is not used again.
        auto services = client.discover(name);
        if (!services) return std::unexpected(std::move(services.error()));
        std::vector<core::PeerRecord> records;
        records.reserve(services->size());
        for (auto& service : *services) records.push_back({std::move(service.service_id), std::move(service.endpoint)});
        return records;
      },
      registry);
}

DiscoveryBlock run_discovery_block(core::DagEngine& engine, const core::SocketAddress& rpc_addr,
                                   const core::EnvLookup& env, DiscoveryLinks links) {
  DiscoveryBlock block;
  std::optional<std::string> address = env("DRAVOLUMEN_DISCOVERY_ADAPTER");
  if (!address) address = core::endpoint_from_env("DISCOVERY", env);
  if (!address) {
    kDiscoveryStartupLog.info("No discovery service configured (standalone mode)");
    return block;
  }
  core::DiscoveryRegistry& registry = *engine.discovery_registry();
  kDiscoveryStartupLog.info("Registering with discovery service", {{"discovery", *address}});
  if (auto client = register_with_discovery(rpc_addr, *address, env, {}, std::move(links))) {
    kDiscoveryStartupLog.info("Registered with discovery service");
    // The client ends with this branch, so the block shares ownership of the heartbeat to keep it
    // for the shutdown.
    block.heartbeat = client->heartbeat();
    if (auto populated = populate_peer_registry(*client, registry)) {
      kDiscoveryStartupLog.info("Discovery registry populated with peer endpoints");
    } else {
      kDiscoveryStartupLog.warn("Eager peer population failed (lazy fallback active)", {{"error", populated.error().message()}});
    }
    // Reached whether or not the population succeeded; only a failed registration skips it.
    block.registry_changed = true;
  } else {
    kDiscoveryStartupLog.warn("Discovery registration failed, continuing standalone", {{"error", client.error().message()}});
  }
  // Runs after a failed registration too, so peers can still be resolved later through the same
  // address. An address that doesn't parse leaves the source as it was.
  if (auto source = core::parse_discovery_address(*address)) {
    registry.set_discovery_source(std::move(*source));
    kDiscoveryStartupLog.info("Discovery source bootstrapped for peer capability resolution");
    block.registry_changed = true;
  }
  return block;
}

}  // namespace dravolumen::service
