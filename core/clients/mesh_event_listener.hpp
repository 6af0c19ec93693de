#pragma once

// The source of mesh trust events for the engine's background task. Events arrive by a poll
// of the signing provider ("auth.events.poll") and by pushes ("mesh.events.record"); both
// append to one buffer in arrival order, which the task empties. The buffer holds at most
// kMaxBufferedEvents: polled events beyond that are dropped and pushes refused. Thread-safe;
// only the background task polls, one poll at a time.
//
// Without a known provider endpoint a poll reports 0 at once (standalone mode).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clients/discovery_registry.hpp"
#include "core/clients/mesh_trust_event.hpp"
#include "core/clients/transport/stop_signal.hpp"
#include "core/config/env_config.hpp"
#include "core/model/core_error.hpp"

namespace dravolumen::core {

// The time limits of one poll exchange: to connect, and for the reply line after the request.
struct MeshPollLimits {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds reply{10000};
};

// From this many failed exchanges in a row on, a failure is logged as a warning.
inline constexpr std::uint32_t kMeshPollWarnAfter = 4;

// {"id":1,"jsonrpc":"2.0","method":"auth.events.poll","params":{"since_timestamp":N}}
std::string mesh_poll_request_text(std::uint64_t since_timestamp);

class MeshEventListener {
 public:
  explicit MeshEventListener(std::shared_ptr<const DiscoveryRegistry> registry, EnvLookup env = process_env,
                             MeshPollLimits limits = {});
  MeshEventListener(const MeshEventListener&) = delete;
  MeshEventListener& operator=(const MeshEventListener&) = delete;

  // One poll of the provider for the events since the cursor: the number of events it added to
  // the buffer. Without a provider endpoint: 0 at once, nothing sent or logged.
  //  - A failed exchange (connect, handshake, write, reply, each within its limit) counts one
  //    more failure in a row, is logged (DEBUG "Mesh event poll failed (non-fatal)", from the
  //    fourth in a row WARN "Mesh event poll failing repeatedly — signing provider may be
  //    unavailable"; fields error, consecutive) and gives 0.
  //  - Any reply line ends the run of failures, before it is read. A line that is not JSON
  //    gives Integration "Failed to parse poll response: {}"; one without a "result" object
  //    holding an "events" array (a JSON-RPC error among them) gives 0, silently.
  //  - Each element of "events" that does not decode is skipped with WARN "Skipping malformed
  //    mesh event from poll". One equal (kind, source gate, timestamp) to an event a poll
  //    already recorded at the cursor's timestamp is a repeat from a provider that answers "at
  //    or after since", and is skipped. Every other event is recorded, those below the cursor
  //    included, until the buffer is full (WARN "Mesh event buffer full, dropping polled
  //    events"; the rest are dropped, not counted).
  //  - With at least one event recorded the cursor moves to the largest of its value and their
  //    timestamps, logged INFO "Polled new mesh trust events" (count, max_timestamp).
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

  // The poll cursor: the largest timestamp recorded so far (0 before the first).
  std::uint64_t last_seen_timestamp() const;
  std::uint32_t consecutive_failures() const { return consecutive_failures_.load(); }

  // Ends a poll in flight at once and fails every later one before it connects: the engine's
  // background task calls it when it is stopped, so a provider that holds a poll cannot hold
  // the stop.
  void cancel() { stop_.request(); }

  const std::shared_ptr<const DiscoveryRegistry>& registry() const { return registry_; }

 private:
  // What the reply line holds for the buffer, or the parse failure.
  std::expected<std::size_t, CoreError> read_reply(std::string_view line, std::uint64_t since);

  std::shared_ptr<const DiscoveryRegistry> registry_;
  EnvLookup env_;
  MeshPollLimits limits_;
  StopSignal stop_;
  mutable std::mutex provider_mutex_;
  std::optional<ServiceEndpoint> provider_;
  std::mutex buffer_mutex_;
  std::vector<MeshTrustEvent> buffer_;
  // Written only by the polling task; read by anyone.
  mutable std::mutex cursor_mutex_;
  std::uint64_t last_seen_timestamp_ = 0;
  // The events polls recorded at exactly the cursor's timestamp: what a provider answering
  // "at or after since" sends again. Touched by the polling task only.
  std::vector<MeshTrustEvent> at_cursor_;
  std::atomic<std::uint32_t> consecutive_failures_{0};
};

}  // namespace dravolumen::core
