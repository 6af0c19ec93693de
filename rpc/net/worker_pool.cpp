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
};

std::size_t WorkerPool::default_thread_count() {
  return std::max<std::size_t>(8, 2 * std::max(1u, std::thread::hardware_concurrency()));
}

WorkerPool::WorkerPool(std::size_t threads) : impl_(std::make_unique<Impl>(std::max<std::size_t>(1, threads))) {}

WorkerPool::~WorkerPool() { join(); }

void WorkerPool::submit(std::move_only_function<void()> job) {
  if (impl_->joined.load(std::memory_order_acquire)) return;
  boost::asio::post(impl_->pool, [job = std::move(job)]() mutable {
    try {
      job();
    } catch (...) {
    }
  });
}

boost::asio::thread_pool& WorkerPool::context() { return impl_->pool; }

void WorkerPool::join() {
  impl_->joined.store(true, std::memory_order_release);
  impl_->pool.join();
}

}  // namespace dravolumen::rpc
