#pragma once

// The client of a "storage:permanent:commit" provider: made for one commit of one dehydration
// and dropped after it; the engine keeps none.

#include <expected>
#include <memory>
#include <string>

#include "core/clients/discovery_registry.hpp"
#include "core/clients/signing_client.hpp"
#include "core/model/core_error.hpp"
#include "core/records/commit_ref.hpp"
#include "core/records/session_summary.hpp"

namespace dravolumen::core {

struct PermanentStorageClient {
  std::string service_id;
  std::string endpoint;  // the endpoint's display text
  std::shared_ptr<ProtocolAdapter> adapter;

  // Resolves the capability and connects to the first provider listed. Logs INFO "🔍
  // Discovering permanent storage capability provider..." first and, when a provider is
  // listed, INFO "✅ Discovered permanent storage provider" (service, endpoint). Failures are
  // Integration: "No permanent storage provider available." for any registry failure, "No
  // permanent storage providers in available list" for an empty list; an adapter failure
  // (a mesh relay endpoint, no transport) passes through unchanged.
  static std::expected<PermanentStorageClient, CoreError> discover(const DiscoveryRegistry& registry,
                                                                   const AdapterFactory& factory);
  // The same from an outcome already had.
  static std::expected<PermanentStorageClient, CoreError> from_outcome(const DiscoveryOutcome& outcome,
                                                                       const AdapterFactory& factory);

  // "commit.session" with {"summary": the summary in declaration order}; the result's
  // commit_ref. Any failure is Integration "Failed to commit to permanent storage: {cause's
  // display text}".
  std::expected<CommitRef, CoreError> commit_session(const SessionSummary& summary) const;
};

}  // namespace dravolumen::core
