#include "rpc/net/answer_budget.hpp"

#include <malloc.h>

#include <utility>

#include <fmt/format.h>

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's allocator keeps what is freed in its own regions; this hands their
// free pages back as the C library's trim does for its arenas.
extern "C" void __sanitizer_purge_allocator();
#endif

namespace dravolumen::rpc {

namespace asio = boost::asio;

asio::awaitable<std::optional<AnswerBudget::Lease>> AnswerBudget::acquire(std::uint64_t bytes,
                                                                        std::chrono::milliseconds limit) {
  if (bytes <= kAnswerBudgetFloor) co_return Lease{};
  // Named before the co_await: GCC 12 destroys temporaries of a co_await expression twice.
  auto waiting = room_.acquire(bytes, SuspendedSemaphore::Clock::now() + limit);
  co_return co_await std::move(waiting);
}

void AnswerBudget::give_back(std::string& buffer) {
  if (buffer.capacity() <= kAnswerBudgetFloor) return;
  std::string().swap(buffer);
  return_memory();
}

void AnswerBudget::return_memory() {
  if (trimming_.exchange(true, std::memory_order_acquire)) return;
  ::malloc_trim(0);
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_purge_allocator();
#endif
  trimming_.store(false, std::memory_order_release);
}

std::string answer_budget_refusal(std::uint64_t bytes, std::uint64_t max_bytes, std::chrono::milliseconds limit) {
  return fmt::format("answer of {} bytes found no room in the answer budget of {} bytes within {} ms", bytes,
                     max_bytes, limit.count());
}

}  // namespace dravolumen::rpc
