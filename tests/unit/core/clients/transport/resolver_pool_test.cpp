#include "core/clients/transport/resolver_pool.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace dravolumen::core {
namespace resolver_pool_test {

using namespace std::chrono_literals;

// A resolver that hangs every lookup until it is released, and counts the lookups it was given.
class HungResolver {
 public:
  NameLookup lookup() {
    return [this](const std::string&, const std::string&) -> std::expected<ResolvedSocketAddresses, std::string> {
      ++started_;
      std::unique_lock lock(mutex_);
      released_cv_.wait(lock, [this] { return released_; });
      return ResolvedSocketAddresses{};
    };
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_cv_.notify_all();
  }
  int started() const { return started_.load(); }

 private:
  std::atomic<int> started_{0};
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
};

// Releases the resolver before the pool (declared before it) joins its threads, however the
// test ends.
struct ReleaseAtEnd {
  HungResolver& resolver;
  ~ReleaseAtEnd() { resolver.release(); }
};

StreamDeadline after(std::chrono::milliseconds wait, const StopSignal* stop = nullptr) {
  return stream_deadline_after(wait, stop);
}

TEST(ResolverPool, AHungResolverHoldsAtMostTheBoundAndAFurtherLookupIsRefusedAtOnce) {
  HungResolver resolver;
  ResolverPool pool(resolver.lookup());
  const ReleaseAtEnd release{resolver};
  // Each caller gives up at its deadline; its lookup stays outstanding inside the resolver.
  for (std::size_t i = 0; i < kResolverLookups; ++i) {
    auto given_up = pool.resolve("hung.invalid", "80", after(50ms));
    ASSERT_FALSE(given_up);
    EXPECT_EQ(given_up.error().kind, StreamIoError::Kind::TimedOut) << given_up.error().text;
  }
  // The next one would wait an hour; it is refused without waiting, and no lookup is started.
  auto refused = std::async(std::launch::async, [&] { return pool.resolve("hung.invalid", "80", after(1h)); });
  ASSERT_EQ(refused.wait_for(30s), std::future_status::ready);
  auto outcome = refused.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, StreamIoError::Kind::Failed);
  EXPECT_EQ(outcome.error().text, "too many name lookups outstanding");
  for (int i = 0; i < 100 && resolver.started() < static_cast<int>(kResolverLookups); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(resolver.started(), static_cast<int>(kResolverLookups));

  // Once the resolver answers, the places come back.
  resolver.release();
  std::expected<ResolvedSocketAddresses, StreamIoError> later = std::unexpected(StreamIoError::timeout());
  for (int i = 0; i < 500; ++i) {
    later = pool.resolve("back.invalid", "80", after(5s));
    if (later) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(later) << later.error().text;
}

TEST(ResolverPool, TheStopEndsTheWaitForAHungLookup) {
  HungResolver resolver;
  ResolverPool pool(resolver.lookup());
  const ReleaseAtEnd release{resolver};
  StopSignal stop;
  auto held = std::async(std::launch::async, [&] { return pool.resolve("hung.invalid", "80", after(1h, &stop)); });
  EXPECT_EQ(held.wait_for(100ms), std::future_status::timeout);
  stop.request();
  ASSERT_EQ(held.wait_for(30s), std::future_status::ready);
  auto outcome = held.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, StreamIoError::Kind::Stopped);
  EXPECT_EQ(outcome.error().text, kServiceStoppingText);
}

}  // namespace resolver_pool_test
}  // namespace dravolumen::core
