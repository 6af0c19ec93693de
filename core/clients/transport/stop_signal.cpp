#include "core/clients/transport/stop_signal.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace dravolumen::core {

StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopSignal::~StopSignal() {
  if (fd_ >= 0) ::close(fd_);
}

void StopSignal::request() {
  requested_.store(true, std::memory_order_release);
  {
    std::lock_guard lock(callbacks_mutex_);
    for (auto& [id, on_stop] : callbacks_) on_stop();
    callbacks_.clear();
  }
  if (fd_ < 0) return;
  const std::uint64_t one = 1;
  // The counter only ever rises, so the descriptor stays readable for every later wait; a
  // full counter (never reached in practice) leaves it readable too.
  (void)!::write(fd_, &one, sizeof one);
}

}  // namespace dravolumen::core

namespace dravolumen::core {

StopSignal::Callback::Callback(const StopSignal& signal, std::function<void()> on_stop) : signal_(signal) {
  {
    std::lock_guard lock(signal.callbacks_mutex_);
    if (!signal.requested()) {
      id_ = signal.next_callback_++;
      signal.callbacks_.emplace(id_, std::move(on_stop));
      return;
    }
  }
  on_stop();
}

StopSignal::Callback::~Callback() {
  if (id_ == 0) return;
  std::lock_guard lock(signal_.callbacks_mutex_);
  signal_.callbacks_.erase(id_);
}

}  // namespace dravolumen::core
