#pragma once

// The cap on simultaneous connections of one listener. A connection takes a slot when it is
// accepted, without waiting: with every slot taken it is refused at once. The slot returns
// when the connection ends, that is when its ConnectionSlot is destroyed, which may happen on
// any thread and after the listener itself is gone.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

namespace dravolumen::rpc {

inline constexpr std::size_t kMaxConnectionsPerListener = 1000;

class ConnectionSlot;

class ConnectionLimiter {
 public:
  explicit ConnectionLimiter(std::size_t capacity = kMaxConnectionsPerListener);

  // A slot, or nothing when all `capacity` slots are held.
  std::optional<ConnectionSlot> try_acquire();

  std::size_t in_use() const;
  std::size_t capacity() const { return capacity_; }

 private:
  std::size_t capacity_;
  std::shared_ptr<std::atomic<std::size_t>> used_;
};

// One held slot; movable, not copyable.
class ConnectionSlot {
 public:
  ConnectionSlot(ConnectionSlot&& other) noexcept = default;
  ConnectionSlot& operator=(ConnectionSlot&& other) noexcept;
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot();

 private:
  friend class ConnectionLimiter;
  explicit ConnectionSlot(std::shared_ptr<std::atomic<std::size_t>> used) : used_(std::move(used)) {}
  void release();
  std::shared_ptr<std::atomic<std::size_t>> used_;
};

}  // namespace dravolumen::rpc
