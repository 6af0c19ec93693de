#include "rpc/net/worker_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace dravolumen::rpc {

struct WorkerPool::Impl {
  explicit Impl(std::size_t threads) : pool(threads) {}
  boost::asio::thread_pool pool;
  // `joined` and `pending` change together under the mutex: a submit either counts its job
  // before join() closes the pool (and join() then waits for it) or sees the pool closed.
  std::mutex mutex;
  std::condition_variable idle;  // pending fell to zero
  bool joined = false;
  std::size_t pending = 0;  // jobs submitted and not yet finished

  void finished() {
    std::lock_guard lock(mutex);
    if (--pending == 0) idle.notify_all();
  }
};

std::size_t WorkerPool::default_thread_count() {
  return std::max<std::size_t>(8, 2 * std::max(1u, std::thread::hardware_concurrency()));
}

WorkerPool::WorkerPool(std::size_t threads) : impl_(std::make_unique<Impl>(std::max<std::size_t>(1, threads))) {}

WorkerPool::~WorkerPool() { join(); }

void WorkerPool::submit(std::move_only_function<void()> job) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->joined) return;
    ++impl_->pending;
  }
  // Counted until it has run, also when it throws: a job that is never counted off would
  // hold wait_idle and join for ever.
  struct Finish {
    Impl* impl;
    ~Finish() { impl->finished(); }
  };
  boost::asio::post(impl_->pool, [job = std::move(job), impl = impl_.get()]() mutable {
    const Finish finish{impl};
    try {
      job();
    } catch (...) {
    }
  });
}

boost::asio::thread_pool& WorkerPool::context() { return impl_->pool; }

bool WorkerPool::wait_idle(std::chrono::milliseconds bound) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->idle.wait_for(lock, bound, [this] { return impl_->pending == 0; });
}

void WorkerPool::join() {
  {
    // Jobs submitted before the pool closes run, those they submit in turn included; once
    // none is left the pool closes, and a later submit is dropped.
    std::unique_lock lock(impl_->mutex);
    impl_->idle.wait(lock, [this] { return impl_->pending == 0; });
    impl_->joined = true;
  }
  impl_->pool.join();
}

}  // namespace dravolumen::rpc
