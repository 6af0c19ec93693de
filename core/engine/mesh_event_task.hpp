#pragma once

// The engine's background task: once per period it asks the mesh listener to poll, takes the
// trust events the listener holds and appends each as a parentless, unsigned vertex of one
// dedicated session ("mesh-trust"), which it creates the first time it has events (and again
// when that one is discarded or full). It ends at
// the first tick that finds the engine no longer running.

#include <chrono>
#include <memory>
#include <optional>

#include "core/base/owned_thread.hpp"
#include "core/engine/dag_engine.hpp"
#include "core/config/env_config.hpp"
#include "core/model/ids.hpp"

namespace dravolumen::core {

inline constexpr std::uint64_t kDefaultMeshPollSecs = 30;

// DRAVOLUMEN_MESH_POLL_INTERVAL_SECS in whole seconds, default 30; text that is not a number,
// and 0, warn and give the default.
std::chrono::seconds mesh_poll_period_from_env(const EnvLookup& env = process_env);

class MeshEventTask {
 public:
  explicit MeshEventTask(std::shared_ptr<DagEngine> engine);

  // One pass of the loop. Returns false when the engine is no longer running (after logging
  // DEBUG "Mesh poller exiting: tarvel no longer running"): the task ends.
  bool run_pass();

  // The dedicated session once created. When an append finds it gone (SessionNotFound) or full
  // (SessionLimitExceeded), a fresh one replaces it, logged once, and takes that event and the
  // rest of the pass.
  const std::optional<SessionId>& mesh_session() const { return mesh_session_; }

 private:
  std::expected<SessionId, CoreError> create_mesh_session();

  std::shared_ptr<DagEngine> engine_;
  std::optional<SessionId> mesh_session_;
};

// Runs a MeshEventTask on its own thread. The first tick is at once and does nothing, so the
// first pass comes one period after the spawn; later ticks fall at whole periods from the
// spawn, and ticks missed while a pass ran follow at once. Destroying (or stopping) the thread
// ends the task at its next wait, and a poll in flight at once (the engine's listener is then
// cancelled for good). `period` must be positive. Fails, with nothing started and ERROR "Mesh
// event poller not started" (error) logged, when the thread cannot be made (through `factory`).
std::expected<OwnedThread, ThreadStartFailed> spawn_mesh_event_task(
    std::shared_ptr<DagEngine> engine, std::chrono::seconds period,
    const ThreadFactory& factory = system_thread_factory());

}  // namespace dravolumen::core
