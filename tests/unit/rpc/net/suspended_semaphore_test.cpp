#include "rpc/net/suspended_semaphore.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace dravolumen::rpc {
namespace suspended_semaphore_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Lease = SuspendedSemaphore::Lease;

// Requests on one loop, each outcome by name in the order they came (a lease or a refusal).
struct Requests {
  explicit Requests(std::uint64_t capacity) : semaphore(std::make_unique<SuspendedSemaphore>(capacity)) {}

  std::unique_ptr<SuspendedSemaphore> semaphore;
  asio::io_context io;
  std::vector<std::string> order;
  std::vector<Lease> leases;

  void ask(std::string name, std::uint64_t units, std::chrono::milliseconds limit = 10s,
           asio::cancellation_signal* cancel = nullptr) {
    auto body = [this, name = std::move(name), units, limit]() -> asio::awaitable<void> {
      auto waiting = semaphore->acquire(units, SuspendedSemaphore::Clock::now() + limit);
      auto lease = co_await std::move(waiting);
      order.push_back(lease ? name : name + " refused");
      if (lease) leases.push_back(std::move(*lease));
    };
    if (cancel != nullptr) {
      asio::co_spawn(io, std::move(body), asio::bind_cancellation_slot(cancel->slot(), asio::detached));
    } else {
      asio::co_spawn(io, std::move(body), asio::detached);
    }
    settle();
  }
  // Runs what is ready; the loop stops each time it runs out of work, so it is restarted first.
  void settle() {
    for (int i = 0; i < 20; ++i) {
      io.restart();
      io.poll();
    }
  }
  void give_back(std::size_t nth) {
    leases.at(nth).reset();
    settle();
  }
  using Order = std::vector<std::string>;
};

TEST(SuspendedSemaphore, UnitsGoInOrderOfAskingAndALargerRequestWaitsForRoom) {
  Requests r(10);
  r.ask("a", 6);
  r.ask("b", 6);  // more than the 4 free: waits
  r.ask("c", 1);  // would fit, but b came first
  EXPECT_EQ(r.order, Requests::Order{"a"});
  EXPECT_EQ(r.semaphore->waiting(), 2u);
  EXPECT_FALSE(r.semaphore->try_acquire(1));  // nor may a caller that does not wait overtake
  r.give_back(0);
  EXPECT_EQ(r.order, (Requests::Order{"a", "b", "c"}));
  EXPECT_EQ(r.semaphore->held(), 7u);
  EXPECT_EQ(r.semaphore->available(), 3u);
  ASSERT_TRUE(r.semaphore->try_acquire(3));  // nobody waits: it fits and is given back at once
  EXPECT_EQ(r.semaphore->peak(), 10u);
  r.leases.clear();
  EXPECT_EQ(r.semaphore->held(), 0u);
}

TEST(SuspendedSemaphore, ARequestLargerThanTheCapacityGoesAloneOnceNothingIsHeld) {
  Requests r(10);
  r.ask("a", 2);
  r.ask("huge", 25);
  r.ask("after", 1);
  EXPECT_EQ(r.order, Requests::Order{"a"});
  r.give_back(0);
  EXPECT_EQ(r.order, (Requests::Order{"a", "huge"}));
  EXPECT_EQ(r.semaphore->available(), 0u);
  r.give_back(1);
  EXPECT_EQ(r.order, (Requests::Order{"a", "huge", "after"}));
}

TEST(SuspendedSemaphore, AWaitPastItsDeadlineIsRefusedAndLetsThoseBehindItIn) {
  Requests r(10);
  r.ask("a", 8);
  r.ask("b", 9, 20ms);
  r.ask("c", 2);  // fits beside a, held back by b until b gives up
  r.io.restart();
  r.io.run_for(300ms);
  EXPECT_EQ(r.order, (Requests::Order{"a", "b refused", "c"}));
  EXPECT_EQ(r.semaphore->held(), 10u);
  EXPECT_EQ(r.semaphore->waiting(), 0u);
}

TEST(SuspendedSemaphore, TheStopRefusesEveryWaiterAndEveryLaterRequest) {
  Requests r(1);
  r.ask("a", 1);
  r.ask("b", 1, 1h);
  r.ask("c", 1, 1h);
  r.semaphore->stop();
  r.settle();
  EXPECT_EQ(r.order, (Requests::Order{"a", "b refused", "c refused"}));
  r.ask("later", 1);
  EXPECT_FALSE(r.semaphore->try_acquire(1));
  EXPECT_EQ(r.order.back(), "later refused");
  r.leases.clear();  // the held place still goes back
  EXPECT_EQ(r.semaphore->held(), 0u);
}

// However a wait ends early, nothing it asked for stays held or queued.
TEST(SuspendedSemaphore, AWaiterCancelledOrDestroyedLeavesNothingBehind) {
  {
    Requests r(4);
    asio::cancellation_signal cancel;
    r.ask("a", 4);
    r.ask("b", 3, 1h, &cancel);
    r.ask("c", 1, 1h);
    cancel.emit(asio::cancellation_type::terminal);
    r.settle();
    EXPECT_EQ(r.order, (Requests::Order{"a", "b refused"}));
    r.give_back(0);
    EXPECT_EQ(r.order, (Requests::Order{"a", "b refused", "c"}));
    r.leases.clear();
    EXPECT_EQ(r.semaphore->held(), 0u);
    EXPECT_EQ(r.semaphore->waiting(), 0u);
  }
  {
    // Granted while its loop no longer runs, then destroyed with it: the grant comes back.
    SuspendedSemaphore semaphore(4);
    std::optional<Lease> first;
    {
      asio::io_context io;
      const auto later = SuspendedSemaphore::Clock::now() + 1h;
      asio::co_spawn(io, [&]() -> asio::awaitable<void> { first = co_await semaphore.acquire(4, later); }, asio::detached);
      asio::co_spawn(io, [&]() -> asio::awaitable<void> { (void)co_await semaphore.acquire(4, later); }, asio::detached);
      io.poll();
      EXPECT_EQ(semaphore.waiting(), 1u);
      first.reset();
    }
    EXPECT_EQ(semaphore.waiting(), 0u);
    EXPECT_EQ(semaphore.held(), 0u);
  }
  {
    // A lease that outlives its semaphore, and a waiter left when it goes, are both safe.
    Requests r(1);
    r.ask("a", 1);
    r.ask("b", 1, 1h);
    r.semaphore.reset();
    r.settle();
    EXPECT_EQ(r.order, (Requests::Order{"a", "b refused"}));
    r.leases.clear();
  }
}

}  // namespace suspended_semaphore_test
}  // namespace dravolumen::rpc
