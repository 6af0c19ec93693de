/*
 * Keeps a push client's endpoint under a mutex and hands out copies; the atomic flag lets target()
 * return without locking before the first connect(). Later calls replace the endpoint.
 */
#include "core/clients/provider_connection.hpp"

namespace dravolumen::core {

void ProviderConnection::connect(TransportEndpoint endpoint) {
  {
    std::lock_guard lock(mutex_);
    endpoint_ = std::move(endpoint);
  }
  connected_.store(true, std::memory_order_release);
}

std::optional<TransportEndpoint> ProviderConnection::endpoint() const {
  std::lock_guard lock(mutex_);
  return endpoint_;
}

std::optional<TransportEndpoint> ProviderConnection::target() const {
  if (!connected()) return std::nullopt;
  return endpoint();
}

}  // namespace dravolumen::core
