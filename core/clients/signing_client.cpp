/*
 * Selects a signing provider and asks it to sign or verify bytes, with binary data sent as base64
 * inside JSON params. discover() passes the registry's answer to from_outcome(), which gives each
 * kind of failure its own text and otherwise returns a client holding an adapter. sign() and
 * verify() both build params, call through that adapter and return call errors unchanged; sign()
 * also checks the decoded signature before handing it out.
 */
#include "core/clients/signing_client.hpp"

#include <fmt/format.h>

#include "core/base/base64.hpp"
#include "core/base/log.hpp"
#include "core/base/log_targets.hpp"
#include "core/base/overloaded.hpp"
#include "core/clients/capability.hpp"
#include "core/clients/adapter_call.hpp"
#include "core/clients/crypto_messages.hpp"
#include "core/codec/json.hpp"

namespace dravolumen::core {

namespace {

constexpr std::size_t kSigningEd25519SignatureBytes = 64;

CoreError signing_integration(std::string text) { return CoreError{error::Integration{std::move(text)}}; }

}  // namespace

std::expected<SigningClient, CoreError> SigningClient::discover(const DiscoveryRegistry& registry,
                                                                const AdapterFactory& factory) {
  log::kSigningClient.info("🔍 Discovering signing capability provider...");
  return from_outcome(registry.discover(KnownCapability::Signing), factory);
}

std::expected<SigningClient, CoreError> SigningClient::from_outcome(const DiscoveryOutcome& outcome,
                                                                    const AdapterFactory& factory) {
  auto integration = [](std::string text) { return std::unexpected(CoreError{error::Integration{std::move(text)}}); };
  if (std::holds_alternative<discovery::Pending>(outcome)) {
    return integration("Signing provider discovery in progress");
  }
  if (std::holds_alternative<discovery::NotFound>(outcome)) {
    return integration(fmt::format(
        "No signing provider available. Ensure discovery registry has at least one service providing '{}'.",
        capability_text(KnownCapability::Signing)));
  }
  if (const auto* failed = std::get_if<discovery::Failed>(&outcome)) {
    return integration(fmt::format("Discovery failed: {}", failed->error));
  }
  // std::get throws for anything but Found, so this line relies on the three checks above; a new
  // alternative in DiscoveryOutcome would need its own branch before it.
  const auto& endpoints = std::get<discovery::Found>(outcome).endpoints;
  if (endpoints.empty()) return integration("No signing providers in available list");
  const ServiceEndpoint& first = endpoints.front();
  std::string endpoint_text = endpoint_display(first.endpoint);
  log::kSigningClient.info("✅ Discovered signing provider", {{"service", first.service_id}, {"endpoint", endpoint_text}});
  auto adapter = create_adapter(factory, first.endpoint);
  if (!adapter) return std::unexpected(std::move(adapter.error()));
  return SigningClient{first.service_id, std::move(endpoint_text), std::move(*adapter)};
}

}  // namespace dravolumen::core

namespace dravolumen::core {

std::expected<Bytes, CoreError> SigningClient::sign(const Did& signer, ByteView data) const {
  log::kSigningClient.debug("Requesting signature via crypto.sign_ed25519", {{"signer", signer.view()}, {"data_len", data.size()}});
  std::string params;
  // The writer fills `params` by reference, so the text is ready to send only after finish().
  json::ObjectWriter writer(params);
  writer.field("message", encode_base64(data)).field("key_id", signer.view());
  writer.finish();
  auto answer = call_adapter_typed(*adapter, "crypto.sign_ed25519", params, read_crypto_sign_response);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto bytes = decode_base64(answer->signature);
  if (!bytes) {
    return std::unexpected(signing_integration(fmt::format("Invalid base64 signature from provider: {}", bytes.error())));
  }
  // The decoded bytes are counted, not the base64 text: 64 bytes travel as 88 characters with
  // padding, while an answer that decodes to 63 bytes is refused with "63 bytes (expected 64)".
  if (bytes->size() != kSigningEd25519SignatureBytes) {
    return std::unexpected(signing_integration(fmt::format(
        "Invalid signature length from provider: {} bytes (expected {})", bytes->size(), kSigningEd25519SignatureBytes)));
  }
  return std::move(*bytes);
}

// The outer result tells whether the provider answered, the inner bool what it answered. Callers
// must test both, since an expected that holds false still tests true as an expected.
std::expected<bool, CoreError> SigningClient::verify(const Did& signer, ByteView data, ByteView signature) const {
  log::kSigningClient.debug("Verifying signature via crypto.verify_ed25519", {{"signer", signer.view()}, {"data_len", data.size()}});
  std::string params;
  json::ObjectWriter writer(params);
  // The signature is encoded at whatever length it has; the verdict on it is left to the provider.
  writer.field("message", encode_base64(data))
      .field("signature", encode_base64(signature))
      .field("public_key", signer.view());
  writer.finish();
  auto answer = call_adapter_typed(*adapter, "crypto.verify_ed25519", params, read_crypto_verify_response);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return answer->valid;
}

}  // namespace dravolumen::core
