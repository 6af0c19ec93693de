#pragma once

// A mutex that tries for a short while before it sleeps. Most sections it guards (a shard's
// table, a session's sets and graph) take well under a microsecond, while on a virtual machine
// a waiter that sleeps costs several microseconds to put down and to wake: sleeping at once
// turns every contended hand-off into system calls on both sides, the holder's unlock included,
// and makes threads sharing a session slower than one thread alone. The tries are bounded
// (about 20 µs in all), so a waiter behind a holder that blocks for long, such as a file-store
// write, goes to sleep rather than burning its core.
//
// Wraps a standard mutex: they expose no state to spin on, so this retries the lock between
// pauses that double up to a limit, which keeps spinning waiters from taking the lock's line
// away from the holder on every try. The limit is short (8 pauses, about 160 ns): the sections
// are short too, and a waiter deep in a long pause when the lock comes free leaves it idle.

#include <atomic>
#include <cstdint>

namespace dravolumen::core {

// One pause of a spin-wait: lets the core's sibling run and saves power.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

template <class Mutex>
class SpinningMutex {
 public:
  void lock() {
    if (!spin([this] { return mutex_.try_lock(); })) mutex_.lock();
  }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }

  // Only for a shared mutex.
  void lock_shared() {
    if (!spin([this] { return mutex_.try_lock_shared(); })) mutex_.lock_shared();
  }
  bool try_lock_shared() { return mutex_.try_lock_shared(); }
  void unlock_shared() { mutex_.unlock_shared(); }

 private:
  template <class Try>
  static bool spin(Try&& attempt) {
    constexpr int kTries = 128;
    constexpr std::uint32_t kMaxPauses = 8;
    for (std::uint32_t i = 0, pauses = 1; i < kTries; ++i) {
      if (attempt()) return true;
      for (std::uint32_t p = 0; p < pauses; ++p) cpu_relax();
      if (pauses < kMaxPauses) pauses <<= 1;
    }
    return false;
  }

  Mutex mutex_;
};

// An exclusive lock of its own on one 32-bit word: 0 free, 1 held, 2 held with sleepers. A
// waiter spins reading the word, which leaves the line shared until the holder lets it go,
// where retrying a standard mutex would take the line from the holder each time. It sleeps on
// the word once one holder has kept the lock for a whole spin (about 20 µs): a holder that
// blocks, such as a file-store write, or one the kernel has put aside. While the lock keeps
// changing hands the waiter spins on, up to about 300 µs in all: a queue of short holders is
// moving, its waiters are served within microseconds, and each one that slept would cost a
// wake-up system call on both sides (eight threads appending into one session take about a
// fifth less per append than when their waiters slept after 20 µs regardless). Each holder
// counts its acquisition beside the word, on the line the acquisition has just taken.
// Aligned so that the count and the word share a line.
class alignas(8) SpinningExclusiveMutex {
 public:
  void lock() {
    if (try_lock()) return;
    std::uint32_t seen = acquisitions_.load(std::memory_order_relaxed);
    for (std::uint32_t spun = 0, left = kSpinPauses; spun < kMostSpinPauses && left != 0; ++spun, --left) {
      cpu_relax();
      if (const std::uint32_t now = acquisitions_.load(std::memory_order_relaxed); now != seen) {
        seen = now;
        left = kSpinPauses;
      }
      if (state_.load(std::memory_order_relaxed) == 0 && try_lock()) return;
    }
    // Marked as slept on: whoever unlocks it then wakes a sleeper.
    while (state_.exchange(2, std::memory_order_acquire) != 0) state_.wait(2, std::memory_order_relaxed);
    count_acquisition();
  }
  bool try_lock() {
    std::uint32_t expected = 0;
    if (!state_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) return false;
    count_acquisition();
    return true;
  }
  void unlock() {
    if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
  }

 private:
  // Only the holder writes the count, so a plain increment will do.
  void count_acquisition() {
    acquisitions_.store(acquisitions_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  static constexpr std::uint32_t kSpinPauses = 1000;  // about 20 µs
  static constexpr std::uint32_t kMostSpinPauses = 16 * kSpinPauses;
  std::atomic<std::uint32_t> state_{0};
  std::atomic<std::uint32_t> acquisitions_{0};
};

}  // namespace dravolumen::core
