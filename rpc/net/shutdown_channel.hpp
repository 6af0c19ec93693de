#pragma once

// The stop signal of a server: a latest-value boolean shared by the executable (senders) and
// the servers (receivers). A server serves until it sees true. When every sender made from a
// channel is gone, the channel is closed; whether a closed channel stops a server is that
// server's choice (the binary RPC servers ignore it and serve on).
//
// Thread-safe. No Asio here: a receiver learns of a change through a callback, which the
// server turns into work on its own executor.

#include <cstdint>
#include <functional>
#include <memory>

namespace dravolumen::rpc {

struct ShutdownChannelState;

enum class ShutdownEvent : std::uint8_t {
  Requested,    // the value became true
  SendersGone,  // the last sender went away while the value was still false
};

// Keeps a callback registered; dropping it unregisters the callback, and once the destructor
// returns the callback is neither running nor will it run.
class ShutdownSubscription {
 public:
  ShutdownSubscription() = default;
  ShutdownSubscription(std::shared_ptr<ShutdownChannelState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  ShutdownSubscription(ShutdownSubscription&& other) noexcept;
  ShutdownSubscription& operator=(ShutdownSubscription&& other) noexcept;
  ~ShutdownSubscription();

 private:
  void reset();
  std::shared_ptr<ShutdownChannelState> state_;
  std::uint64_t id_ = 0;
};

// One sender of the channel; copies are further senders.
class ShutdownSender {
 public:
  explicit ShutdownSender(std::shared_ptr<ShutdownChannelState> state);
  ShutdownSender(const ShutdownSender& other);
  ShutdownSender& operator=(const ShutdownSender& other);
  ShutdownSender(ShutdownSender&& other) noexcept = default;
  ShutdownSender& operator=(ShutdownSender&& other) noexcept;
  ~ShutdownSender();

  // Replaces the value; true wakes every receiver that has not yet seen true.
  void send(bool value) const;

 private:
  void release();
  std::shared_ptr<ShutdownChannelState> state_;
};

// The receiving side; copies observe the same value.
class ShutdownReceiver {
 public:
  explicit ShutdownReceiver(std::shared_ptr<ShutdownChannelState> state) : state_(std::move(state)) {}

  bool value() const;
  // True once senders were made and every one of them is gone.
  bool closed() const;

  // `callback` runs once with Requested when the value is (or becomes) true, or once with
  // SendersGone when the channel is (or becomes) closed first; never both. It runs on the
  // sender's thread, or on this one when the event has already happened, while the channel's
  // lock is held: it must only hand work elsewhere (post to an executor) and must not touch
  // the channel.
  [[nodiscard]] ShutdownSubscription subscribe(std::function<void(ShutdownEvent)> callback) const;

 private:
  std::shared_ptr<ShutdownChannelState> state_;
};

// The channel itself: it makes senders and receivers and counts as neither. A server holds
// one and hands out senders; the executable may equally make one and hand the server a
// receiver.
class ShutdownChannel {
 public:
  explicit ShutdownChannel(bool initial = false);

  ShutdownSender sender() const { return ShutdownSender(state_); }
  ShutdownReceiver receiver() const { return ShutdownReceiver(state_); }

 private:
  std::shared_ptr<ShutdownChannelState> state_;
};

}  // namespace dravolumen::rpc
