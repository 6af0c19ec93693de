#pragma once

// How the serving phase of the server ends: a one-shot latch that the signal listeners and the
// servers' tasks trigger, and the SIGTERM/SIGINT listeners themselves.
//
// The listeners are registered before the first socket is bound, so a signal that arrives
// during start-up is kept in the latch and acted on once the server is ready.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

namespace boost::asio {
class io_context;
}

namespace dravolumen::service {

enum class StopCause : std::uint8_t {
  Signal,       // SIGTERM, SIGINT or SIGHUP, or no handler of the first two could be installed
  ServerEnded,  // a TCP server ended by itself
};

// Thread-safe; the first trigger wins, later ones are ignored.
class StopLatch {
 public:
  void trigger(StopCause cause);
  // Blocks until triggered.
  StopCause wait();
  std::optional<StopCause> cause() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<StopCause> cause_;
};

// Tests replace the registration to see the fall-backs: it is asked before a signal is
// registered and a returned error stands for a failed registration.
using SignalRegistrationHook = std::function<std::error_code(int signal_number)>;

// Listens for SIGTERM, SIGINT and SIGHUP on `io` and triggers `latch` with Signal on the first one
// delivered (or when a listener reports it can deliver no more). A listener that cannot be
// registered logs its WARN ("Failed to register SIGTERM handler, falling back to ctrl_c", the
// same for SIGINT) and the wait is on the other one; when neither registers it logs DEBUG
// "ctrl_c signal handler unavailable" (field error) and triggers the latch at once. SIGHUP only
// adds to them: when it cannot be registered it logs WARN "Failed to register SIGHUP handler".
// Destroying it releases the listeners.
class ShutdownSignal {
 public:
  ShutdownSignal(boost::asio::io_context& io, std::shared_ptr<StopLatch> latch, SignalRegistrationHook hook = {});
  ~ShutdownSignal();
  ShutdownSignal(const ShutdownSignal&) = delete;
  ShutdownSignal& operator=(const ShutdownSignal&) = delete;

  // How many of the SIGTERM and SIGINT listeners are registered.
  int listening() const { return listening_; }

 private:
  struct Listeners;
  std::unique_ptr<Listeners> listeners_;
  int listening_ = 0;
};

}  // namespace dravolumen::service
