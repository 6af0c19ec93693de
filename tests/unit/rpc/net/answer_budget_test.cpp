#include "rpc/net/answer_budget.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace dravolumen::rpc {
namespace answer_budget_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::uint64_t kKiB = 1024;

// Each call's outcome, by name, in the order the calls got their room (or gave up).
struct Calls {
  AnswerBudget budget{1024 * kKiB};  // before the loop, which the waiting calls' frames live in
  asio::io_context io;
  std::vector<std::string> order;
  std::vector<std::optional<AnswerBudget::Lease>> leases;

  // Asks for `bytes` and keeps the lease (or none) when it comes.
  void ask(std::string name, std::uint64_t bytes, std::chrono::milliseconds limit = 10s) {
    asio::co_spawn(
        io,
        [this, name = std::move(name), bytes, limit]() -> asio::awaitable<void> {
          auto lease = co_await budget.acquire(bytes, limit);
          order.push_back(lease ? name : name + " refused");
          leases.push_back(std::move(lease));
        },
        [this](std::exception_ptr failed) {
          if (!failed) return;
          try {
            std::rethrow_exception(failed);
          } catch (const std::exception& e) {
            order.push_back(std::string("threw: ") + e.what());
          }
        });
    settle();
  }
  // Runs what is ready; the loop stops each time it runs out of work, so it is restarted first.
  void settle() {
    for (int i = 0; i < 20; ++i) {
      io.restart();
      io.poll();
    }
  }
};

TEST(AnswerBudget, RoomGoesInOrderOfAskingAndComesBackWithTheLease) {
  Calls calls;
  calls.ask("a", 600 * kKiB);
  calls.ask("b", 600 * kKiB);  // does not fit beside a
  calls.ask("c", 100 * kKiB);  // would fit, but b came first
  calls.ask("small", 64 * kKiB);  // not counted: never waits
  EXPECT_EQ(calls.order, (std::vector<std::string>{"a", "small"}));
  EXPECT_EQ(calls.budget.held(), 600 * kKiB);
  EXPECT_EQ(calls.budget.waiting(), 2u);

  calls.leases.front().reset();  // a is written
  calls.settle();
  EXPECT_EQ(calls.order, (std::vector<std::string>{"a", "small", "b", "c"}));
  EXPECT_EQ(calls.budget.held(), 700 * kKiB);
  EXPECT_EQ(calls.budget.peak(), 700 * kKiB);
  calls.leases.clear();
  EXPECT_EQ(calls.budget.held(), 0u);
}

TEST(AnswerBudget, AnAnswerLargerThanTheBudgetGoesAlone) {
  Calls calls;
  calls.ask("a", 100 * kKiB);
  calls.ask("huge", 4096 * kKiB);
  calls.ask("after", 100 * kKiB);
  EXPECT_EQ(calls.order, (std::vector<std::string>{"a"}));
  calls.leases.front().reset();
  calls.settle();
  EXPECT_EQ(calls.order, (std::vector<std::string>{"a", "huge"}));
  EXPECT_EQ(calls.budget.held(), 4096 * kKiB);
  calls.leases.back().reset();
  calls.settle();
  EXPECT_EQ(calls.order, (std::vector<std::string>{"a", "huge", "after"}));
}

TEST(AnswerBudget, AWaitPastItsLimitGivesUpAndLetsThoseBehindItIn) {
  Calls calls;
  calls.ask("a", 800 * kKiB);
  calls.ask("b", 900 * kKiB, 20ms);
  calls.ask("c", 200 * kKiB);  // fits beside a, held back by b until b gives up
  EXPECT_EQ(calls.order, (std::vector<std::string>{"a"}));
  calls.io.restart();
  calls.io.run_for(200ms);
  EXPECT_EQ(calls.order, (std::vector<std::string>{"a", "b refused", "c"}));
  EXPECT_EQ(calls.budget.held(), 1000 * kKiB);
  EXPECT_EQ(calls.budget.waiting(), 0u);
}

TEST(AnswerBudget, AWaiterDestroyedWithItsLoopLeavesNothingHeld) {
  AnswerBudget budget{1024 * kKiB};
  std::optional<AnswerBudget::Lease> first;
  {
    asio::io_context io;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { first = co_await budget.acquire(900 * kKiB, 10s); },
                   asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { (void)co_await budget.acquire(900 * kKiB, 10s); },
                   asio::detached);
    io.poll();
    EXPECT_EQ(budget.waiting(), 1u);
    first.reset();  // grants the waiter, whose loop never runs it again
  }
  EXPECT_EQ(budget.waiting(), 0u);
  EXPECT_EQ(budget.held(), 0u);
}

TEST(AnswerBudget, RefusalText) {
  EXPECT_EQ(answer_budget_refusal(100, 50, 30000ms),
            "answer of 100 bytes found no room in the answer budget of 50 bytes within 30000 ms");
}

}  // namespace answer_budget_test
}  // namespace dravolumen::rpc
