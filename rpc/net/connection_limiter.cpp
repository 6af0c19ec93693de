#include "rpc/net/connection_limiter.hpp"

#include <utility>

namespace dravolumen::rpc {

ConnectionLimiter::ConnectionLimiter(std::size_t capacity)
    : capacity_(capacity), used_(std::make_shared<std::atomic<std::size_t>>(0)) {}

std::optional<ConnectionSlot> ConnectionLimiter::try_acquire() {
  std::size_t used = used_->load(std::memory_order_relaxed);
  do {
    if (used >= capacity_) return std::nullopt;
  } while (!used_->compare_exchange_weak(used, used + 1, std::memory_order_acq_rel));
  return ConnectionSlot(used_);
}

std::size_t ConnectionLimiter::in_use() const { return used_->load(std::memory_order_acquire); }

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
  if (this != &other) {
    release();
    used_ = std::move(other.used_);
  }
  return *this;
}

ConnectionSlot::~ConnectionSlot() { release(); }

void ConnectionSlot::release() {
  if (used_) used_->fetch_sub(1, std::memory_order_acq_rel);
  used_.reset();
}

}  // namespace dravolumen::rpc
