#pragma once

// The engine's lifecycle: its states (one byte; the engine enters only Created, Starting and
// Running) and the error of a start.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace dravolumen::core {

enum class LifecycleState : std::uint8_t {
  Created = 0,
  Starting = 1,
  Running = 2,
  Stopping = 3,
  Stopped = 4,
  Failed = 5,
};

// "created", "starting", "running", "stopping", "stopped", "failed".
std::string_view lifecycle_state_text(LifecycleState state);

namespace lifecycle_error {
struct InvalidTransition {
  LifecycleState from;
  LifecycleState to;
  friend bool operator==(const InvalidTransition&, const InvalidTransition&) = default;
};
struct StartupFailed { std::string message; friend bool operator==(const StartupFailed&, const StartupFailed&) = default; };
struct ShutdownFailed { std::string message; friend bool operator==(const ShutdownFailed&, const ShutdownFailed&) = default; };
struct OperationFailed { std::string message; friend bool operator==(const OperationFailed&, const OperationFailed&) = default; };
}  // namespace lifecycle_error

struct LifecycleError {
  using Variant = std::variant<lifecycle_error::InvalidTransition, lifecycle_error::StartupFailed,
                               lifecycle_error::ShutdownFailed, lifecycle_error::OperationFailed>;
  Variant value;

  template <class E>
    requires std::is_constructible_v<Variant, E&&>
  LifecycleError(E&& e) : value(std::forward<E>(e)) {}

  // "invalid state transition from {} to {}", "startup failed: {}", "shutdown failed: {}",
  // "operation failed: {}".
  std::string message() const;

  friend bool operator==(const LifecycleError&, const LifecycleError&) = default;
};

}  // namespace dravolumen::core
