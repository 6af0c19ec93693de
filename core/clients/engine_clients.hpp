#pragma once

// The engine's clients of the provenance provider and the gossip relay: where each one
// connects (an endpoint slot, empty until engine start fills it) and whether it is connected.
// The exchanges with the providers come with their transports; until an endpoint is known
// each client is disabled, which is the standalone mode. Thread-safe.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/clients/discovery_registry.hpp"

namespace dravolumen::core {

// An endpoint slot and a connected flag, shared by both clients.
class ProviderConnection {
 public:
  void connect(TransportEndpoint endpoint);
  std::optional<TransportEndpoint> endpoint() const;
  bool connected() const { return connected_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex mutex_;
  std::optional<TransportEndpoint> endpoint_;
  std::atomic<bool> connected_{false};
};

class ProvenanceNotifier {
 public:
  // `address`: the provider address text read from the environment at engine construction
  // (absent when none is set); `timeout_ms`: the time-out of one notification.
  ProvenanceNotifier(std::optional<std::string> address, std::uint64_t timeout_ms,
                     std::shared_ptr<const DiscoveryRegistry> registry);

  const std::optional<std::string>& address() const { return address_; }
  std::uint64_t timeout_ms() const { return timeout_ms_; }
  const std::shared_ptr<const DiscoveryRegistry>& registry() const { return registry_; }
  ProviderConnection& connection() { return connection_; }
  const ProviderConnection& connection() const { return connection_; }

 private:
  std::optional<std::string> address_;
  std::uint64_t timeout_ms_;
  std::shared_ptr<const DiscoveryRegistry> registry_;
  ProviderConnection connection_;
};

class GossipEmitter {
 public:
  explicit GossipEmitter(std::shared_ptr<const DiscoveryRegistry> registry);

  const std::shared_ptr<const DiscoveryRegistry>& registry() const { return registry_; }
  ProviderConnection& connection() { return connection_; }
  const ProviderConnection& connection() const { return connection_; }

 private:
  std::shared_ptr<const DiscoveryRegistry> registry_;
  ProviderConnection connection_;
};

}  // namespace dravolumen::core
