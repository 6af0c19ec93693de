/*
 * Admission counts connections in an atomic, while the sockets a stop can reach sit in a map under
 * a mutex. Limiter and slots share ownership of both, so a slot can be released after the limiter
 * is gone. A stop copies the map and posts a shutdown to each connection's loop; releasing a slot
 * removes its entry, lowers the count and wakes the waiter at zero.
 */
#include "rpc/net/connection_limiter.hpp"

#include <sys/socket.h>

#include <utility>
#include <vector>

namespace dravolumen::rpc {

using connection_limiter_detail::Slots;
using connection_limiter_detail::Watched;

ConnectionLimiter::ConnectionLimiter(std::size_t capacity)
    : capacity_(capacity), slots_(std::make_shared<Slots>()) {}

std::optional<ConnectionSlot> ConnectionLimiter::try_acquire() {
  std::size_t used = slots_->used.load(std::memory_order_relaxed);
  // A failed exchange reloads `used`, so the limit is checked again: with capacity 2 and one slot
  // held, two racing callers end with one slot and one refusal.
  do {
    if (used >= capacity_) return std::nullopt;
  } while (!slots_->used.compare_exchange_weak(used, used + 1, std::memory_order_acq_rel));
  return ConnectionSlot(slots_);
}

std::size_t ConnectionLimiter::in_use() const { return slots_->used.load(std::memory_order_acquire); }

void ConnectionLimiter::shut_watched(int how) {
  std::vector<std::pair<std::uint64_t, Watched>> targets;
  {
    std::lock_guard lock(slots_->mutex);
    // Copied so that `post` is called without the mutex, which the posted function itself takes.
    targets.assign(slots_->watched.begin(), slots_->watched.end());
  }
  for (auto& [id, watched] : targets) {
    // On the connection's loop, where its slot is released: a slot still registered there
    // means the socket is still open.
    watched.post([weak = std::weak_ptr<Slots>(slots_), id = id, fd = watched.fd, how] {
      auto slots = weak.lock();
      if (!slots) return;
      std::lock_guard lock(slots->mutex);
      // Looked up by id because the system reuses descriptor numbers, while ids are not repeated.
      if (slots->watched.contains(id)) ::shutdown(fd, how);
    });
  }
}

void ConnectionLimiter::stop_reading() { shut_watched(SHUT_RD); }

bool ConnectionLimiter::wait_until_empty(std::chrono::steady_clock::time_point until) const {
  std::unique_lock lock(slots_->mutex);
  return slots_->emptied.wait_until(lock, until,
                                    [this] { return slots_->used.load(std::memory_order_acquire) == 0; });
}

void ConnectionLimiter::cut() { shut_watched(SHUT_RDWR); }

ConnectionSlot::ConnectionSlot(ConnectionSlot&& other) noexcept
    : slots_(std::move(other.slots_)), watch_id_(std::exchange(other.watch_id_, 0)) {}

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
  if (this != &other) {
    release();
    slots_ = std::move(other.slots_);
    watch_id_ = std::exchange(other.watch_id_, 0);
  }
  return *this;
}

ConnectionSlot::~ConnectionSlot() { release(); }

void ConnectionSlot::watch(connection_limiter_detail::PostToLoop post, int fd) {
  if (!slots_) return;
  std::lock_guard lock(slots_->mutex);
  if (watch_id_ != 0) slots_->watched.erase(watch_id_);
  watch_id_ = slots_->next_id++;
  slots_->watched.emplace(watch_id_, Watched{std::move(post), fd});
}

void ConnectionSlot::release() {
  if (!slots_) return;
  // The entry goes before the count drops, so a count of zero means nothing is still watched.
  if (watch_id_ != 0) {
    std::lock_guard lock(slots_->mutex);
    slots_->watched.erase(watch_id_);
    watch_id_ = 0;
  }
  if (slots_->used.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // Under the mutex, so that a waiter that has just seen a slot held is asleep before this.
    std::lock_guard lock(slots_->mutex);
    slots_->emptied.notify_all();
  }
  slots_.reset();
}

}  // namespace dravolumen::rpc
