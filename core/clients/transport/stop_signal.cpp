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
  if (fd_ < 0) return;
  const std::uint64_t one = 1;
  // The counter only ever rises, so the descriptor stays readable for every later wait; a
  // full counter (never reached in practice) leaves it readable too.
  (void)!::write(fd_, &one, sizeof one);
}

}  // namespace dravolumen::core
