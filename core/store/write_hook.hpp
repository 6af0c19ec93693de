#pragma once

// The fault seam of the vertex stores, for tests of the callers' failure and race paths: a
// function every put and delete asks before it commits, with the ids it is about to store
// (none for a delete). It may block (to hold a write open) or answer an error, which the store
// returns without storing anything. Unset, a write pays one relaxed load.

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <span>

#include "core/model/core_error.hpp"
#include "core/model/ids.hpp"

namespace dravolumen::core {

// The tests' access to what a component's production interface does not offer (the engine's
// lifecycle state, forced): such a component befriends FaultSeam, which only the tests define
// (tests/unit/core/fault_seam.hpp).
struct FaultSeam;

class WriteHook {
 public:
  using Function = std::function<std::optional<CoreError>(std::span<const VertexId> ids)>;

  void set(Function function) {
    std::lock_guard lock(mutex_);
    function_ = std::move(function);
    set_.store(static_cast<bool>(function_), std::memory_order_release);
  }

  // Every write fails with `failure` while it is set.
  void fail_always(std::optional<CoreError> failure) {
    if (!failure) return set(nullptr);
    set([failure = std::move(*failure)](std::span<const VertexId>) { return std::optional<CoreError>(failure); });
  }

  bool armed() const { return set_.load(std::memory_order_acquire); }

  // The hook's answer for a write of `ids`; none when no hook is set.
  std::optional<CoreError> ask(std::span<const VertexId> ids) const {
    if (!armed()) return std::nullopt;
    Function function;
    {
      std::lock_guard lock(mutex_);
      function = function_;
    }
    // Called without the lock: a hook that blocks must not hold up another write's question.
    return function ? function(ids) : std::nullopt;
  }

 private:
  mutable std::mutex mutex_;
  Function function_;
  std::atomic<bool> set_{false};
};

}  // namespace dravolumen::core
