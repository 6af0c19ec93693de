#pragma once

// A one-way latch that ends outbound waits at once: an exchange whose deadline carries it
// (StreamDeadline::stop) fails as soon as it is requested, whatever time it had left, and
// every later wait on it fails before it starts. The service requests it when it stops, so a
// provider that holds a call cannot hold the stop.
//
// An eventfd, so that poll(2) sees the request beside the socket it waits on. Thread-safe;
// request() may be called any number of times from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>

namespace dravolumen::core {

// What a wait the stop ended says, to the log and to a caller whose call it ended.
inline constexpr std::string_view kServiceStoppingText = "the service is stopping";

class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void request();
  bool requested() const { return requested_.load(std::memory_order_acquire); }

  // Runs `on_stop` once when the stop is requested (at once, on this thread, when it already
  // was), for a wait that no descriptor can reach (a reply a channel's loop delivers). Ends with
  // its destruction, which waits for a run under way; `on_stop` must not destroy it.
  class Callback {
   public:
    Callback(const StopSignal& signal, std::function<void()> on_stop);
    ~Callback();
    Callback(const Callback&) = delete;
    Callback& operator=(const Callback&) = delete;

   private:
    const StopSignal& signal_;
    std::uint64_t id_ = 0;  // 0: already run
  };
  // Readable once requested; -1 when the system gave no eventfd (waits then see the request
  // only when they next wake).
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::atomic<bool> requested_{false};
  // The callbacks not yet run; request() runs them under `callbacks_mutex_`, so a Callback's
  // destruction, which takes it, waits for its run.
  mutable std::mutex callbacks_mutex_;
  mutable std::uint64_t next_callback_ = 1;
  mutable std::map<std::uint64_t, std::function<void()>> callbacks_;
};

}  // namespace dravolumen::core
