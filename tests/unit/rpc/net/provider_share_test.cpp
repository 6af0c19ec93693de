#include "rpc/net/provider_share.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace dravolumen::rpc {
namespace provider_share_test {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// One waiting call: whether it got its place (none while it waits), and the place it holds.
struct Waiting {
  std::optional<bool> got;
  std::optional<ProviderShare::Lease> place;
};

asio::awaitable<void> wait_for_place(ProviderShare& share, Clock::time_point deadline, Waiting& into) {
  auto acquiring = share.acquire(deadline);
  into.place = co_await std::move(acquiring);
  into.got = into.place.has_value();
}

// Runs the loop until `done` holds (bounded, a guard against hangs only).
template <class Done>
void run_until(asio::io_context& loop, Done done) {
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (!done() && Clock::now() < until) {
    loop.restart();
    loop.run_for(milliseconds(5));
  }
}

TEST(ProviderShare, WaitersGetFreedPlacesInArrivalOrderAndANewcomerCannotOvertake) {
  asio::io_context loop;
  ProviderShare share(1);
  std::optional<ProviderShare::Lease> first = share.try_acquire();
  ASSERT_TRUE(first);
  std::vector<Waiting> waiting(3);
  const auto far = Clock::now() + std::chrono::hours(1);
  for (Waiting& one : waiting) asio::co_spawn(loop, wait_for_place(share, far, one), asio::detached);
  run_until(loop, [&] { return share.waiting() == 3; });
  EXPECT_FALSE(share.try_acquire()) << "a free place goes to the queue first";

  first.reset();
  run_until(loop, [&] { return waiting[0].got.has_value(); });
  EXPECT_EQ(waiting[0].got, true);
  EXPECT_FALSE(waiting[1].got.has_value());
  waiting[0].place.reset();
  run_until(loop, [&] { return waiting[1].got.has_value(); });
  EXPECT_EQ(waiting[1].got, true);
  EXPECT_FALSE(waiting[2].got.has_value());
  waiting[1].place.reset();
  run_until(loop, [&] { return waiting[2].got.has_value(); });
  waiting[2].place.reset();
  EXPECT_EQ(share.free_places(), 1u);
  EXPECT_EQ(share.waiting(), 0u);
}

// A wait that reaches its deadline is refused then, not when a place frees; the place that
// frees later goes to the next waiter, and none is lost to the one that gave up.
TEST(ProviderShare, AWaitPastItsDeadlineIsRefusedAndLosesNoPlace) {
  asio::io_context loop;
  ProviderShare share(1);
  std::optional<ProviderShare::Lease> held = share.try_acquire();
  Waiting soon;
  Waiting patient;
  asio::co_spawn(loop, wait_for_place(share, Clock::now() + milliseconds(50), soon), asio::detached);
  asio::co_spawn(loop, wait_for_place(share, Clock::now() + std::chrono::hours(1), patient), asio::detached);
  run_until(loop, [&] { return soon.got.has_value(); });
  EXPECT_EQ(soon.got, false);
  EXPECT_FALSE(patient.got.has_value());
  EXPECT_EQ(share.waiting(), 1u);

  held.reset();
  run_until(loop, [&] { return patient.got.has_value(); });
  EXPECT_EQ(patient.got, true);
  patient.place.reset();
  EXPECT_EQ(share.free_places(), 1u);

  // A deadline already past with a free place still gets it: only a wait is bounded.
  Waiting late;
  asio::co_spawn(loop, wait_for_place(share, Clock::now() - milliseconds(1), late), asio::detached);
  run_until(loop, [&] { return late.got.has_value(); });
  EXPECT_EQ(late.got, true);
}

asio::awaitable<void> enter_into(ProviderShares& shares, ShareNeed need,
                                 std::optional<std::expected<ShareLeases, std::string>>& into) {
  auto entering = shares.enter(need);
  into = co_await std::move(entering);
}

// A call takes a place of each kind it needs; one refused at any kind holds none of them.
TEST(ProviderShares, ACallHoldsEveryKindItNeedsOrNone) {
  asio::io_context loop;
  ProviderShares shares(8);  // three of each sibling kind, two dehydrations
  ASSERT_EQ(shares.of(ProviderKind::Provenance).free_places(), 3u);
  ASSERT_EQ(shares.of(ProviderKind::Dehydration).free_places(), 2u);
  const ShareNeed dehydrates{kinds_of<ProviderKind::Dehydration, ProviderKind::Storage, ProviderKind::Provenance>,
                             milliseconds(50)};

  std::optional<std::expected<ShareLeases, std::string>> entered;
  asio::co_spawn(loop, enter_into(shares, dehydrates, entered), asio::detached);
  run_until(loop, [&] { return entered.has_value(); });
  ASSERT_TRUE(entered && *entered);
  EXPECT_EQ((*entered)->size(), 3u);
  EXPECT_EQ(shares.of(ProviderKind::Storage).free_places(), 2u);
  EXPECT_EQ(shares.of(ProviderKind::Signing).free_places(), 3u);

  // Provenance full: the next dehydration waits out its limit and gives back what it took.
  std::vector<ProviderShare::Lease> provenance;
  while (auto place = shares.of(ProviderKind::Provenance).try_acquire()) provenance.push_back(std::move(*place));
  std::optional<std::expected<ShareLeases, std::string>> refused;
  asio::co_spawn(loop, enter_into(shares, dehydrates, refused), asio::detached);
  run_until(loop, [&] { return refused.has_value(); });
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error(), "the provenance share of the provider pool stayed full for 0 s");
  EXPECT_EQ(shares.of(ProviderKind::Dehydration).free_places(), 1u);
  EXPECT_EQ(shares.of(ProviderKind::Storage).free_places(), 2u);

  entered.reset();
  EXPECT_EQ(shares.of(ProviderKind::Dehydration).free_places(), 2u);
  EXPECT_EQ(shares.of(ProviderKind::Storage).free_places(), 3u);
}

}  // namespace provider_share_test
}  // namespace dravolumen::rpc
