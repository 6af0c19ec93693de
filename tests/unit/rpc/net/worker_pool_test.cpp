#include "rpc/net/worker_pool.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace dravolumen::rpc {
namespace worker_pool_test {

using namespace std::chrono_literals;

// A job that is running when join() begins submits another: join waits for that one too, so the
// caller that handed it over is answered rather than left waiting.
TEST(WorkerPool, AJobSubmittedWhileJoinRunsIsRunNotLost) {
  WorkerPool pool(2);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> follower_ran{false};
  pool.submit([&pool, released, &follower_ran] {
    released.wait();
    pool.submit([&follower_ran] { follower_ran = true; });
  });
  std::thread joiner([&pool] { pool.join(); });
  std::this_thread::sleep_for(50ms);  // join() is under way, waiting for the first job
  release.set_value();
  joiner.join();
  EXPECT_TRUE(follower_ran);
  // After join() a submitted job is dropped unrun.
  std::atomic<bool> late_ran{false};
  pool.submit([&late_ran] { late_ran = true; });
  EXPECT_FALSE(late_ran);
}

TEST(WorkerPool, WaitIdleSeesTheLastJobEndAndThrowingJobsAreCountedOff) {
  WorkerPool pool(2);
  EXPECT_TRUE(pool.wait_idle(0ms));
  std::promise<void> release;
  auto released = release.get_future().share();
  pool.submit([released] { released.wait(); });
  pool.submit([] { throw std::runtime_error("a job's own failure"); });
  EXPECT_FALSE(pool.wait_idle(20ms));
  release.set_value();
  EXPECT_TRUE(pool.wait_idle(30s));
}

}  // namespace worker_pool_test
}  // namespace dravolumen::rpc
