/*
 * Gathers trust events from polls and pushes in one bounded buffer and keeps the cursor that tells
 * the next poll where to start. `poll` sends the cursor to the provider and hands the reply line
 * to `read_reply`, which filters repeats, appends what fits and only then moves the cursor.
 * Provider, buffer and cursor have a mutex each; no two are held together, and none during the
 * network exchange. `at_cursor_` has no lock, so polls must not overlap.
 */
#include "core/clients/mesh_event_listener.hpp"

#include <algorithm>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/base/log_targets.hpp"
#include "core/clients/mesh_trust_event_json.hpp"
#include "core/clients/transport/connect.hpp"
#include "core/codec/json.hpp"

namespace dravolumen::core {
namespace {

namespace bj = boost::json;

// The "events" array of a poll reply, or none when the reply carries no such array.
const bj::array* mesh_reply_events(const bj::value& reply) {
  // Each step passes a null on, so a reply of the wrong shape at any level ends as null rather
  // than as an exception.
  const bj::object* object = reply.if_object();
  const bj::value* result = object != nullptr ? object->if_contains("result") : nullptr;
  const bj::object* result_object = result != nullptr ? result->if_object() : nullptr;
  const bj::value* events = result_object != nullptr ? result_object->if_contains("events") : nullptr;
  return events != nullptr ? events->if_array() : nullptr;
}

void log_recording(const MeshTrustEvent& event) {
  log::kMeshClient.debug("Recording mesh trust event",
             {{"kind", mesh_trust_event_kind_debug_text(event.kind)}, {"source", event.source_gate}});
}

}  // namespace

std::string mesh_poll_request_text(std::uint64_t since_timestamp) {
  // Doubled braces are fmt's escape for a literal brace; the single pair after "since_timestamp"
  // takes the number, so 0 ends the text with {"since_timestamp":0}}.
  return fmt::format(R"({{"id":1,"jsonrpc":"2.0","method":"auth.events.poll","params":{{"since_timestamp":{}}}}})",
                     since_timestamp);
}

MeshEventListener::MeshEventListener(std::shared_ptr<const DiscoveryRegistry> registry, EnvLookup env,
                                     MeshPollLimits limits)
    : registry_(std::move(registry)), env_(env ? std::move(env) : EnvLookup(process_env)), limits_(limits) {}

std::expected<std::size_t, CoreError> MeshEventListener::poll() {
  // A copy: a provider set during the exchange counts from the next poll on.
  std::optional<ServiceEndpoint> target = provider();
  if (!target) return 0;
  const std::uint64_t since = last_seen_timestamp();
  auto reply = connect_with_zelq_line(target->endpoint, mesh_poll_request_text(since), limits_.connect, limits_.reply,
                                      env_, &stop_);
  if (!reply) {
    // fetch_add returns the count before the addition. The fourth failure in a row gets 3 + 1 = 4,
    // which is no longer below kMeshPollWarnAfter and so is a warning.
    const std::uint32_t failures = consecutive_failures_.fetch_add(1) + 1;
    const std::string error = reply.error().message();
    if (failures < kMeshPollWarnAfter) {
      log::kMeshClient.debug("Mesh event poll failed (non-fatal)", {{"error", error}, {"consecutive", failures}});
    } else {
      log::kMeshClient.warn("Mesh event poll failing repeatedly — signing provider may be unavailable",
                {{"error", error}, {"consecutive", failures}});
    }
    return 0;
  }
  // Any line at all means the provider is there, whatever the line then holds.
  consecutive_failures_.store(0);
  return read_reply(*reply, since);
}

std::expected<std::size_t, CoreError> MeshEventListener::read_reply(std::string_view line, std::uint64_t since) {
  auto parsed = json::parse(line);
  if (!parsed) {
    return std::unexpected(
        CoreError{error::Integration{fmt::format("Failed to parse poll response: {}", parsed.error().text())}});
  }
  const bj::array* elements = mesh_reply_events(*parsed);
  if (elements == nullptr) return 0;

  std::vector<MeshTrustEvent> fresh;
  fresh.reserve(elements->size());
  for (const bj::value& element : *elements) {
    auto event = mesh_trust_event_from_json_value(element);
    if (!event) {
      log::kMeshClient.warn("Skipping malformed mesh event from poll", {{"error", event.error().message}});
      continue;
    }
    // Looks only at what earlier polls recorded; two equal events within one reply are both kept.
    if (std::find(at_cursor_.begin(), at_cursor_.end(), *event) != at_cursor_.end()) continue;
    fresh.push_back(std::move(*event));
  }
  if (fresh.empty()) return 0;

  std::size_t taken = 0;
  {
    // Room is measured and used under one lock, so a push cannot slip in between and overfill the
    // buffer.
    std::lock_guard lock(buffer_mutex_);
    // The inner min keeps the unsigned subtraction from wrapping. With 9998 events buffered and 5
    // fresh ones there is room for 2: `taken` is 2 and 3 are dropped.
    taken = std::min(fresh.size(), kMaxBufferedEvents - std::min(buffer_.size(), kMaxBufferedEvents));
    buffer_.insert(buffer_.end(), fresh.begin(), fresh.begin() + static_cast<std::ptrdiff_t>(taken));
  }
  if (taken < fresh.size()) {
    log::kMeshClient.warn("Mesh event buffer full, dropping polled events",
              {{"capacity", kMaxBufferedEvents}, {"dropped", fresh.size() - taken}});
    // From here on `fresh` holds just the recorded events, so a dropped one cannot push the cursor
    // up to its own timestamp.
    fresh.resize(taken);
  }
  if (taken == 0) return 0;

  // Starting from `since` keeps the cursor from moving back when the recorded events are all
  // older.
  std::uint64_t max = since;
  for (const MeshTrustEvent& event : fresh) {
    log_recording(event);
    max = std::max(max, event.timestamp);
  }
  // The repeats a later poll may bring are the events at the new cursor: those of this poll,
  // beside the earlier ones when the cursor stayed where it was.
  if (max > since) at_cursor_.clear();
  // With `since` 100 and events at 105, 107 and 107, the list was cleared above and now holds the
  // two at 107.
  for (const MeshTrustEvent& event : fresh) {
    if (event.timestamp == max) at_cursor_.push_back(event);
  }
  // A provider that keeps adding events at one timestamp must not grow this list without end.
  if (at_cursor_.size() > kMaxBufferedEvents) {
    // Removes from the front, so the latest additions stay.
    at_cursor_.erase(at_cursor_.begin(), at_cursor_.end() - static_cast<std::ptrdiff_t>(kMaxBufferedEvents));
  }
  {
    std::lock_guard lock(cursor_mutex_);
    last_seen_timestamp_ = max;
  }
  log::kMeshClient.info("Polled new mesh trust events", {{"count", taken}, {"max_timestamp", max}});
  return taken;
}

// Logs before it checks for room, so a refused event leaves the same debug line as a stored one.
std::optional<std::size_t> MeshEventListener::record(MeshTrustEvent event) {
  log_recording(event);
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
  // Swapping with an empty vector hands over the events without copying them, which keeps the lock
  // short.
  taken.swap(buffer_);
  return taken;
}

void MeshEventListener::set_provider(TransportEndpoint endpoint, std::string service_id) {
  std::lock_guard lock(provider_mutex_);
  // Id and endpoint change under one lock, so a reader cannot see the id of one provider with the
  // endpoint of another.
  provider_ = ServiceEndpoint{.service_id = std::move(service_id), .endpoint = std::move(endpoint)};
}

std::optional<ServiceEndpoint> MeshEventListener::provider() const {
  std::lock_guard lock(provider_mutex_);
  return provider_;
}

std::uint64_t MeshEventListener::last_seen_timestamp() const {
  std::lock_guard lock(cursor_mutex_);
  return last_seen_timestamp_;
}

}  // namespace dravolumen::core
