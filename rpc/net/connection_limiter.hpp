#pragma once

// The cap on simultaneous connections of one listener, and its hold on them for a stop. A
// connection takes a slot when it is accepted, without waiting: with every slot taken it is
// refused at once. The slot returns when the connection ends, that is when its ConnectionSlot
// is destroyed, which may happen on any thread and after the listener itself is gone.
//
// A connection that watches its slot (its socket and its loop) can be reached by a stop:
// stop_reading() ends the input of each such connection, which then answers what it has read
// and ends by itself; cut() ends the rest at once. Both act on the connection's own loop, and
// only while its slot is held, so they never touch a descriptor the connection has closed.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace dravolumen::rpc {

inline constexpr std::size_t kMaxConnectionsPerListener = 1000;

class ConnectionSlot;

namespace connection_limiter_detail {

// Runs a function on a connection's loop.
using PostToLoop = std::function<void(std::function<void()>)>;

struct Watched {
  PostToLoop post;
  int fd = -1;
};

struct Slots {
  std::atomic<std::size_t> used{0};
  std::mutex mutex;
  std::condition_variable emptied;  // `used` fell to zero (notified under `mutex`)
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, Watched> watched;
};

}  // namespace connection_limiter_detail

class ConnectionLimiter {
 public:
  explicit ConnectionLimiter(std::size_t capacity = kMaxConnectionsPerListener);

  // A slot, or nothing when all `capacity` slots are held.
  std::optional<ConnectionSlot> try_acquire();

  std::size_t in_use() const;
  std::size_t capacity() const { return capacity_; }

  // Shuts the reading side of every watched connection (on its loop): a read waiting for the
  // next request ends as at the peer's end of input. Thread-safe.
  void stop_reading();
  // Shuts both sides of every watched connection still open. Thread-safe.
  void cut();
  // Waits until no slot is held or `until` passed; true when none is. Woken by the release
  // of the last slot, not polled.
  bool wait_until_empty(std::chrono::steady_clock::time_point until) const;

 private:
  void shut_watched(int how);
  std::size_t capacity_;
  std::shared_ptr<connection_limiter_detail::Slots> slots_;
};

// One held slot; movable, not copyable.
class ConnectionSlot {
 public:
  ConnectionSlot(ConnectionSlot&& other) noexcept;
  ConnectionSlot& operator=(ConnectionSlot&& other) noexcept;
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot();

  // Lets the limiter's stop reach the connection: `fd` is its socket, open for as long as the
  // slot is held; `post` runs a function on the loop the connection lives on (the slot is
  // released there too).
  void watch(connection_limiter_detail::PostToLoop post, int fd);

 private:
  friend class ConnectionLimiter;
  explicit ConnectionSlot(std::shared_ptr<connection_limiter_detail::Slots> slots) : slots_(std::move(slots)) {}
  void release();
  std::shared_ptr<connection_limiter_detail::Slots> slots_;
  std::uint64_t watch_id_ = 0;
};

}  // namespace dravolumen::rpc
