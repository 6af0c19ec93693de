#pragma once

// Hints that ask the core to bring lines in for writing before the code reaches them. Where a
// lock hands a structure from core to core, each line the new holder touches has to come from
// the previous holder's cache; asked for together as the lock is taken, they arrive in one
// round trip instead of one after another. A hint never faults, whatever the address.

#include <cstddef>
#include <cstdint>

namespace dravolumen::core {

inline constexpr std::size_t kCacheLine = 64;

inline void prefetch_for_write(const void* at) { __builtin_prefetch(at, 1, 3); }

// The lines an append at the end of a sequence writes, given its last element: that one's and
// the one after it, where the new element may start.
template <class T>
void prefetch_past_for_write(const T& last) {
  prefetch_for_write(&last);
  prefetch_for_write(&last + 1);
}

// Every line [begin, begin + size) touches; nothing for an empty range.
inline void prefetch_range_for_write(const void* begin, std::size_t size) {
  if (size == 0) return;
  const auto first = reinterpret_cast<std::uintptr_t>(begin) & ~(kCacheLine - 1);
  const auto last = reinterpret_cast<std::uintptr_t>(begin) + size - 1;
  for (std::uintptr_t line = first; line <= last; line += kCacheLine) {
    prefetch_for_write(reinterpret_cast<const void*>(line));
  }
}

}  // namespace dravolumen::core
