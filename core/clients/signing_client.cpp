#include "core/clients/signing_client.hpp"

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/base/overloaded.hpp"

namespace dravolumen::core {

std::expected<std::shared_ptr<ProtocolAdapter>, CoreError> create_adapter(const AdapterFactory& factory,
                                                                           const TransportEndpoint& endpoint) {
  if (const auto* relay = std::get_if<endpoint::MeshRelay>(&endpoint)) {
    return std::unexpected(CoreError{error::Integration{fmt::format(
        "Mesh relay transport not yet implemented (peer: {}, cap: {}). Direct transport required.",
        relay->peer_id, relay->capability)}});
  }
  if (!factory) {
    return std::unexpected(CoreError{
        error::Integration{fmt::format("No transport adapter available for {}", endpoint_display(endpoint))}});
  }
  return factory(endpoint);
}

std::expected<SigningClient, CoreError> SigningClient::discover(const DiscoveryRegistry& registry,
                                                                const AdapterFactory& factory) {
  log::info("🔍 Discovering signing capability provider...");
  auto integration = [](std::string text) { return std::unexpected(CoreError{error::Integration{std::move(text)}}); };
  DiscoveryOutcome outcome = registry.discover("crypto:signing");
  if (std::holds_alternative<discovery::InProgress>(outcome)) {
    return integration("Signing provider discovery in progress");
  }
  if (std::holds_alternative<discovery::NoProvider>(outcome)) {
    return integration(
        "No signing provider available. Ensure discovery registry has at least one service providing "
        "'crypto:signing'.");
  }
  if (const auto* failed = std::get_if<discovery::Failed>(&outcome)) {
    return integration(fmt::format("Discovery failed: {}", failed->error));
  }
  const auto& records = std::get<discovery::Endpoints>(outcome).records;
  if (records.empty()) return integration("No signing providers in available list");
  const EndpointRecord& first = records.front();
  std::string endpoint_text = endpoint_display(first.endpoint);
  log::info("✅ Discovered signing provider", {{"service", first.service_id}, {"endpoint", endpoint_text}});
  auto adapter = create_adapter(factory, first.endpoint);
  if (!adapter) return std::unexpected(std::move(adapter.error()));
  return SigningClient{first.service_id, std::move(endpoint_text), std::move(*adapter)};
}

}  // namespace dravolumen::core
