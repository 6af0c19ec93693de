#pragma once

// A bound on how many calls of one kind may hold provider-pool threads at once. A call takes a
// slot before it leaves its loop for the pool and gives it back when it returns; a call that
// finds none free waits suspended, holding no thread, and is resumed on its own executor when
// one frees, first come first served. So token verifications against a hung provider can
// take at most their share of the pool, and the pool's other calls go on.
//
// Thread-safe. Must outlive every call that waits on it; waiters left when it is destroyed
// are handed to their executors (which then run or destroy them as they shut down).

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace dravolumen::rpc {

class ProviderCallSlots {
 public:
  explicit ProviderCallSlots(std::size_t slots) : free_(slots) {}
  ~ProviderCallSlots();
  ProviderCallSlots(const ProviderCallSlots&) = delete;
  ProviderCallSlots& operator=(const ProviderCallSlots&) = delete;

  // A held slot; gives it back when destroyed. Move-only.
  class Lease {
   public:
    explicit Lease(ProviderCallSlots* owner) : owner_(owner) {}
    Lease(Lease&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    ~Lease() {
      if (owner_ != nullptr) owner_->release();
    }

   private:
    ProviderCallSlots* owner_;
  };

  // A slot, at once when one is free, else once one is given back.
  boost::asio::awaitable<Lease> acquire();

  std::size_t free_slots() const;
  std::size_t waiting() const;

 private:
  void release();

  mutable std::mutex mutex_;
  std::size_t free_;
  // Each resumes one waiting call on its executor, the slot handed over to it.
  std::deque<std::move_only_function<void()>> waiters_;
};

}  // namespace dravolumen::rpc
