#include "rpc/net/shutdown_channel.hpp"

#include <map>
#include <mutex>
#include <utility>

namespace dravolumen::rpc {

struct ShutdownChannelState {
  std::mutex mutex;
  bool value = false;
  std::uint64_t senders = 0;
  bool had_sender = false;
  std::uint64_t next_id = 1;
  // Callbacks that have not fired yet; each fires once and is then removed.
  std::map<std::uint64_t, std::function<void(ShutdownEvent)>> pending;

  bool closed() const { return had_sender && senders == 0; }

  // Fires and forgets every pending callback. Called with `mutex` held.
  void fire(ShutdownEvent event) {
    auto callbacks = std::exchange(pending, {});
    for (auto& [id, callback] : callbacks) callback(event);
  }
};

ShutdownChannel::ShutdownChannel(bool initial) : state_(std::make_shared<ShutdownChannelState>()) {
  state_->value = initial;
}

// ---- senders ---------------------------------------------------------------------------------

ShutdownSender::ShutdownSender(std::shared_ptr<ShutdownChannelState> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
  state_->had_sender = true;
}

ShutdownSender::ShutdownSender(const ShutdownSender& other) : ShutdownSender(other.state_) {}

ShutdownSender& ShutdownSender::operator=(const ShutdownSender& other) {
  if (this != &other) *this = ShutdownSender(other);
  return *this;
}

ShutdownSender& ShutdownSender::operator=(ShutdownSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

ShutdownSender::~ShutdownSender() { release(); }

void ShutdownSender::release() {
  // The reference is taken out first and dropped only after the lock: it may be the state's
  // last, and the state owns the mutex the lock releases.
  const std::shared_ptr<ShutdownChannelState> state = std::move(state_);
  if (!state) return;
  std::lock_guard lock(state->mutex);
  if (--state->senders == 0 && !state->value) state->fire(ShutdownEvent::SendersGone);
}

void ShutdownSender::send(bool value) const {
  std::lock_guard lock(state_->mutex);
  state_->value = value;
  if (value) state_->fire(ShutdownEvent::Requested);
}

// ---- receivers -------------------------------------------------------------------------------

bool ShutdownReceiver::value() const {
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

bool ShutdownReceiver::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed();
}

ShutdownSubscription ShutdownReceiver::subscribe(std::function<void(ShutdownEvent)> callback) const {
  std::lock_guard lock(state_->mutex);
  if (state_->value) {
    callback(ShutdownEvent::Requested);
    return {};
  }
  if (state_->closed()) {
    callback(ShutdownEvent::SendersGone);
    return {};
  }
  const std::uint64_t id = state_->next_id++;
  state_->pending.emplace(id, std::move(callback));
  return ShutdownSubscription(state_, id);
}

// ---- subscriptions ---------------------------------------------------------------------------

ShutdownSubscription::ShutdownSubscription(ShutdownSubscription&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {}

ShutdownSubscription& ShutdownSubscription::operator=(ShutdownSubscription&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
  }
  return *this;
}

ShutdownSubscription::~ShutdownSubscription() { reset(); }

void ShutdownSubscription::reset() {
  // As in ShutdownSender::release: the last reference must outlive the lock on its mutex.
  const std::shared_ptr<ShutdownChannelState> state = std::move(state_);
  if (!state) return;
  std::lock_guard lock(state->mutex);
  state->pending.erase(id_);
}

}  // namespace dravolumen::rpc
