#include "core/clients/adapters/notification_worker.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/base/log.hpp"

namespace dravolumen::core {
namespace notification_worker_test {

using namespace std::chrono_literals;

// No thread could be made: the worker exists, says why once, and every notification is dropped
// with its failure line rather than queued for no one or ending the process.
TEST(NotificationWorker, WithoutAnyThreadEveryNotificationIsDroppedAndLogged) {
  log::Capture capture;
  NotificationWorker worker(NotificationWorker::Limits{.threads = 2, .max_waiting = 8,
                                                       .start_thread = failing_thread_factory()});
  EXPECT_TRUE(capture.contains("ERROR notification thread not started error=\"could not start the dv-notify thread: "
                               "Resource temporarily unavailable\""))
      << capture.text();
  EXPECT_FALSE(worker.post([] {}));
  worker.post_logged("prov.notify", [] { return std::expected<void, CoreError>{}; }, log::Level::Warn, "notice dropped");
  EXPECT_TRUE(capture.contains("WARN notice dropped method=prov.notify error=\"no notification thread\"")) << capture.text();
}

// A delivery that throws ends only itself: the next one still runs on the same worker.
TEST(NotificationWorker, ADeliveryThatThrowsIsLoggedAndTheWorkerGoesOn) {
  log::Capture capture;
  NotificationWorker worker(NotificationWorker::Limits{.threads = 1});
  ASSERT_TRUE(worker.post([] { throw std::runtime_error("provider gone"); }));
  std::promise<void> ran;
  ASSERT_TRUE(worker.post([&ran] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(capture.contains("ERROR notification delivery failed error=\"provider gone\"")) << capture.text();
}

}  // namespace notification_worker_test
}  // namespace dravolumen::core
