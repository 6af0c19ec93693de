#pragma once

// The threads on which blocking work runs, off the I/O threads: facade operations (the engine
// and the provider clients block), discovery look-ups. One pool serves every server of the
// process. A job owns what it needs (its request, a shared_ptr to the facade), so nothing it
// touches is freed under it.
//
// Lifetime: the owner joins the pool (or destroys it) before the I/O context the jobs report
// back to is destroyed; a job that finishes after its server stopped then still finds that
// context alive. A job submitted before join() returns runs, also one submitted while join()
// waits (by another job, or another thread); jobs submitted after join() are dropped unrun.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace dravolumen::rpc {

class WorkerPool {
 public:
  // Enough threads that a few slow provider calls do not hold up everything else.
  static std::size_t default_thread_count();

  explicit WorkerPool(std::size_t threads = default_thread_count());
  ~WorkerPool();  // joins
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `job` on one of the pool's threads. Thread-safe. An exception escaping `job` is
  // swallowed (the job's owner is expected to catch and report it).
  void submit(std::move_only_function<void()> job);

  // The pool's own execution context, for work that is a coroutine (a token verification
  // spawned onto the pool). Unlike submit, work posted there after join() is never run.
  boost::asio::thread_pool& context();

  // Waits for every submitted job to finish (those they submit included) and stops the
  // threads. Idempotent. Not from one of the pool's own jobs.
  void join();

  // Waits until no submitted job is queued or running, at most `bound`; true when none is.
  bool wait_idle(std::chrono::milliseconds bound) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dravolumen::rpc
