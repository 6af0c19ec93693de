#pragma once

// A counter split over cache lines: each thread adds to the stripe its id hashes to, so threads
// counting at once (appends into one session from many connections) do not take one line from
// each other on every addition. A read adds the stripes up; taken while others count, it may
// mix moments, as a plain atomic read would.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>

namespace dravolumen::core {

class StripedCounter {
 public:
  void add(std::uint64_t n) { stripes_[stripe_of_this_thread()].value.fetch_add(n, std::memory_order_relaxed); }

  std::uint64_t load() const {
    std::uint64_t total = 0;
    for (const Stripe& stripe : stripes_) total += stripe.value.load(std::memory_order_relaxed);
    return total;
  }

 private:
  static constexpr std::size_t kStripes = 16;  // a power of two
  static constexpr std::size_t kLine = 64;
  struct alignas(kLine) Stripe {
    std::atomic<std::uint64_t> value{0};
  };

  static std::size_t stripe_of_this_thread() {
    // Thread ids are addresses, alike in their low bits: a multiplicative hash spreads them.
    const std::uint64_t id = std::hash<std::thread::id>{}(std::this_thread::get_id());
    return static_cast<std::size_t>((id * 0x9E3779B97F4A7C15ULL) >> 60);
  }
  static_assert(kStripes == 16, "the hash keeps the top four bits");

  std::array<Stripe, kStripes> stripes_;
};

}  // namespace dravolumen::core
