/*
 * Fills and reads the slot that tells a client where to connect, and builds each client with that
 * slot still empty.
 */
#include "core/clients/engine_clients.hpp"

namespace dravolumen::core {

void ProviderConnection::connect(TransportEndpoint endpoint) {
  {
    std::lock_guard lock(mutex_);
    endpoint_ = std::move(endpoint);
  }
  // Set after the slot is filled and with release order, so a reader whose acquire load gives true
  // finds an endpoint there.
  connected_.store(true, std::memory_order_release);
}

std::optional<TransportEndpoint> ProviderConnection::endpoint() const {
  std::lock_guard lock(mutex_);
  return endpoint_;
}

ProvenanceNotifier::ProvenanceNotifier(std::optional<std::string> address, std::uint64_t timeout_ms,
                                       std::shared_ptr<const DiscoveryRegistry> registry)
    : address_(std::move(address)), timeout_ms_(timeout_ms), registry_(std::move(registry)) {}

GossipEmitter::GossipEmitter(std::shared_ptr<const DiscoveryRegistry> registry) : registry_(std::move(registry)) {}

}  // namespace dravolumen::core
