/*
 * Checks how process signals reach a StopLatch, and which worker counts the environment may set.
 * In the signal tests a ShutdownSignal registers on the Runtime's io object, std::raise sends a
 * real signal to the test process, and wait() on the shared latch returns the cause. Registration
 * has to come before the raise, because the default action of these signals ends the process.
 */
#include "service/shutdown_signal.hpp"

#include <csignal>

#include <gtest/gtest.h>

#include "core/base/log.hpp"
#include "service/runtime.hpp"

namespace dravolumen::service {
namespace shutdown_signal_test {

std::error_code refuse(int) { return std::make_error_code(std::errc::operation_not_permitted); }

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  // Moving on by one character also counts overlapping matches; a needle that never occurs gives
  // 0.
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

TEST(ShutdownSignal, SigtermEndsTheWaitOnceForTwoSignals) {
  Runtime runtime(1);
  auto latch = std::make_shared<StopLatch>();
  ShutdownSignal signals(runtime.io(), latch);
  // The count is 2 although SIGHUP ends the wait as well, as the next test shows.
  EXPECT_EQ(signals.listening(), 2);
  std::raise(SIGTERM);
  std::raise(SIGINT);
  EXPECT_EQ(latch->wait(), StopCause::Signal);
}

TEST(ShutdownSignal, SighupEndsTheWaitAsSigtermDoes) {
  Runtime runtime(1);
  auto latch = std::make_shared<StopLatch>();
  ShutdownSignal signals(runtime.io(), latch);
  std::raise(SIGHUP);
  EXPECT_EQ(latch->wait(), StopCause::Signal);
}

TEST(ShutdownSignal, EachFailedRegistrationWarnsOnceAndTheOtherStillListens) {
  const struct {
    int refused;
    int delivered;
    std::string warning;
  } cases[] = {
      {SIGTERM, SIGINT, "WARN Failed to register SIGTERM handler, falling back to ctrl_c"},
      {SIGINT, SIGTERM, "WARN Failed to register SIGINT handler, falling back to ctrl_c"},
  };
  for (const auto& c : cases) {
    core::log::Capture capture;
    Runtime runtime(1);
    auto latch = std::make_shared<StopLatch>();
    ShutdownSignal signals(runtime.io(), latch, [&](int number) {
      // An empty error_code means no refusal, so exactly one of the two counted registrations
      // fails in each case.
      return number == c.refused ? refuse(number) : std::error_code{};
    });
    EXPECT_EQ(signals.listening(), 1);
    EXPECT_EQ(occurrences(capture.text(), c.warning), 1u) << capture.text();
    // Losing one handler must not trigger the latch; the cause stays empty until the other signal
    // is raised.
    EXPECT_FALSE(latch->cause().has_value());
    std::raise(c.delivered);
    EXPECT_EQ(latch->wait(), StopCause::Signal);
  }
}

TEST(ShutdownSignal, NoHandlerAtAllEndsTheWaitAtOnce) {
  core::log::Capture capture;
  Runtime runtime(1);
  auto latch = std::make_shared<StopLatch>();
  ShutdownSignal signals(runtime.io(), latch, refuse);
  EXPECT_EQ(signals.listening(), 0);
  // Reading cause() instead of wait() makes an untriggered latch fail the test rather than hang
  // it.
  EXPECT_EQ(latch->cause(), StopCause::Signal);
  EXPECT_TRUE(capture.contains("DEBUG ctrl_c signal handler unavailable error=")) << capture.text();
}

TEST(StopLatch, FirstCauseWins) {
  StopLatch latch;
  latch.trigger(StopCause::ServerEnded);
  latch.trigger(StopCause::Signal);
  EXPECT_EQ(latch.wait(), StopCause::ServerEnded);
}

TEST(WorkerThreads, PositiveWholeNumberOrProcessorCount) {
  auto env_of = [](std::optional<std::string> value) {
    return [value](std::string_view) { return value; };
  };
  // The fallback depends on the machine, so only its lower bound can be checked.
  EXPECT_GE(*worker_threads_from_env(env_of(std::nullopt)), 1u);
  EXPECT_EQ(*worker_threads_from_env(env_of("3")), 3u);
  EXPECT_EQ(*worker_threads_from_env(env_of("+2")), 2u);
  // A leading plus passes above, but a leading space does not.
  for (const char* bad : {"0", "", "-1", "two", "1.0", " 1"}) {
    auto result = worker_threads_from_env(env_of(bad));
    ASSERT_FALSE(result.has_value()) << bad;
    EXPECT_EQ(result.error(), "DRAVOLUMEN_WORKER_THREADS must be a positive whole number");
  }
}

}  // namespace shutdown_signal_test
}  // namespace dravolumen::service
