#pragma once

// The source of mesh trust events for the engine's background task. Events arrive by a poll
// of the signing provider and by pushes ("mesh.events.record"); both append to one buffer in
// arrival order, which the task empties. The buffer holds at most kMaxBufferedEvents; polled
// events beyond that are dropped and pushes refused. Thread-safe.
//
// Without a known provider endpoint a poll reports 0 at once (standalone mode). The poll
// exchange itself is the transport's: a listener that can reach the provider overrides
// `poll_provider`.

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/model/core_error.hpp"
#include "core/clients/discovery_registry.hpp"
#include "core/clients/mesh_trust_event.hpp"

namespace dravolumen::core {

class MeshEventListener {
 public:
  explicit MeshEventListener(std::shared_ptr<const DiscoveryRegistry> registry);
  virtual ~MeshEventListener() = default;
  MeshEventListener(const MeshEventListener&) = delete;
  MeshEventListener& operator=(const MeshEventListener&) = delete;

  // One poll: the number of new events appended to the buffer, or an error for a reply that
  // cannot be used. 0 at once without a provider endpoint.
  std::expected<std::size_t, CoreError> poll();

  // The push path: logs DEBUG "Recording mesh trust event" (kind, source) and appends one
  // event. Returns the number of buffered events after it, or nothing when the buffer already
  // holds kMaxBufferedEvents (the event is then dropped: a caller that is never drained must
  // not grow the process without bound).
  std::optional<std::size_t> record(MeshTrustEvent event);

  static constexpr std::size_t kMaxBufferedEvents = 10000;

  std::size_t buffered_count();

  // Every buffered event in arrival order, leaving the buffer empty.
  std::vector<MeshTrustEvent> take_events();

  // Set by engine start when the registry names a signing provider.
  void set_provider(TransportEndpoint endpoint, std::string service_id);
  std::optional<ServiceEndpoint> provider() const;

  const std::shared_ptr<const DiscoveryRegistry>& registry() const { return registry_; }

 protected:
  // The events the provider has for us since the last poll. The base has no transport and
  // reports none.
  virtual std::expected<std::vector<MeshTrustEvent>, CoreError> poll_provider(const ServiceEndpoint& provider);

 private:
  std::shared_ptr<const DiscoveryRegistry> registry_;
  mutable std::mutex provider_mutex_;
  std::optional<ServiceEndpoint> provider_;
  std::mutex buffer_mutex_;
  std::vector<MeshTrustEvent> buffer_;
};

}  // namespace dravolumen::core
