#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/base/striped_counter.hpp"

namespace dravolumen::core {
namespace striped_counter_test {

// Threads adding at once, several of them to one stripe (more threads than stripes), lose no
// addition; a read while nobody counts sees them all.
TEST(StripedCounter, ConcurrentAdditionsAllCount) {
  StripedCounter counter;
  EXPECT_EQ(counter.load(), 0u);
  constexpr int kThreads = 24;
  constexpr int kRounds = 20'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&counter, t] {
      for (int i = 0; i < kRounds; ++i) counter.add(static_cast<std::uint64_t>(t % 3 + 1));
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::uint64_t expected = 0;
  for (int t = 0; t < kThreads; ++t) expected += static_cast<std::uint64_t>(t % 3 + 1) * kRounds;
  EXPECT_EQ(counter.load(), expected);
}

}  // namespace striped_counter_test
}  // namespace dravolumen::core
