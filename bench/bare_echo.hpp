#pragma once

// The floor the load benches are set against: a bare echo on one thread, in plain socket calls
// (epoll_wait for the connections with something to read, then read(2) and a blocking write(2)
// for each), with no Asio, no allocation per request and no other thread to wake. With more
// loops it is the same echo on that many threads, each with an epoll set of its own, the
// connections dealt to them in turn as they are accepted: the floor of a server of that many
// loops, which the service's loops are set against at many connections. It answers
// each request (a line ending in "\n", or a frame: a 4-byte big-endian length and that many
// bytes) with a reply of a fixed size, the size of the service's answer to the request the
// bench sends, so that the floor moves the bytes the service does at the fewest system calls a
// server of many connections can take: one wait, one read, one write per request.
//
// A working echo also spends a fixed time of work on each request before it answers: a chain
// of multiplies on registers, timed on its thread while hot, which touches no memory. Set
// against the bare echo it shows what a request's work costs inside a round trip on this
// machine, beside what the same work costs in a loop.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace dravolumen::bench {

enum class EchoFraming { Lines, Frames };

class BareEcho {
 public:
  // Listens on `path` and serves on a thread of its own until destroyed. `reply_size` is the
  // whole reply: for a line its "\n" included, for a frame its header included. `work` is the
  // time of work spent on each request; `loops` the threads that serve.
  static std::expected<std::unique_ptr<BareEcho>, std::string> start(const std::filesystem::path& path,
                                                                     EchoFraming framing, std::size_t reply_size,
                                                                     std::chrono::nanoseconds work = {},
                                                                     std::size_t loops = 1);
  BareEcho(const BareEcho&) = delete;
  BareEcho& operator=(const BareEcho&) = delete;
  // Stops the thread and closes every connection.
  ~BareEcho();

  const std::filesystem::path& path() const { return path_; }
  // The serving threads' kernel ids, for their process times.
  const std::vector<pid_t>& thread_ids() const { return thread_ids_; }

 private:
  BareEcho(std::filesystem::path path, int listener, int wake, EchoFraming framing, std::size_t reply_size,
           std::chrono::nanoseconds work, std::vector<int> pollers);
  // Loop `index`'s thread; loop 0 also accepts.
  void serve(std::size_t index);

  std::filesystem::path path_;
  int listener_;
  int wake_;  // an eventfd: written to stop the thread
  EchoFraming framing_;
  std::string reply_;
  std::chrono::nanoseconds work_;
  std::uint64_t work_rounds_ = 0;  // of the multiply chain, timed before the threads start
  std::vector<int> pollers_;       // an epoll set per loop
  std::atomic<std::size_t> turn_{0};
  std::vector<pid_t> thread_ids_;
  std::mutex open_mutex_;
  std::unordered_set<int> open_;  // every connection not yet dropped, closed when the echo goes
  std::vector<std::thread> threads_;
};

}  // namespace dravolumen::bench
