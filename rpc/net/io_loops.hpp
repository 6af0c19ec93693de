#pragma once

// The I/O loops of a process: a fixed number of io_contexts, each run by one thread of its
// own. A connection is dealt to one loop when it is accepted and lives its whole life there
// (reads, the work that runs inline, writes), so its handlers never run concurrently and need
// no strand; work that leaves the loop (a pool job) posts its result back to it.
//
// A loop that runs out of ready handlers may poll for `poll` before it sleeps in the kernel:
// a request that arrives within the window is picked up without a wake-up, at the price of
// that much busy CPU per idle gap. A loop whose windows keep running out unanswered polls
// ever fewer gaps, until one answers again.
//
// Thread-safe: next() may be called from any loop.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace dravolumen::rpc {

class IoLoops {
 public:
  explicit IoLoops(std::size_t count, std::chrono::microseconds poll = std::chrono::microseconds{0});
  // Stops every loop and joins its thread.
  ~IoLoops();
  IoLoops(const IoLoops&) = delete;
  IoLoops& operator=(const IoLoops&) = delete;

  std::size_t size() const { return loops_.size(); }
  boost::asio::io_context& loop(std::size_t index) { return *loops_[index]; }
  // The loop of the next connection, in turn.
  boost::asio::io_context& next();

  // Stops running handlers and joins the threads; idempotent. Handlers still queued are
  // dropped with their loop.
  void stop();

 private:
  struct Guards;
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::unique_ptr<Guards> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> turn_{0};
};

}  // namespace dravolumen::rpc
