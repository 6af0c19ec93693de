#pragma once

// The calls of the global operator new made so far by the calling thread, for a kernel that
// reports the allocations of its loop body beside its time (read before and after the loop;
// the difference over the iterations). The bench executable replaces the global operator new
// and delete (allocation_count.cpp) with ones that count and then call malloc and free.

#include <cstdint>

namespace dravolumen::bench {

std::uint64_t allocation_count();

}  // namespace dravolumen::bench
