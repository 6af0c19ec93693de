#pragma once

// A weighted counting semaphore whose waits hold no thread: a coroutine that asks for more units
// than are free is suspended until earlier holders give enough back, then resumed on its own
// executor. First come first served: a newcomer that would fit still queues behind an earlier
// waiter, so a large request is never overtaken for ever by small ones. A request larger than
// the whole capacity goes alone, once nothing else is held, so every request can be served in
// the end. A wait ends at its deadline (or the semaphore's stop) in a refusal, never in silence.
//
// The places of the provider pool's shares (provider_share.hpp, one unit per call) and the
// bytes of the answers in flight (answer_budget.hpp) are both counted here.
//
// Thread-safe. Its state is shared with its leases and its waiters, so a lease may outlive the
// semaphore and a waiting frame destroyed with its loop (at the process's stop) leaves the
// queue and gives back what it was granted but never took.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace dravolumen::rpc {

class SuspendedSemaphore {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SuspendedSemaphore(std::uint64_t capacity);
  // Stops it (see stop()).
  ~SuspendedSemaphore();
  SuspendedSemaphore(const SuspendedSemaphore&) = delete;
  SuspendedSemaphore& operator=(const SuspendedSemaphore&) = delete;

  struct State;

  // Units held; given back when destroyed or reset. Move-only. An empty lease holds none.
  class Lease {
   public:
    Lease() = default;
    Lease(std::shared_ptr<State> state, std::uint64_t units) : state_(std::move(state)), units_(units) {}
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { reset(); }
    void reset();
    std::uint64_t units() const { return state_ ? units_ : 0; }

   private:
    std::shared_ptr<State> state_;
    std::uint64_t units_ = 0;
  };

  // `units`: at once when they fit and nobody waits, else once enough are given back; none
  // when `deadline` passes first, the wait is cancelled, or the semaphore is stopped.
  boost::asio::awaitable<std::optional<Lease>> acquire(std::uint64_t units, Clock::time_point deadline);
  // `units` only when they fit now and nobody waits; never suspends.
  std::optional<Lease> try_acquire(std::uint64_t units);

  // Refuses every waiter now (each resumes on its own executor with none) and every later
  // request. Idempotent.
  void stop();

  std::uint64_t capacity() const;
  std::uint64_t held() const;
  // Units free now (none while more than the capacity is held by a request that went alone).
  std::uint64_t available() const;
  // The most ever held at once.
  std::uint64_t peak() const;
  std::size_t waiting() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace dravolumen::rpc
