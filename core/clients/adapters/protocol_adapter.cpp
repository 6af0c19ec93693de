/*
 * Turns an endpoint into an adapter through the caller's factory, after refusing the cases no
 * factory call could serve.
 */
#include "core/clients/adapters/protocol_adapter.hpp"

#include <fmt/format.h>

namespace dravolumen::core {

std::expected<std::shared_ptr<ProtocolAdapter>, CoreError> create_adapter(const AdapterFactory& factory,
                                                                           const TransportEndpoint& endpoint) {
  if (const auto* relay = std::get_if<endpoint::MeshRelay>(&endpoint)) {
    return std::unexpected(CoreError{error::Integration{fmt::format(
        "Mesh relay transport not yet implemented (peer: {}, cap: {}). Direct transport required.",
        relay->peer_id, relay->capability)}});
  }
  // Calling an empty std::function would throw std::bad_function_call, so its absence becomes an
  // ordinary error here.
  if (!factory) {
    return std::unexpected(CoreError{
        error::Integration{fmt::format("No transport adapter available for {}", endpoint_display(endpoint))}});
  }
  return factory(endpoint);
}

}  // namespace dravolumen::core
