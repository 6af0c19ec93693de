#include "rpc/net/answer_budget.hpp"

#include <malloc.h>

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's allocator keeps what is freed in its own regions; this hands their
// free pages back as the C library's trim does for its arenas.
extern "C" void __sanitizer_purge_allocator();
#endif

namespace dravolumen::rpc {

namespace asio = boost::asio;

// One answer waiting for room. `granted` is read and written under the budget's mutex only;
// the timer belongs to the waiting call's executor and is touched only there.
struct AnswerBudget::Waiter {
  Waiter(const asio::any_io_executor& executor, std::uint64_t bytes) : timer(executor), bytes(bytes) {}
  asio::steady_timer timer;
  std::uint64_t bytes;
  bool granted = false;
};

AnswerBudget::Lease& AnswerBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    reset();
    owner_ = std::exchange(other.owner_, nullptr);
    bytes_ = other.bytes_;
  }
  return *this;
}

void AnswerBudget::Lease::reset() {
  if (owner_ != nullptr) std::exchange(owner_, nullptr)->release(bytes_);
}

bool AnswerBudget::fits_locked(std::uint64_t bytes) const {
  return held_ == 0 || (held_ <= max_bytes_ && bytes <= max_bytes_ - held_);
}

void AnswerBudget::take_locked(std::uint64_t bytes) {
  held_ += bytes;
  peak_ = std::max(peak_, held_);
}

std::deque<std::shared_ptr<AnswerBudget::Waiter>> AnswerBudget::grant_locked() {
  std::deque<std::shared_ptr<Waiter>> granted;
  while (!waiters_.empty() && fits_locked(waiters_.front()->bytes)) {
    std::shared_ptr<Waiter> next = std::move(waiters_.front());
    waiters_.pop_front();
    take_locked(next->bytes);
    next->granted = true;
    granted.push_back(std::move(next));
  }
  return granted;
}

void AnswerBudget::release(std::uint64_t bytes) {
  std::deque<std::shared_ptr<Waiter>> granted;
  {
    std::lock_guard lock(mutex_);
    held_ -= std::min(bytes, held_);
    granted = grant_locked();
  }
  wake(granted);
}

void AnswerBudget::wake(std::deque<std::shared_ptr<Waiter>>& granted) {
  for (auto& waiter : granted) {
    auto executor = waiter->timer.get_executor();
    asio::post(executor, [waiter = std::move(waiter)] { waiter->timer.cancel(); });
  }
}

// GCC names the frame of a coroutine that holds a local class a type "without linkage" once a
// unity batch includes this source; the frame never crosses a translation unit.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif
asio::awaitable<std::optional<AnswerBudget::Lease>> AnswerBudget::acquire(std::uint64_t bytes,
                                                                        std::chrono::milliseconds limit) {
  if (bytes <= kAnswerBudgetFloor) co_return Lease{};
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    // A newcomer that fits still queues behind earlier waiters: none is overtaken for ever.
    if (waiters_.empty() && fits_locked(bytes)) {
      take_locked(bytes);
    } else {
      waiter = std::make_shared<Waiter>(executor, bytes);
      waiter->timer.expires_after(limit);
      waiters_.push_back(waiter);
    }
  }
  if (!waiter) co_return Lease{this, bytes};
  // A frame destroyed while it waits (its loop torn down at the stop) leaves the queue and
  // gives back room it was granted but never took.
  struct Abandon {
    AnswerBudget* budget;
    std::shared_ptr<Waiter> waiter;
    ~Abandon() {
      if (waiter) budget->abandon(*waiter);
    }
  } abandon{this, waiter};
  // Ends at the limit, or earlier when a release grants the room and cancels the timer.
  co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  abandon.waiter = nullptr;
  std::deque<std::shared_ptr<Waiter>> granted;
  {
    std::lock_guard lock(mutex_);
    if (waiter->granted) co_return Lease{this, bytes};
    std::erase(waiters_, waiter);
    // The one that gave up may have kept those behind it waiting.
    granted = grant_locked();
  }
  wake(granted);
  co_return std::nullopt;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

void AnswerBudget::abandon(const Waiter& waiter) {
  std::lock_guard lock(mutex_);
  if (waiter.granted) {
    held_ -= std::min(waiter.bytes, held_);
  } else {
    std::erase_if(waiters_, [&waiter](const std::shared_ptr<Waiter>& queued) { return queued.get() == &waiter; });
  }
  // Those behind it are not woken from here, where loops may be going away: a grant made now
  // reaches each at its own limit.
  for (auto& next : grant_locked()) (void)next;
}

std::uint64_t AnswerBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::uint64_t AnswerBudget::peak() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

std::size_t AnswerBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

void AnswerBudget::give_back(std::string& buffer) {
  if (buffer.capacity() <= kAnswerBudgetFloor) return;
  std::string().swap(buffer);
  return_memory();
}

void AnswerBudget::return_memory() {
  if (trimming_.exchange(true, std::memory_order_acquire)) return;
  ::malloc_trim(0);
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_purge_allocator();
#endif
  trimming_.store(false, std::memory_order_release);
}

std::string answer_budget_refusal(std::uint64_t bytes, std::uint64_t max_bytes, std::chrono::milliseconds limit) {
  return fmt::format("answer of {} bytes found no room in the answer budget of {} bytes within {} ms", bytes,
                     max_bytes, limit.count());
}

}  // namespace dravolumen::rpc
