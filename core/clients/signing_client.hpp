#pragma once

// The client of a "crypto:signing" provider and the outbound-connection interface it uses.
// The engine never holds a key: vertices are signed, and signatures verified, by that provider.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/model/core_error.hpp"
#include "core/clients/discovery_registry.hpp"

namespace dravolumen::core {

// An outbound JSON-RPC connection to one provider. Blocking, thread-safe.
class ProtocolAdapter {
 public:
  virtual ~ProtocolAdapter() = default;
  // The result value of `method` called with `params`, or the failure.
  virtual std::expected<boost::json::value, CoreError> call(std::string_view method,
                                                            const boost::json::object& params) = 0;
};

// Builds the adapter for an endpoint. The transports plug in here; a mesh relay endpoint is
// refused with "Mesh relay transport not yet implemented (peer: {}, cap: {}). Direct transport
// required." whatever the factory.
using AdapterFactory =
    std::function<std::expected<std::shared_ptr<ProtocolAdapter>, CoreError>(const TransportEndpoint&)>;

// The mesh-relay refusal above, or the factory's answer; without a factory, Integration
// "No transport adapter available for {endpoint}".
std::expected<std::shared_ptr<ProtocolAdapter>, CoreError> create_adapter(const AdapterFactory& factory,
                                                                           const TransportEndpoint& endpoint);

struct SigningClient {
  std::string service_id;
  std::string endpoint;  // the endpoint's display text
  std::shared_ptr<ProtocolAdapter> adapter;

  // Resolves "crypto:signing" through the registry and connects to the first provider listed.
  // Logs INFO "🔍 Discovering signing capability provider..." first and, when a provider is
  // listed, INFO "✅ Discovered signing provider" (service, endpoint). Failures are Integration:
  // "Signing provider discovery in progress", "No signing provider available. Ensure discovery
  // registry has at least one service providing 'crypto:signing'.", "Discovery failed: {}",
  // "No signing providers in available list"; an adapter failure passes through unchanged.
  static std::expected<SigningClient, CoreError> discover(const DiscoveryRegistry& registry,
                                                          const AdapterFactory& factory);
};

}  // namespace dravolumen::core
