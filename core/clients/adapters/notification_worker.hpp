#pragma once

// Where the adapters' notifications are delivered: a caller's notify returns before any I/O
// and the exchange runs here, on a few threads of the worker's own, so a silent provider costs
// the caller nothing. Bounded: a notification that finds the queue full is dropped and its
// drop handler runs on the caller's thread instead.
//
// Owned by the adapter factory and shared by the adapters it makes. Destroying it drops the
// notifications still waiting and waits for the running ones, which their adapters bound.
// A thread the system cannot start is logged (ERROR "notification thread not started") and
// the worker goes on with those it has; with none, every notification is dropped as with a
// full queue ("no notification thread"). A delivery that throws is logged and ends only itself.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/log.hpp"
#include "core/base/owned_thread.hpp"
#include "core/model/core_error.hpp"

namespace dravolumen::core {

class NotificationWorker {
 public:
  struct Limits {
    std::size_t threads = 2;
    std::size_t max_waiting = 64;
    ThreadFactory start_thread = system_thread_factory();
  };

  NotificationWorker() : NotificationWorker(Limits{}) {}
  explicit NotificationWorker(Limits limits);
  ~NotificationWorker();
  NotificationWorker(const NotificationWorker&) = delete;
  NotificationWorker& operator=(const NotificationWorker&) = delete;

  // Queues `deliver`; false (nothing queued) when `max_waiting` are already waiting.
  bool post(std::function<void()> deliver);

  // Queues the delivery of a notification of `method`. When it fails, or finds the queue full
  // ("notification queue full"), `failure_line` is logged at `level` with the fields method and
  // error (the failure's display text).
  void post_logged(std::string method, std::function<std::expected<void, CoreError>()> deliver, log::Level level,
                   std::string_view failure_line);

 private:
  void run();

  const Limits limits_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> waiting_;
  bool stopping_ = false;
  std::vector<OwnedThread> threads_;  // last: joined before the rest goes
};

}  // namespace dravolumen::core
