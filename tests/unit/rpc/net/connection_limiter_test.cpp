#include "rpc/net/connection_limiter.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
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

// A stop reaches a watched connection through the function its loop runs, and only while its
// slot is held: stop_reading ends its input as at the peer's end, cut ends both sides, and a
// slot released before its loop runs the stop keeps its descriptor untouched (it may be
// another connection's by then).
TEST(ConnectionLimiter, AStopReachesWatchedConnectionsWhileTheirSlotsAreHeld) {
  ConnectionLimiter limiter(4);
  int held[2];
  int released[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, held), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, released), 0);
  std::vector<std::function<void()>> loop;  // what the connections' loop would run
  auto post = [&loop](std::function<void()> run) { loop.push_back(std::move(run)); };
  auto kept = limiter.try_acquire();
  kept->watch(post, held[0]);
  auto gone = limiter.try_acquire();
  gone->watch(post, released[0]);

  limiter.stop_reading();
  gone.reset();  // the connection ends before its loop gets to the stop
  EXPECT_EQ(limiter.in_use(), 1u);
  for (auto& run : loop) run();
  loop.clear();
  char byte = 0;
  EXPECT_EQ(::recv(held[0], &byte, 1, MSG_DONTWAIT), 0);
  EXPECT_EQ(::recv(released[0], &byte, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(::send(held[0], "x", 1, MSG_DONTWAIT | MSG_NOSIGNAL), 1);  // writing still goes on

  limiter.cut();
  ASSERT_EQ(loop.size(), 1u);
  loop.front()();
  EXPECT_EQ(::send(held[0], "x", 1, MSG_DONTWAIT | MSG_NOSIGNAL), -1);
  for (int fd : {held[0], held[1], released[0], released[1]}) ::close(fd);
}

}  // namespace connection_limiter_test
}  // namespace dravolumen::rpc
