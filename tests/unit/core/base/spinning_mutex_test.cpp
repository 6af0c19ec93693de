#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "core/base/spinning_mutex.hpp"

namespace dravolumen::core {
namespace spinning_mutex_test {

// Writers move two counters together under the exclusive lock; readers under the shared lock
// must never see them apart, and no increment may be lost.
TEST(SpinningMutex, ExclusiveAndSharedHoldersNeverOverlap) {
  SpinningMutex<std::shared_mutex> mutex;
  long first = 0;
  long second = 0;
  std::atomic<bool> torn{false};
  constexpr int kWriters = 4;
  constexpr int kRounds = 20'000;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::unique_lock lock(mutex);
        ++first;
        ++second;
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::shared_lock lock(mutex);
        if (first != second) torn = true;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(torn.load());
  EXPECT_EQ(first, long{kWriters} * kRounds);
  EXPECT_EQ(second, first);
}

// A waiter behind a holder that keeps the lock far longer than the spin lasts goes to sleep
// and still gets the lock once it is released.
TEST(SpinningMutex, WaiterOutlastingTheSpinStillGetsTheLock) {
  SpinningMutex<std::mutex> mutex;
  std::atomic<bool> held{false};
  std::atomic<bool> released{false};
  bool waiter_saw_release = false;
  std::thread holder([&] {
    std::lock_guard lock(mutex);
    held = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    released = true;
  });
  while (!held) std::this_thread::yield();
  {
    std::lock_guard lock(mutex);
    waiter_saw_release = released.load();
  }
  holder.join();
  EXPECT_TRUE(waiter_saw_release);
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

}  // namespace spinning_mutex_test
}  // namespace dravolumen::core
