/*
 * Picks a provider from a discovery outcome, creates an adapter for it and sends a session summary
 * through that adapter for permanent commit. discover() only asks the registry and hands the
 * answer to from_outcome(), which returns a client only when an adapter could be created.
 * commit_session() then works through that stored adapter and keeps nothing between calls.
 */
#include "core/clients/permanent_storage_client.hpp"

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/base/log_targets.hpp"
#include "core/clients/adapter_call.hpp"

namespace dravolumen::core {

std::expected<PermanentStorageClient, CoreError> PermanentStorageClient::discover(const DiscoveryRegistry& registry,
                                                                                  const AdapterFactory& factory) {
  log::kPermanentClient.info("🔍 Discovering permanent storage capability provider...");
  return from_outcome(registry.discover(KnownCapability::PermanentCommit), factory);
}

std::expected<PermanentStorageClient, CoreError> PermanentStorageClient::from_outcome(const DiscoveryOutcome& outcome,
                                                                                      const AdapterFactory& factory) {
  // Every outcome other than Found ends in the same text, so the reason a lookup gave no provider
  // does not reach the caller.
  const auto* listed = std::get_if<discovery::Found>(&outcome);
  if (!listed) return std::unexpected(CoreError{error::Integration{"No permanent storage provider available."}});
  if (listed->endpoints.empty()) {
    return std::unexpected(CoreError{error::Integration{"No permanent storage providers in available list"}});
  }
  // Only the first listed provider is tried: if its adapter cannot be created, the others are not
  // attempted.
  const ServiceEndpoint& first = listed->endpoints.front();
  std::string endpoint_text = endpoint_display(first.endpoint);
  log::kPermanentClient.info("✅ Discovered permanent storage provider", {{"service", first.service_id}, {"endpoint", endpoint_text}});
  auto adapter = create_adapter(factory, first.endpoint);
  if (!adapter) return std::unexpected(std::move(adapter.error()));
  return PermanentStorageClient{first.service_id, std::move(endpoint_text), std::move(*adapter)};
}

std::expected<CommitRef, CoreError> PermanentStorageClient::commit_session(const SessionSummary& summary) const {
  log::kPermanentClient.debug("Committing dehydration summary to permanent storage");
  auto response = call_adapter_typed(*adapter, "commit.session", commit_session_params(summary), read_commit_response);
  if (!response) {
    // The cause is flattened to text, so a caller sees Integration whatever kind of error the call
    // gave.
    return std::unexpected(CoreError{
        error::Integration{fmt::format("Failed to commit to permanent storage: {}", response.error().message())}});
  }
  return std::move(response->commit_ref);
}

}  // namespace dravolumen::core
