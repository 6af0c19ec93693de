#include "rpc/net/io_loops.hpp"

#include <gtest/gtest.h>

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

}  // namespace io_loops_test
}  // namespace dravolumen::rpc
