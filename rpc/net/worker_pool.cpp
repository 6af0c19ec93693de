#include "rpc/net/worker_pool.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace dravolumen::rpc {

struct WorkerPool::Impl {
  explicit Impl(std::size_t threads) : pool(threads) {}
  boost::asio::thread_pool pool;
  std::atomic<bool> joined{false};
  std::atomic<std::size_t> pending{0};  // jobs submitted and not yet finished
};

std::size_t WorkerPool::default_thread_count() {
  return std::max<std::size_t>(8, 2 * std::max(1u, std::thread::hardware_concurrency()));
}

WorkerPool::WorkerPool(std::size_t threads) : impl_(std::make_unique<Impl>(std::max<std::size_t>(1, threads))) {}

WorkerPool::~WorkerPool() { join(); }

void WorkerPool::submit(std::move_only_function<void()> job) {
  if (impl_->joined.load(std::memory_order_acquire)) return;
  impl_->pending.fetch_add(1, std::memory_order_relaxed);
  boost::asio::post(impl_->pool, [job = std::move(job), impl = impl_.get()]() mutable {
    try {
      job();
    } catch (...) {
    }
    impl->pending.fetch_sub(1, std::memory_order_release);
  });
}

boost::asio::thread_pool& WorkerPool::context() { return impl_->pool; }

bool WorkerPool::wait_idle(std::chrono::milliseconds bound) const {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (impl_->pending.load(std::memory_order_acquire) != 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void WorkerPool::join() {
  impl_->joined.store(true, std::memory_order_release);
  impl_->pool.join();
}

}  // namespace dravolumen::rpc
