#include "core/engine/mesh_event_task.hpp"

#include <condition_variable>
#include <mutex>

#include "core/base/log.hpp"

namespace dravolumen::core {

std::chrono::seconds mesh_poll_period_from_env(const EnvLookup& env) {
  std::uint64_t secs = duration_secs_from_env("DRAVOLUMEN_MESH_POLL_INTERVAL_SECS", kDefaultMeshPollSecs, env);
  // The reader refuses 0 itself; a timer needs a positive period whatever it returns.
  if (secs == 0) secs = kDefaultMeshPollSecs;
  return std::chrono::seconds(secs);
}

MeshEventTask::MeshEventTask(std::shared_ptr<DagEngine> engine) : engine_(std::move(engine)) {}

bool MeshEventTask::run_pass() {
  DagEngine& engine = *engine_;
  if (!engine.running()) {
    log::debug("Mesh poller exiting: tarvel no longer running");
    return false;
  }
  auto polled = engine.mesh_listener().poll();
  if (!polled) log::debug("Mesh poll error (will retry)", {{"error", polled.error().message()}});
  // Every pass drains the buffer, whether or not the poll brought anything: events pushed by
  // callers would otherwise wait for the provider (forever, without one).
  if (engine.mesh_listener().buffered_count() == 0) return true;

  if (!mesh_session_) {
    auto created = create_mesh_session();
    if (!created) {
      log::warn("Failed to create mesh-trust session (events buffered)", {{"error", created.error().message()}});
      return true;
    }
    log::info("Auto-provisioned mesh-trust session for cross-gate events", {{"id", created->to_string()}});
    mesh_session_ = *created;
  }

  std::vector<MeshTrustEvent> events = engine.mesh_listener().take_events();
  if (events.empty()) return true;
  const std::size_t count = events.size();
  // Asked for its discovery's sake only: mesh vertices have no agent and are never signed.
  (void)engine.signing_provider();
  bool replaced = false;  // at most one fresh session per pass
  for (const MeshTrustEvent& event : events) {
    auto append = [&] {
      return engine.append_vertex(
          *mesh_session_, Vertex::make(event.to_event_type(), {}, std::nullopt, std::nullopt, {}, Timestamp::now()));
    };
    auto appended = append();
    // A discarded or full session takes no more events: the task moves on to a fresh one
    // rather than dropping every later event.
    if (!appended && !replaced &&
        (appended.error().is<error::SessionNotFound>() || appended.error().is<error::SessionLimitExceeded>())) {
      replaced = true;
      auto created = create_mesh_session();
      if (created) {
        log::info("Re-provisioned mesh-trust session",
                  {{"id", created->to_string()}, {"previous", mesh_session_->to_string()},
                   {"reason", appended.error().message()}});
        mesh_session_ = *created;
        appended = append();
      } else {
        log::warn("Failed to re-create mesh-trust session", {{"error", created.error().message()}});
      }
    }
    if (!appended) {
      log::warn("Failed to append mesh trust event to DAG", {{"error", appended.error().message()}});
    }
  }
  log::info("Appended mesh trust events to DAG", {{"count", count}, {"session_id", mesh_session_->to_string()}});
  return true;
}

std::expected<SessionId, CoreError> MeshEventTask::create_mesh_session() {
  SessionConfig config = SessionConfig::make(session_type::Custom{"mesh-trust"});
  config.description = "mesh-trust-events";
  return engine_->create_session(std::move(config));
}

std::expected<OwnedThread, ThreadStartFailed> spawn_mesh_event_task(std::shared_ptr<DagEngine> engine,
                                                                    std::chrono::seconds period,
                                                                    const ThreadFactory& factory) {
  auto started = OwnedThread::start(ThreadKind::MeshTask, [engine = std::move(engine), period](std::stop_token stop) mutable {
    MeshEventListener& listener = engine->mesh_listener();
    MeshEventTask task(std::move(engine));
    // A stop also ends a poll in flight: a provider that holds it must not hold the stop.
    // Declared after the task, so it is gone before the task lets the engine go.
    std::stop_callback end_poll(stop, [&listener] { listener.cancel(); });
    std::mutex mutex;
    std::condition_variable_any wake;
    // The first tick is due at once and is skipped; tick k falls at start + k * period.
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      next += period;
      {
        std::unique_lock lock(mutex);
        wake.wait_until(lock, stop, next, [] { return false; });
      }
      if (stop.stop_requested()) return;
      if (!task.run_pass()) return;
    }
  }, factory);
  if (!started) log::error("Mesh event poller not started", {{"error", started.error().message()}});
  return started;
}

}  // namespace dravolumen::core
