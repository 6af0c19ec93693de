#pragma once

// The process-wide byte budget of answers in flight: the text of a large answer counts from the
// moment it is made until its last byte is written, on every connection of every transport at
// once. An answer that finds no room waits, suspended and holding no thread, until earlier
// answers are written; first come first served. One larger than the whole budget goes alone,
// once nothing else is held, so every answer can be written in the end. A wait that lasts past
// its limit gives up, and the caller answers with a clear error in place of the answer (its
// connection stays open).
//
// Answers of up to kAnswerBudgetFloor bytes are not counted: they are what almost every call
// gives, and a thousand connections of them hold less than the store's smallest session.
//
// Thread-safe. Must outlive every call that waits on it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace dravolumen::rpc {

inline constexpr std::size_t kAnswerBudgetFloor = 64 * 1024;

class AnswerBudget {
 public:
  explicit AnswerBudget(std::uint64_t max_bytes) : max_bytes_(max_bytes) {}
  AnswerBudget(const AnswerBudget&) = delete;
  AnswerBudget& operator=(const AnswerBudget&) = delete;

  // Bytes held in the budget; given back when destroyed. Move-only. An empty lease holds none.
  class Lease {
   public:
    Lease() = default;
    Lease(AnswerBudget* owner, std::uint64_t bytes) : owner_(owner), bytes_(bytes) {}
    Lease(Lease&& other) noexcept : owner_(other.owner_), bytes_(other.bytes_) { other.owner_ = nullptr; }
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    ~Lease() { reset(); }
    void reset();

   private:
    AnswerBudget* owner_ = nullptr;
    std::uint64_t bytes_ = 0;
  };

  // Room for `bytes`: at once when it fits (or is at most kAnswerBudgetFloor: an empty lease),
  // else once enough is given back, or none when `limit` passes first. Resumes on the caller's
  // executor.
  boost::asio::awaitable<std::optional<Lease>> acquire(std::uint64_t bytes, std::chrono::milliseconds limit);

  std::uint64_t max_bytes() const { return max_bytes_; }
  std::uint64_t held() const;
  // The most ever held at once since the start (health reports it against the maximum).
  std::uint64_t peak() const;
  std::size_t waiting() const;

  // Frees a buffer that held a large answer and gives the memory to the system, not to the
  // allocator's arenas, where a burst of large answers (their trees freed too by then) would
  // stay held for the life of the process. A buffer of up to kAnswerBudgetFloor bytes is kept
  // for the next answer. One connection at a time hands memory back; the others only free.
  void give_back(std::string& buffer);
  // Gives what the allocator holds free back to the system (the second half of give_back, for
  // a buffer freed elsewhere).
  void return_memory();

 private:
  struct Waiter;
  bool fits_locked(std::uint64_t bytes) const;
  void take_locked(std::uint64_t bytes);
  void release(std::uint64_t bytes);
  void abandon(const Waiter& waiter);
  // Hands room to the waiters at the front that now fit, in order; the caller then wakes them.
  std::deque<std::shared_ptr<Waiter>> grant_locked();
  // Ends each granted waiter's wait on its own executor, where its timer lives.
  static void wake(std::deque<std::shared_ptr<Waiter>>& granted);

  const std::uint64_t max_bytes_;
  mutable std::mutex mutex_;
  std::uint64_t held_ = 0;
  std::uint64_t peak_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiters_;
  std::atomic<bool> trimming_{false};
};

// The error text of an answer that found no room: "answer of {n} bytes found no room in the
// answer budget of {max} bytes within {ms} ms".
std::string answer_budget_refusal(std::uint64_t bytes, std::uint64_t max_bytes, std::chrono::milliseconds limit);

}  // namespace dravolumen::rpc
