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

// Runs `body(t)` on `count` threads at once and waits for them all.
template <class Body>
void on_threads(int count, Body body) {
  std::vector<std::thread> threads;
  for (int t = 0; t < count; ++t) threads.emplace_back(body, t);
  for (std::thread& thread : threads) thread.join();
}

template <class Mutex>
class ExclusiveSpinningLock : public ::testing::Test {};
using ExclusiveSpinningLocks = ::testing::Types<SpinningMutex<std::mutex>, SpinningExclusiveMutex>;
TYPED_TEST_SUITE(ExclusiveSpinningLock, ExclusiveSpinningLocks);

// Many threads, each holding the lock for a moment: none may lose another's increment, with
// some of them asleep on it (a holder that yields keeps others waiting past their spin).
TYPED_TEST(ExclusiveSpinningLock, NoIncrementIsLostUnderContention) {
  TypeParam mutex;
  long counter = 0;
  constexpr int kThreads = 6;
  constexpr int kRounds = 20'000;
  on_threads(kThreads, [&](int t) {
    for (int i = 0; i < kRounds; ++i) {
      std::lock_guard lock(mutex);
      ++counter;
      if (i % 1000 == t) std::this_thread::yield();
    }
  });
  EXPECT_EQ(counter, long{kThreads} * kRounds);
}

// Threads taking the lock by try_lock between their blocking takes: every way in holds it alone.
TYPED_TEST(ExclusiveSpinningLock, TryLockAndLockTogetherLoseNoIncrement) {
  TypeParam mutex;
  long counter = 0;
  constexpr int kThreads = 4;
  constexpr int kRounds = 20'000;
  on_threads(kThreads, [&](int) {
    for (int i = 0; i < kRounds; ++i) {
      if (i % 2 == 0) {
        while (!mutex.try_lock()) std::this_thread::yield();
        ++counter;
        mutex.unlock();
      } else {
        std::lock_guard lock(mutex);
        ++counter;
      }
    }
  });
  EXPECT_EQ(counter, long{kThreads} * kRounds);
}

// A waiter behind a holder that keeps the lock far longer than the spin lasts goes to sleep
// and still gets the lock once it is released.
TYPED_TEST(ExclusiveSpinningLock, WaiterOutlastingTheSpinStillGetsTheLock) {
  TypeParam mutex;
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
