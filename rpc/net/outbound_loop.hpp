#pragma once

// The loop the process's binary RPC client connections run on: one io_context on one thread,
// however many connections are open, so that a connection costs a socket and its buffers, not
// a thread. Its handlers only move bytes and hand replies to the threads that wait for them;
// nothing on it waits on a peer.
//
// Shared: every channel on it holds it, so the context outlives the sockets on it. The last
// holder to go stops the loop and joins its thread (from the loop's own thread, it is left to
// end by itself).

#include <expected>
#include <memory>

#include "core/base/owned_thread.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace dravolumen::rpc {

class OutboundLoop {
 public:
  // A running loop, or why its thread could not be started.
  static std::expected<std::shared_ptr<OutboundLoop>, core::ThreadStartFailed> start(
      const core::ThreadFactory& factory = core::system_thread_factory());
  ~OutboundLoop();
  OutboundLoop(const OutboundLoop&) = delete;
  OutboundLoop& operator=(const OutboundLoop&) = delete;

  boost::asio::io_context& io() { return *io_; }

  // Lets the loop end once it has run out of work and waits for that: for a loop made for one
  // connection, whose last handlers (the close and the reads it aborts) then all ran. Not from
  // the loop's own thread.
  void finish();

 private:
  struct Guard;
  OutboundLoop();
  std::unique_ptr<boost::asio::io_context> io_;
  std::unique_ptr<Guard> guard_;  // keeps run() going while no connection is open
  core::OwnedThread thread_;      // last: joined before the context goes
};

}  // namespace dravolumen::rpc
