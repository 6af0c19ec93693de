#include "core/clients/discovery_registry.hpp"

namespace dravolumen::core {

DiscoveryRegistry::DiscoveryRegistry(std::string service_name, std::shared_ptr<DiscoverySource> source)
    : service_name_(std::move(service_name)), source_(std::move(source)) {}

DiscoveryOutcome DiscoveryRegistry::discover(std::string_view capability) const {
  if (!source_) return discovery::NoProvider{};
  return source_->discover(capability);
}

std::optional<EndpointRecord> DiscoveryRegistry::discover_one(std::string_view capability) const {
  DiscoveryOutcome outcome = discover(capability);
  auto* list = std::get_if<discovery::Endpoints>(&outcome);
  if (!list || list->records.empty()) return std::nullopt;
  return std::move(list->records.back());
}

}  // namespace dravolumen::core
