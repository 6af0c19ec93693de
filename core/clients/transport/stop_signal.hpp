#pragma once

// A one-way latch that ends outbound waits at once: an exchange whose deadline carries it
// (StreamDeadline::stop) fails as soon as it is requested, whatever time it had left, and
// every later wait on it fails before it starts. The service requests it when it stops, so a
// provider that holds a call cannot hold the stop.
//
// An eventfd, so that poll(2) sees the request beside the socket it waits on. Thread-safe;
// request() may be called any number of times from any thread.

#include <atomic>

namespace dravolumen::core {

class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void request();
  bool requested() const { return requested_.load(std::memory_order_acquire); }
  // Readable once requested; -1 when the system gave no eventfd (waits then see the request
  // only when they next wake).
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::atomic<bool> requested_{false};
};

}  // namespace dravolumen::core
