#include "core/clients/mesh_event_listener.hpp"

#include "core/base/log.hpp"
#include "core/clients/mesh_trust_event_json.hpp"

namespace dravolumen::core {

MeshEventListener::MeshEventListener(std::shared_ptr<const DiscoveryRegistry> registry)
    : registry_(std::move(registry)) {}

std::expected<std::size_t, CoreError> MeshEventListener::poll() {
  std::optional<ServiceEndpoint> target = provider();
  if (!target) return 0;
  auto events = poll_provider(*target);
  if (!events) return std::unexpected(std::move(events.error()));
  const std::size_t count = events->size();
  if (count > 0) {
    std::lock_guard lock(buffer_mutex_);
    for (MeshTrustEvent& event : *events) {
      if (buffer_.size() >= kMaxBufferedEvents) {
        log::warn("Mesh event buffer full, dropping polled events", {{"capacity", kMaxBufferedEvents}});
        break;
      }
      buffer_.push_back(std::move(event));
    }
  }
  return count;
}

std::optional<std::size_t> MeshEventListener::record(MeshTrustEvent event) {
  log::debug("Recording mesh trust event",
             {{"kind", mesh_trust_event_kind_debug_text(event.kind)}, {"source", event.source_gate}});
  std::lock_guard lock(buffer_mutex_);
  if (buffer_.size() >= kMaxBufferedEvents) return std::nullopt;
  buffer_.push_back(std::move(event));
  return buffer_.size();
}

std::size_t MeshEventListener::buffered_count() {
  std::lock_guard lock(buffer_mutex_);
  return buffer_.size();
}

std::vector<MeshTrustEvent> MeshEventListener::take_events() {
  std::vector<MeshTrustEvent> taken;
  std::lock_guard lock(buffer_mutex_);
  taken.swap(buffer_);
  return taken;
}

void MeshEventListener::set_provider(TransportEndpoint endpoint, std::string service_id) {
  std::lock_guard lock(provider_mutex_);
  provider_ = ServiceEndpoint{.service_id = std::move(service_id), .endpoint = std::move(endpoint)};
}

std::optional<ServiceEndpoint> MeshEventListener::provider() const {
  std::lock_guard lock(provider_mutex_);
  return provider_;
}

std::expected<std::vector<MeshTrustEvent>, CoreError> MeshEventListener::poll_provider(const ServiceEndpoint&) {
  return std::vector<MeshTrustEvent>{};
}

}  // namespace dravolumen::core
