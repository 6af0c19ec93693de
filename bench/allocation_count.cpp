/*
 * Counts each call of the replaced operator new, plain or aligned, in a per-thread counter before
 * the C allocator is asked, so an attempt that then throws bad_alloc is counted too. Deletes leave
 * the counter alone, so it only grows.
 */
#include "allocation_count.hpp"

#include <cstdlib>
#include <new>

namespace dravolumen::bench {
namespace {

// Per thread, so a kernel's count leaves out what other threads allocate meanwhile.
thread_local std::uint64_t g_allocations = 0;

void* counted_allocation(std::size_t size) {
  ++g_allocations;
  // malloc(0) may return null, which would read here as out of memory, so a zero size asks for one
  // byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* counted_aligned_allocation(std::size_t size, std::align_val_t alignment) {
  ++g_allocations;
  const auto align = static_cast<std::size_t>(alignment);
  // aligned_alloc wants a size that is a multiple of the alignment.
  const std::size_t rounded = (size + align - 1) / align * align;
  // For example, 100 bytes at alignment 64 round up to 128; a size of 0 rounds to 0 and takes one
  // full alignment instead.
  if (void* p = std::aligned_alloc(align, rounded == 0 ? align : rounded)) return p;
  throw std::bad_alloc();
}

}  // namespace

std::uint64_t allocation_count() { return g_allocations; }

}  // namespace dravolumen::bench

void* operator new(std::size_t size) { return dravolumen::bench::counted_allocation(size); }
void* operator new[](std::size_t size) { return dravolumen::bench::counted_allocation(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return dravolumen::bench::counted_aligned_allocation(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return dravolumen::bench::counted_aligned_allocation(size, alignment);
}
// free accepts memory from both malloc and aligned_alloc, so each delete form can ignore its size
// and alignment.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
