/*
 * Walks the service table row by row, asks the given lookup for that row's service name, and hands
 * each record whose address parses to the registry as a provider that starts out fresh, so the
 * cache can answer before a discovery exchange.
 */
#include "core/clients/discovery/peer_population.hpp"

#include "core/base/log.hpp"
#include "core/base/log_targets.hpp"
#include "core/clients/discovery/discovery_address.hpp"

namespace dravolumen::core {

namespace {
constexpr log::Source kPopulationLog = log::kVelkromeDiscovery;
}  // namespace

std::expected<void, CoreError> populate_peer_registry(const PeerLookup& lookup, DiscoveryRegistry& registry) {
  for (const PeerServiceRow& row : PEER_SERVICE_TABLE) {
    auto records = lookup(std::string(row.service_name));
    if (!records) return std::unexpected(std::move(records.error()));
    for (PeerRecord& record : *records) {
      auto endpoint = parse_discovery_address(record.endpoint);
      if (!endpoint) {
        kPopulationLog.debug("Skipping service with unparseable endpoint", {{"endpoint", record.endpoint}});
        continue;
      }
      // The iterator pair picks the vector's range constructor, so each known value of the row
      // becomes one Capability of the endpoint.
      registry.register_endpoint(ServiceEndpoint{
          .service_id = std::move(record.service_id),
          .endpoint = std::move(*endpoint),
          .capabilities = {row.capabilities.begin(), row.capabilities.end()},
          .last_healthy = registry.now(),
          .health_interval = kDiscoveryHealthInterval,
      });
    }
  }
  return {};
}

}  // namespace dravolumen::core
