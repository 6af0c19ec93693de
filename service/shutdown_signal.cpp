#include "service/shutdown_signal.hpp"

#include <csignal>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "core/base/log.hpp"
#include "core/base/log_targets.hpp"

namespace dravolumen::service {
namespace {

constexpr core::log::Source kShutdownLog = core::log::kShutdown;

}  // namespace

void StopLatch::trigger(StopCause cause) {
  {
    std::lock_guard lock(mutex_);
    if (cause_) return;
    cause_ = cause;
  }
  changed_.notify_all();
}

StopCause StopLatch::wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return cause_.has_value(); });
  return *cause_;
}

std::optional<StopCause> StopLatch::cause() const {
  std::lock_guard lock(mutex_);
  return cause_;
}

// One signal set per signal, so that each registers, fails and reports on its own.
struct ShutdownSignal::Listeners {
  boost::asio::signal_set term;
  boost::asio::signal_set interrupt;
  boost::asio::signal_set hangup;
  explicit Listeners(boost::asio::io_context& io) : term(io), interrupt(io), hangup(io) {}
};

ShutdownSignal::ShutdownSignal(boost::asio::io_context& io, std::shared_ptr<StopLatch> latch,
                               SignalRegistrationHook hook)
    : listeners_(std::make_unique<Listeners>(io)) {
  auto listen = [&](boost::asio::signal_set& set, int number, std::string_view warning) -> std::error_code {
    std::error_code failure = hook ? hook(number) : std::error_code{};
    if (!failure) {
      boost::system::error_code ec;
      set.add(number, ec);
      failure = ec;
    }
    if (failure) {
      kShutdownLog.warn(warning);
      return failure;
    }
    set.async_wait([latch](const boost::system::error_code& ec, int) {
      // Cancelled when the listeners are released; any other outcome (a signal, or a listener
      // that can deliver no more) ends the wait.
      if (ec != boost::asio::error::operation_aborted) latch->trigger(StopCause::Signal);
    });
    return {};
  };
  if (!listen(listeners_->term, SIGTERM, "Failed to register SIGTERM handler, falling back to ctrl_c")) ++listening_;
  const std::error_code interrupt_failure =
      listen(listeners_->interrupt, SIGINT, "Failed to register SIGINT handler, falling back to ctrl_c");
  if (!interrupt_failure) ++listening_;
  // A closed terminal or a supervisor's hang-up stops the service as SIGTERM does; left to its
  // default action it would kill the process and leave the sockets and the manifest behind.
  (void)listen(listeners_->hangup, SIGHUP, "Failed to register SIGHUP handler");
  if (listening_ == 0) {
    kShutdownLog.debug("ctrl_c signal handler unavailable", {{"error", interrupt_failure.message()}});
    latch->trigger(StopCause::Signal);
  }
}

ShutdownSignal::~ShutdownSignal() {
  boost::system::error_code ignored;
  listeners_->term.cancel(ignored);
  listeners_->interrupt.cancel(ignored);
  listeners_->hangup.cancel(ignored);
}

}  // namespace dravolumen::service
