#include "rpc/net/io_loops.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace dravolumen::rpc {

namespace asio = boost::asio;

namespace {

// One loop's thread. With a poll window, each time the loop finds nothing ready it keeps
// asking the reactor without waiting until the window has passed, and only then sleeps. A
// window pays only when its clients answer within it: each window that runs out unanswered
// doubles the idle gaps the loop then sleeps through at once (up to kMostSkipped), and a window
// that finds work brings it back to polling every gap. A loop of clients quick to send keeps
// its windows; an idle loop, or one whose clients take longer than the window, stops burning a
// window of CPU (and a yield to the scheduler per try) on every gap.
void io_loop_run(asio::io_context& io, std::chrono::microseconds poll) {
  if (poll.count() <= 0) {
    io.run();
    return;
  }
  using Clock = std::chrono::steady_clock;
  constexpr std::uint32_t kMostSkipped = 64;
  std::uint32_t skip_after_miss = 0;  // gaps to sleep through at once after the last missed window
  std::uint32_t to_skip = 0;
  while (!io.stopped()) {
    if (io.poll() != 0) continue;
    bool ran = false;
    if (to_skip > 0) {
      --to_skip;
    } else {
      const auto until = Clock::now() + poll;
      while (!ran && !io.stopped() && Clock::now() < until) {
        ran = io.poll() != 0;
        // Any thread waiting for this core runs first: on a machine with more runnable threads
        // than cores a poll that kept its core would delay the very client it waits for.
        if (!ran) std::this_thread::yield();
      }
      skip_after_miss = ran ? 0 : std::min(kMostSkipped, std::max<std::uint32_t>(1, skip_after_miss * 2));
      to_skip = skip_after_miss;
    }
    if (!ran && !io.stopped()) io.run_one();
  }
}

}  // namespace

struct IoLoops::Guards {
  std::vector<std::optional<asio::executor_work_guard<asio::io_context::executor_type>>> guards;
};

IoLoops::IoLoops(std::size_t count, std::chrono::microseconds poll) : guards_(std::make_unique<Guards>()) {
  count = std::max<std::size_t>(1, count);
  loops_.reserve(count);
  // Concurrency hint 1: each context is run by one thread, which lets Asio skip some locking.
  for (std::size_t i = 0; i < count; ++i) loops_.push_back(std::make_unique<asio::io_context>(1));
  for (auto& loop : loops_) guards_->guards.emplace_back(asio::make_work_guard(*loop));
  threads_.reserve(count);
  for (auto& loop : loops_) threads_.emplace_back([io = loop.get(), poll] { io_loop_run(*io, poll); });
}

IoLoops::~IoLoops() {
  stop();
  // The first loop holds the acceptors, whose pending accepts own sockets of the other loops:
  // it goes first, while those loops still exist.
  for (auto& loop : loops_) loop.reset();
}

asio::io_context& IoLoops::next() {
  return *loops_[turn_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

void IoLoops::stop() {
  guards_->guards.clear();
  for (auto& loop : loops_) loop->stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

}  // namespace dravolumen::rpc
