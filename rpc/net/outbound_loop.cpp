#include "rpc/net/outbound_loop.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/base/log.hpp"

namespace dravolumen::rpc {

struct OutboundLoop::Guard {
  explicit Guard(boost::asio::io_context& io) : work(boost::asio::make_work_guard(io)) {}
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
};

OutboundLoop::OutboundLoop()
    : io_(std::make_unique<boost::asio::io_context>(1)), guard_(std::make_unique<Guard>(*io_)) {}

std::expected<std::shared_ptr<OutboundLoop>, core::ThreadStartFailed> OutboundLoop::start(
    const core::ThreadFactory& factory) {
  std::shared_ptr<OutboundLoop> loop(new OutboundLoop());
  auto thread = core::OwnedThread::start(
      core::ThreadKind::OutboundLoop,
      [io = loop->io_.get()](std::stop_token) {
        // A handler's exception ends only that handler: the connections of the others go on.
        for (;;) {
          try {
            io->run();
            return;
          } catch (const std::exception& error) {
            core::log::error("outbound loop handler failed", {{"error", error.what()}});
          }
        }
      },
      factory);
  if (!thread) return std::unexpected(std::move(thread.error()));
  loop->thread_ = std::move(*thread);
  return loop;
}

void OutboundLoop::finish() {
  guard_.reset();
  thread_.join();
}

OutboundLoop::~OutboundLoop() {
  guard_.reset();
  io_->stop();
  if (io_->get_executor().running_in_this_thread()) {
    // Released by a handler of its own: the context is still running the handler, so it is
    // left to the thread, which ends once the handler returns (the process ends soon after).
    (void)io_.release();
    return;
  }
  thread_.join();
}

}  // namespace dravolumen::rpc
