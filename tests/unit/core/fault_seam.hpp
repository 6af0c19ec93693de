#pragma once

// The tests' side of the failure-injection seam (core/store/write_hook.hpp): what the tests
// may do to a component that its production interface does not offer.

#include <atomic>

#include "core/engine/dag_engine.hpp"

namespace dravolumen::core {

struct FaultSeam {
  // Moves the engine's lifecycle state without any other effect, to see the guards and the
  // background task react.
  static void set_state(DagEngine& engine, LifecycleState state) {
    engine.state_.store(state, std::memory_order_release);
  }
};

}  // namespace dravolumen::core
