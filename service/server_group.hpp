#pragma once

// The servers a run has bound and started, so that every way out of the run stops them all:
// each is asked to stop (a server that has already stopped gets the DEBUG line of its closed
// channel instead), and the run then waits a bounded time for all of them together. Then their
// connections are drained: each stops reading, answers what it has read and ends, and what is
// still open after a bound is cut.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rpc/net/connection_limiter.hpp"

namespace dravolumen::service {

class ServerGroup {
 public:
  struct Server {
    std::string name;                  // the `server` field of the time-out warning
    int stop_rank = 0;                 // lower ranks are asked to stop first
    std::string already_closed;        // DEBUG text when it stopped before being asked
    std::function<void()> request_stop;
    std::function<void()> ended_by_itself;  // runs when it stops before being asked; may be empty
    rpc::ConnectionLimiter* connections = nullptr;  // what a stop drains; may be null
  };

  ServerGroup() : state_(std::make_shared<State>()) {}

  // Registers a server; returns what its task calls once it has stopped (any thread, once).
  std::function<void()> add(Server server);

  // Asks every registered server to stop, by rank; idempotent.
  void request_stop();

  // Waits until every server has stopped or `bound` passed; logs WARN "server task did not
  // stop in time" (field server) for each one still running. True when all stopped.
  bool wait_stopped(std::chrono::milliseconds bound);

  // Once the servers have stopped accepting: every connection stops reading; waits until all
  // have ended or `bound` passed, then cuts those still open and logs WARN "connections cut at
  // shutdown" (count). How many were cut.
  std::size_t drain_connections(std::chrono::milliseconds bound);

  bool empty() const;

 private:
  struct Entry {
    Server server;
    bool stopped = false;
    bool asked = false;
  };
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Entry> entries;
    bool stopping = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace dravolumen::service
