#include "rpc/net/provider_call_slots.hpp"

#include <utility>

namespace dravolumen::rpc {

ProviderCallSlots::~ProviderCallSlots() {
  std::deque<std::move_only_function<void()>> left;
  {
    std::lock_guard lock(mutex_);
    left.swap(waiters_);
  }
  for (auto& resume : left) resume();
}

// GCC names the frame of a coroutine that holds a lambda a type "without linkage" once a unity
// batch includes this source; the frame never crosses a translation unit.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif
boost::asio::awaitable<ProviderCallSlots::Lease> ProviderCallSlots::acquire() {
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [this](auto handler) {
        auto resume = [handler = std::move(handler)]() mutable {
          auto executor = boost::asio::get_associated_executor(handler);
          boost::asio::post(executor, std::move(handler));
        };
        std::unique_lock lock(mutex_);
        if (free_ > 0) {
          --free_;
          lock.unlock();
          resume();
          return;
        }
        waiters_.emplace_back(std::move(resume));
      },
      boost::asio::use_awaitable);
  co_return Lease{this};
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

void ProviderCallSlots::release() {
  std::unique_lock lock(mutex_);
  if (waiters_.empty()) {
    ++free_;
    return;
  }
  // The slot goes straight to the first waiter: it never counts as free in between, so a
  // newcomer cannot overtake the queue.
  std::move_only_function<void()> resume = std::move(waiters_.front());
  waiters_.pop_front();
  lock.unlock();
  resume();
}

std::size_t ProviderCallSlots::free_slots() const {
  std::lock_guard lock(mutex_);
  return free_;
}

std::size_t ProviderCallSlots::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace dravolumen::rpc
