#include "rpc/net/suspended_semaphore.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace dravolumen::rpc {

namespace asio = boost::asio;

// One request waiting for units. `granted` is read and written under the state's mutex only;
// the timer belongs to the waiting call's executor and is touched only there: its wait ends at
// the deadline, or earlier when a grant or the stop cancels it.
struct SuspendedWaiter {
  SuspendedWaiter(const asio::any_io_executor& executor, std::uint64_t units) : timer(executor), units(units) {}
  asio::steady_timer timer;
  std::uint64_t units;
  bool granted = false;
};

struct SuspendedSemaphore::State {
  explicit State(std::uint64_t units) : capacity(units) {}

  const std::uint64_t capacity;
  mutable std::mutex mutex;
  std::uint64_t held = 0;
  std::uint64_t peak = 0;
  bool stopped = false;
  std::deque<std::shared_ptr<SuspendedWaiter>> waiters;

  bool fits_locked(std::uint64_t units) const {
    return held == 0 || (held <= capacity && units <= capacity - held);
  }
  void take_locked(std::uint64_t units) {
    held += units;
    peak = std::max(peak, held);
  }
  // Hands units to the waiters at the front that now fit, in order; the caller then wakes them.
  std::deque<std::shared_ptr<SuspendedWaiter>> grant_locked() {
    std::deque<std::shared_ptr<SuspendedWaiter>> granted;
    while (!waiters.empty() && fits_locked(waiters.front()->units)) {
      std::shared_ptr<SuspendedWaiter> next = std::move(waiters.front());
      waiters.pop_front();
      take_locked(next->units);
      next->granted = true;
      granted.push_back(std::move(next));
    }
    return granted;
  }
  // Ends each waiter's wait on its own executor, where its timer lives.
  static void wake(std::deque<std::shared_ptr<SuspendedWaiter>>& woken) {
    for (auto& waiter : woken) {
      auto executor = waiter->timer.get_executor();
      asio::post(executor, [waiter = std::move(waiter)] { waiter->timer.cancel(); });
    }
  }

  void release(std::uint64_t units) {
    std::deque<std::shared_ptr<SuspendedWaiter>> granted;
    {
      std::lock_guard lock(mutex);
      held -= std::min(units, held);
      granted = grant_locked();
    }
    wake(granted);
  }

  // A waiting frame destroyed before it resumed (its loop torn down).
  void abandon(const SuspendedWaiter& waiter) {
    std::lock_guard lock(mutex);
    if (waiter.granted) {
      held -= std::min(waiter.units, held);
    } else {
      std::erase_if(waiters, [&waiter](const auto& queued) { return queued.get() == &waiter; });
    }
    // Those behind it are not woken from here, where loops may be going away: a grant made now
    // reaches each at its own deadline.
    for (auto& next : grant_locked()) (void)next;
  }
};

SuspendedSemaphore::SuspendedSemaphore(std::uint64_t capacity) : state_(std::make_shared<State>(capacity)) {}

SuspendedSemaphore::~SuspendedSemaphore() { stop(); }

SuspendedSemaphore::Lease& SuspendedSemaphore::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    units_ = other.units_;
  }
  return *this;
}

void SuspendedSemaphore::Lease::reset() {
  if (auto state = std::move(state_)) state->release(units_);
}

// GCC names the frame of a coroutine that holds a local class a type "without linkage" once a
// unity batch includes this source; the frame never crosses a translation unit.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif
asio::awaitable<std::optional<SuspendedSemaphore::Lease>> SuspendedSemaphore::acquire(std::uint64_t units,
                                                                                    Clock::time_point deadline) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::shared_ptr<State> state = state_;  // the frame's own hold: the semaphore may go meanwhile
  std::shared_ptr<SuspendedWaiter> waiter;
  {
    std::lock_guard lock(state->mutex);
    if (state->stopped) co_return std::nullopt;
    if (state->waiters.empty() && state->fits_locked(units)) {
      state->take_locked(units);
    } else {
      waiter = std::make_shared<SuspendedWaiter>(executor, units);
      waiter->timer.expires_at(deadline);
      state->waiters.push_back(waiter);
    }
  }
  if (!waiter) co_return Lease{std::move(state), units};
  struct Abandon {
    State* state;
    std::shared_ptr<SuspendedWaiter> waiter;
    ~Abandon() {
      if (waiter) state->abandon(*waiter);
    }
  } abandon{state.get(), waiter};
  co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  abandon.waiter = nullptr;
  std::deque<std::shared_ptr<SuspendedWaiter>> granted;
  {
    std::lock_guard lock(state->mutex);
    if (waiter->granted) co_return Lease{std::move(state), units};
    std::erase(state->waiters, waiter);  // past its deadline or cancelled; the stop took it out
    // The one that gave up may have kept those behind it waiting.
    granted = state->grant_locked();
  }
  State::wake(granted);
  co_return std::nullopt;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

std::optional<SuspendedSemaphore::Lease> SuspendedSemaphore::try_acquire(std::uint64_t units) {
  std::lock_guard lock(state_->mutex);
  if (state_->stopped || !state_->waiters.empty() || !state_->fits_locked(units)) return std::nullopt;
  state_->take_locked(units);
  return std::optional<Lease>(std::in_place, state_, units);
}

void SuspendedSemaphore::stop() {
  std::deque<std::shared_ptr<SuspendedWaiter>> refused;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
    refused.swap(state_->waiters);
  }
  State::wake(refused);
}

std::uint64_t SuspendedSemaphore::capacity() const { return state_->capacity; }

std::uint64_t SuspendedSemaphore::held() const {
  std::lock_guard lock(state_->mutex);
  return state_->held;
}

std::uint64_t SuspendedSemaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->held < state_->capacity ? state_->capacity - state_->held : 0;
}

std::uint64_t SuspendedSemaphore::peak() const {
  std::lock_guard lock(state_->mutex);
  return state_->peak;
}

std::size_t SuspendedSemaphore::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

}  // namespace dravolumen::rpc
