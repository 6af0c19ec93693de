#include "core/clients/signing_client.hpp"

#include <fmt/format.h>

#include "core/base/base64.hpp"
#include "core/base/log.hpp"
#include "core/base/overloaded.hpp"
#include "core/clients/capability.hpp"
#include "core/codec/json.hpp"
#include "core/codec/json_read_error.hpp"

namespace dravolumen::core {

namespace {

constexpr std::size_t kSigningEd25519SignatureBytes = 64;

CoreError signing_integration(std::string text) { return CoreError{error::Integration{std::move(text)}}; }

// The result object of a provider answer: `required` must be present with a value `accept`
// takes; the optional texts may be absent or null. Unknown members are ignored.
std::expected<boost::json::object, std::string> signing_result_object(std::string_view result_json,
                                                                      std::string_view record) {
  auto value = json::parse(result_json);
  if (!value) return std::unexpected(value.error().text());
  if (!value->is_object()) return std::unexpected(invalid_type(describe_json_value(*value), record).message);
  return std::move(value->as_object());
}

// An optional text member: absent or null reads as none; any other kind is a type error.
std::optional<std::string> signing_optional_text_error(const boost::json::object& object, std::string_view name) {
  const boost::json::value* member = object.if_contains(name);
  if (!member || member->is_null() || member->is_string()) return std::nullopt;
  return invalid_type(describe_json_value(*member), "a string").message;
}

CoreError signing_unreadable(std::string message) {
  return signing_integration(fmt::format("Failed to deserialize response: {}", message));
}

}  // namespace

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
  const auto& endpoints = std::get<discovery::Found>(outcome).endpoints;
  if (endpoints.empty()) return integration("No signing providers in available list");
  const ServiceEndpoint& first = endpoints.front();
  std::string endpoint_text = endpoint_display(first.endpoint);
  log::info("✅ Discovered signing provider", {{"service", first.service_id}, {"endpoint", endpoint_text}});
  auto adapter = create_adapter(factory, first.endpoint);
  if (!adapter) return std::unexpected(std::move(adapter.error()));
  return SigningClient{first.service_id, std::move(endpoint_text), std::move(*adapter)};
}

}  // namespace dravolumen::core

namespace dravolumen::core {

std::expected<Bytes, CoreError> SigningClient::sign(const Did& signer, ByteView data) const {
  log::debug("Requesting signature via crypto.sign_ed25519", {{"signer", signer.view()}, {"data_len", data.size()}});
  std::string params;
  json::ObjectWriter writer(params);
  writer.field("message", encode_base64(data)).field("key_id", signer.view());
  writer.finish();
  auto answer = adapter->call("crypto.sign_ed25519", params);
  if (!answer) return std::unexpected(std::move(answer.error()));

  auto object = signing_result_object(*answer, "struct CryptoSignResponse");
  if (!object) return std::unexpected(signing_unreadable(std::move(object.error())));
  const boost::json::value* signature = object->if_contains("signature");
  if (!signature) return std::unexpected(signing_unreadable(missing_field("signature").message));
  if (!signature->is_string()) {
    return std::unexpected(signing_unreadable(invalid_type(describe_json_value(*signature), "a string").message));
  }
  for (std::string_view name : {"key_id", "algorithm"}) {
    if (auto wrong = signing_optional_text_error(*object, name)) return std::unexpected(signing_unreadable(*wrong));
  }
  const boost::json::string& text = signature->get_string();
  auto bytes = decode_base64(std::string_view(text.data(), text.size()));
  if (!bytes) {
    return std::unexpected(signing_integration(fmt::format("Invalid base64 signature from provider: {}", bytes.error())));
  }
  if (bytes->size() != kSigningEd25519SignatureBytes) {
    return std::unexpected(signing_integration(fmt::format(
        "Invalid signature length from provider: {} bytes (expected {})", bytes->size(), kSigningEd25519SignatureBytes)));
  }
  return std::move(*bytes);
}

std::expected<bool, CoreError> SigningClient::verify(const Did& signer, ByteView data, ByteView signature) const {
  log::debug("Verifying signature via crypto.verify_ed25519", {{"signer", signer.view()}, {"data_len", data.size()}});
  std::string params;
  json::ObjectWriter writer(params);
  writer.field("message", encode_base64(data))
      .field("signature", encode_base64(signature))
      .field("public_key", signer.view());
  writer.finish();
  auto answer = adapter->call("crypto.verify_ed25519", params);
  if (!answer) return std::unexpected(std::move(answer.error()));

  auto object = signing_result_object(*answer, "struct CryptoVerifyResponse");
  if (!object) return std::unexpected(signing_unreadable(std::move(object.error())));
  const boost::json::value* valid = object->if_contains("valid");
  if (!valid) return std::unexpected(signing_unreadable(missing_field("valid").message));
  if (!valid->is_bool()) {
    return std::unexpected(signing_unreadable(invalid_type(describe_json_value(*valid), "a boolean").message));
  }
  if (auto wrong = signing_optional_text_error(*object, "algorithm")) return std::unexpected(signing_unreadable(*wrong));
  return valid->get_bool();
}

}  // namespace dravolumen::core
