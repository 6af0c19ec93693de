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
// away from the holder on every try.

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
    constexpr int kTries = 20;
    constexpr std::uint32_t kMaxPauses = 64;
    for (std::uint32_t i = 0, pauses = 1; i < kTries; ++i) {
      if (attempt()) return true;
      for (std::uint32_t p = 0; p < pauses; ++p) cpu_relax();
      if (pauses < kMaxPauses) pauses <<= 1;
    }
    return false;
  }

  Mutex mutex_;
};

}  // namespace dravolumen::core
