#pragma once

// The client of a "crypto:signing" provider and the outbound-connection interface it uses.
// The engine never holds a key: vertices are signed, and signatures verified, by that provider.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/bytes.hpp"
#include "core/model/core_error.hpp"
#include "core/model/ids.hpp"
#include "core/clients/adapters/protocol_adapter.hpp"
#include "core/clients/discovery_registry.hpp"

namespace dravolumen::core {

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
  // The same from an outcome already had (the registry never answers Pending or an empty
  // list; other sources of outcomes may).
  static std::expected<SigningClient, CoreError> from_outcome(const DiscoveryOutcome& outcome,
                                                              const AdapterFactory& factory);

  // The provider's Ed25519 signature by `signer` over `data` ("crypto.sign_ed25519" with
  // {"message": base64 of data, "key_id": signer}). Logs DEBUG "Requesting signature via
  // crypto.sign_ed25519" (signer, data_len). Failures are the adapter's own, or Integration
  // "Failed to deserialize response: {}" (an answer that is no {"signature": text, ...}),
  // "Invalid base64 signature from provider: {}", and "Invalid signature length from
  // provider: {n} bytes (expected 64)": an empty or cut signature is never handed out.
  std::expected<Bytes, CoreError> sign(const Did& signer, ByteView data) const;

  // Whether the provider finds `signature` valid for `signer` over `data`
  // ("crypto.verify_ed25519" with {"message", "signature" (both base64), "public_key": signer}).
  // Logs DEBUG "Verifying signature via crypto.verify_ed25519" (signer, data_len). Failures are
  // the adapter's own, or Integration "Failed to deserialize response: {}" (an answer that is no
  // {"valid": boolean, ...}). An answer of false is not a failure.
  std::expected<bool, CoreError> verify(const Did& signer, ByteView data, ByteView signature) const;
};

}  // namespace dravolumen::core
