#pragma once

// The service's counters: six atomics advanced by single additions, never reset, read with
// plain loads (a snapshot taken while others count may mix moments). The appended vertices are
// counted in stripes, as every append of every thread adds to them.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/base/striped_counter.hpp"

namespace dravolumen::core {

// A snapshot of the counters, in their fixed order.
struct ServiceMetrics {
  std::uint64_t sessions_created = 0;
  std::uint64_t sessions_resolved = 0;
  std::uint64_t vertices_appended = 0;
  std::uint64_t queries_executed = 0;
  std::uint64_t slices_checked_out = 0;
  std::uint64_t dehydrations_completed = 0;

  friend bool operator==(const ServiceMetrics&, const ServiceMetrics&) = default;
};

// A cache line per counter (the line size of the x86-64 and common ARM cores this runs on):
// threads counting different things (appends, queries, check-outs) do not take the line from
// each other.
struct EngineMetrics {
  static constexpr std::size_t kLine = 64;
  alignas(kLine) std::atomic<std::uint64_t> sessions_created{0};
  alignas(kLine) std::atomic<std::uint64_t> sessions_resolved{0};
  StripedCounter vertices_appended;
  alignas(kLine) std::atomic<std::uint64_t> queries_executed{0};
  alignas(kLine) std::atomic<std::uint64_t> slices_checked_out{0};
  alignas(kLine) std::atomic<std::uint64_t> dehydrations_completed{0};

  ServiceMetrics snapshot() const {
    constexpr auto r = std::memory_order_relaxed;
    return {sessions_created.load(r),   sessions_resolved.load(r),  vertices_appended.load(),
            queries_executed.load(r),   slices_checked_out.load(r), dehydrations_completed.load(r)};
  }
};

}  // namespace dravolumen::core
