#pragma once

// The one way the process starts a thread beyond its I/O loops and its two worker pools. Each
// such thread has a kind, and the kind says how many of it may run and what stops it (the table
// below, which the README's thread count follows). A thread started here:
//  - carries its kind's name in the system's thread list (/proc/<pid>/task/<tid>/comm);
//  - runs its body inside a catch: an exception escaping the body is logged (ERROR "thread
//    ended by an exception", fields thread and error) and ends that thread only;
//  - is asked to stop (its std::stop_token) and joined when its OwnedThread is destroyed.
// A thread the system cannot create (std::system_error from std::jthread: no memory, the
// process's thread limit) is a value, StartFailed, never an exception: its owner logs it and goes
// on without the thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace dravolumen::core {

enum class ThreadKind : std::uint8_t {
  LogWriter,      // 1 while the server's logger is installed; stopped by the logger's shutdown
  MeshTask,       // 1 per run; its stop token, which also ends its poll's wait
  Heartbeat,      // 1 per run in TCP mode with a discovery service; VelkromeHeartbeat::stop
  Announcement,   // 1 per run; the outbound stop signal ends every wait, then it is joined
  OutboundLoop,   // 1 per process (binary RPC client connections); stopped with the process
  Resolver,       // at most kResolverThreads; a lookup has no stop, so a stop stops waiting for it
  Notification,   // a notification worker's threads (kNotificationThreads each); its destructor
};

// The name the system's thread list shows for a kind (at most 15 bytes).
std::string_view thread_kind_name(ThreadKind kind);

struct ThreadStartFailed {
  ThreadKind kind;
  std::string text;  // the system's text, e.g. "Resource temporarily unavailable"
  // "could not start the {name} thread: {text}"
  std::string message() const;
};

// How a thread is made. Tests give one that fails; everything else uses the system's.
using ThreadFactory = std::function<std::expected<std::jthread, ThreadStartFailed>(
    ThreadKind kind, std::move_only_function<void(std::stop_token)> body)>;

// The system's: a std::jthread, its creation failure as a value.
const ThreadFactory& system_thread_factory();
// A factory whose every start fails with `text` (for tests of an owner's failure path).
ThreadFactory failing_thread_factory(std::string text = "Resource temporarily unavailable");

class OwnedThread {
 public:
  OwnedThread() = default;
  // Starts `body` on a thread of `kind`, through `factory`.
  static std::expected<OwnedThread, ThreadStartFailed> start(ThreadKind kind,
                                                             std::move_only_function<void(std::stop_token)> body,
                                                             const ThreadFactory& factory = system_thread_factory());
  OwnedThread(OwnedThread&&) noexcept = default;
  OwnedThread& operator=(OwnedThread&& other) noexcept;
  ~OwnedThread();  // request_stop(), join()

  bool running() const { return thread_.joinable(); }
  // Asks the body to stop (its stop token); does not wait.
  void request_stop();
  // Waits for the body to end; idempotent; a no-op from the thread itself (it is then detached
  // from its owner, which is being destroyed by its own body).
  void join();

 private:
  explicit OwnedThread(std::jthread thread) : thread_(std::move(thread)) {}
  std::jthread thread_;
};

}  // namespace dravolumen::core
