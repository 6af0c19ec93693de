#include "rpc/net/io_loops.hpp"

#include <algorithm>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace dravolumen::rpc {

namespace asio = boost::asio;

namespace {

// One loop's thread. With a poll window, each time the loop finds nothing ready it keeps
// asking the reactor without waiting until the window has passed, and only then sleeps.
void io_loop_run(asio::io_context& io, std::chrono::microseconds poll) {
  if (poll.count() <= 0) {
    io.run();
    return;
  }
  using Clock = std::chrono::steady_clock;
  while (!io.stopped()) {
    if (io.poll() != 0) continue;
    const auto until = Clock::now() + poll;
    bool ran = false;
    while (!ran && !io.stopped() && Clock::now() < until) {
      ran = io.poll() != 0;
      // Any thread waiting for this core runs first: on a machine with more runnable threads
      // than cores a poll that kept its core would delay the very client it waits for.
      if (!ran) std::this_thread::yield();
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
