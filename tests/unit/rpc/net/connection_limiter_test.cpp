#include "rpc/net/connection_limiter.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace dravolumen::rpc {
namespace connection_limiter_test {

TEST(ConnectionLimiter, RefusesAtCapacityAndFreesASlotWhenAConnectionEnds) {
  ConnectionLimiter limiter(3);
  std::vector<ConnectionSlot> held;
  for (int i = 0; i < 3; ++i) {
    auto slot = limiter.try_acquire();
    ASSERT_TRUE(slot);
    held.push_back(std::move(*slot));
  }
  EXPECT_FALSE(limiter.try_acquire());
  EXPECT_EQ(limiter.in_use(), 3u);
  held.pop_back();
  EXPECT_EQ(limiter.in_use(), 2u);
  EXPECT_TRUE(limiter.try_acquire());  // taken and at once given back
  EXPECT_EQ(limiter.in_use(), 2u);
}

TEST(ConnectionLimiter, SlotOutlivesItsLimiterAndMovesWithoutDoubleRelease) {
  std::optional<ConnectionSlot> slot;
  {
    ConnectionLimiter limiter(1);
    slot = limiter.try_acquire();
    ConnectionSlot moved = std::move(*slot);
    EXPECT_EQ(limiter.in_use(), 1u);
    slot.emplace(std::move(moved));
    EXPECT_EQ(limiter.in_use(), 1u);
  }
  slot.reset();  // the limiter is gone: returning the slot touches only shared state
}

TEST(ConnectionLimiter, DefaultsToOneThousand) { EXPECT_EQ(ConnectionLimiter().capacity(), 1000u); }

}  // namespace connection_limiter_test
}  // namespace dravolumen::rpc
