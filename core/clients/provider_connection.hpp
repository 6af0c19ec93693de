#pragma once

// Where one of the engine's push clients (provenance notifier, gossip emitter) sends: an
// endpoint slot, empty until an engine start finds a provider, and a connected flag that is
// set once the slot holds one and never cleared. The endpoint is stored before the flag is
// raised, so a reader that sees the flag finds the endpoint. Thread-safe; no lock is held by
// a caller beyond copying.

#include <atomic>
#include <mutex>
#include <optional>

#include "core/clients/discovery_registry.hpp"

namespace dravolumen::core {

class ProviderConnection {
 public:
  void connect(TransportEndpoint endpoint);
  std::optional<TransportEndpoint> endpoint() const;
  bool connected() const { return connected_.load(std::memory_order_acquire); }
  // The endpoint to send to: none while not connected (one atomic load) or without endpoint.
  std::optional<TransportEndpoint> target() const;

 private:
  mutable std::mutex mutex_;
  std::optional<TransportEndpoint> endpoint_;
  std::atomic<bool> connected_{false};
};

}  // namespace dravolumen::core
