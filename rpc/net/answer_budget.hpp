#pragma once

// The process-wide byte budget of answers in flight: the text of a large answer counts from the
// moment it is made until its last byte is written, on every connection of every transport at
// once. An answer that finds no room waits, suspended and holding no thread, until earlier
// answers are written; first come first served (a SuspendedSemaphore counting bytes). One larger than the whole budget goes alone,
// once nothing else is held, so every answer can be written in the end. A wait that lasts past
// its limit gives up, and the caller answers with a clear error in place of the answer (its
// connection stays open).
//
// Answers of up to kAnswerBudgetFloor bytes are not counted: they are what almost every call
// gives, and a thousand connections of them hold less than the store's smallest session.
//
// Thread-safe.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "rpc/net/suspended_semaphore.hpp"

namespace dravolumen::rpc {

inline constexpr std::size_t kAnswerBudgetFloor = 64 * 1024;

class AnswerBudget {
 public:
  explicit AnswerBudget(std::uint64_t max_bytes) : room_(max_bytes) {}
  AnswerBudget(const AnswerBudget&) = delete;
  AnswerBudget& operator=(const AnswerBudget&) = delete;

  // Bytes held in the budget; given back when destroyed. Move-only. An empty lease holds none.
  using Lease = SuspendedSemaphore::Lease;

  // Room for `bytes`: at once when it fits (or is at most kAnswerBudgetFloor: an empty lease),
  // else once enough is given back, or none when `limit` passes first. Resumes on the caller's
  // executor.
  boost::asio::awaitable<std::optional<Lease>> acquire(std::uint64_t bytes, std::chrono::milliseconds limit);

  std::uint64_t max_bytes() const { return room_.capacity(); }
  std::uint64_t held() const { return room_.held(); }
  // The most ever held at once since the start (health reports it against the maximum).
  std::uint64_t peak() const { return room_.peak(); }
  std::size_t waiting() const { return room_.waiting(); }

  // Frees a buffer that held a large answer and gives the memory to the system, not to the
  // allocator's arenas, where a burst of large answers (their trees freed too by then) would
  // stay held for the life of the process. A buffer of up to kAnswerBudgetFloor bytes is kept
  // for the next answer. One connection at a time hands memory back; the others only free.
  void give_back(std::string& buffer);
  // Gives what the allocator holds free back to the system (the second half of give_back, for
  // a buffer freed elsewhere).
  void return_memory();

 private:
  SuspendedSemaphore room_;
  std::atomic<bool> trimming_{false};
};

// The error text of an answer that found no room: "answer of {n} bytes found no room in the
// answer budget of {max} bytes within {ms} ms".
std::string answer_budget_refusal(std::uint64_t bytes, std::uint64_t max_bytes, std::chrono::milliseconds limit);

}  // namespace dravolumen::rpc
