#include "rpc/net/io_loops.hpp"

#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace dravolumen::rpc {
namespace io_loops_test {

// Work dealt with next() goes round the loops in turn, and every handler of one loop runs on
// that loop's one thread, with or without a poll before sleeping.
TEST(IoLoops, WorkIsDealtInTurnAndEachLoopRunsOnOneThreadOfItsOwn) {
  for (const auto poll : {std::chrono::microseconds{0}, std::chrono::microseconds{50}}) {
    SCOPED_TRACE(poll.count());
    IoLoops loops(3, poll);
    std::mutex mutex;
    std::map<boost::asio::io_context*, std::set<std::thread::id>> threads;
    std::map<boost::asio::io_context*, int> counts;
    std::vector<std::future<void>> done;
    for (int i = 0; i < 30; ++i) {
      boost::asio::io_context& loop = loops.next();
      auto ran = std::make_shared<std::promise<void>>();
      done.push_back(ran->get_future());
      boost::asio::post(loop, [&, loop_ptr = &loop, ran] {
        {
          std::lock_guard lock(mutex);
          threads[loop_ptr].insert(std::this_thread::get_id());
          ++counts[loop_ptr];
        }
        ran->set_value();
      });
    }
    for (auto& future : done) ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_EQ(counts.size(), 3u);
    std::set<std::thread::id> all;
    for (const auto& [loop, count] : counts) EXPECT_EQ(count, 10);
    for (const auto& [loop, ids] : threads) {
      EXPECT_EQ(ids.size(), 1u);
      all.insert(ids.begin(), ids.end());
    }
    EXPECT_EQ(all.size(), 3u);
    loops.stop();
    loops.stop();  // idempotent
  }
}

// A loop whose clients keep sending later than its poll window stops polling every idle gap:
// across gaps each far longer than the window it spends a small part of what a window per gap
// would cost, and still runs every handler posted to it. The loop's CPU time is read on its own
// thread, by a handler.
TEST(IoLoops, ALoopWhoseWindowsRunOutUnansweredStopsPollingEveryGap) {
  constexpr auto kPoll = std::chrono::microseconds{500};
  constexpr int kGaps = 60;
  IoLoops loops(1, kPoll);
  auto loop_cpu = [&loops] {
    std::promise<std::chrono::nanoseconds> cpu;
    boost::asio::post(loops.loop(0), [&cpu] {
      timespec now{};
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
      cpu.set_value(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
    });
    return cpu.get_future().get();
  };
  const std::chrono::nanoseconds before = loop_cpu();
  for (int gap = 0; gap < kGaps; ++gap) {
    std::this_thread::sleep_for(kPoll * 6);
    std::promise<void> ran;
    boost::asio::post(loops.loop(0), [&ran] { ran.set_value(); });
    ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }
  const std::chrono::nanoseconds spent = loop_cpu() - before;
  // A window on every gap would spend about kGaps * kPoll (30 ms) polling.
  EXPECT_LT(spent, kPoll * kGaps / 3) << "the loop kept polling gaps its clients never answered in time";
}

}  // namespace io_loops_test
}  // namespace dravolumen::rpc
