/*
 * Turns lifecycle states and errors into the text that logs and callers show; the message of a
 * refused transition is built from the state names.
 */
#include "core/engine/lifecycle.hpp"

#include <fmt/format.h>

#include "core/base/overloaded.hpp"

namespace dravolumen::core {

std::string_view lifecycle_state_text(LifecycleState state) {
  switch (state) {
    case LifecycleState::Created: return "created";
    case LifecycleState::Starting: return "starting";
    case LifecycleState::Running: return "running";
    case LifecycleState::Stopping: return "stopping";
    case LifecycleState::Stopped: return "stopped";
    case LifecycleState::Failed: return "failed";
  }
  // Reached only by a value outside the enumerators, such as a cast 9.
  return "failed";
}

std::string LifecycleError::message() const {
  using namespace lifecycle_error;
  // Each alternative needs a matching lambda, or the visit does not compile. A start while running
  // reads "invalid state transition from running to starting".
  return std::visit(
      Overloaded{
          [](const InvalidTransition& e) {
            return fmt::format("invalid state transition from {} to {}", lifecycle_state_text(e.from),
                               lifecycle_state_text(e.to));
          },
          [](const StartupFailed& e) { return fmt::format("startup failed: {}", e.message); },
          [](const ShutdownFailed& e) { return fmt::format("shutdown failed: {}", e.message); },
          [](const OperationFailed& e) { return fmt::format("operation failed: {}", e.message); },
      },
      value);
}

}  // namespace dravolumen::core
