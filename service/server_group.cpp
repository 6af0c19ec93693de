/*
 * Keeps a run's servers as entries in one mutex-guarded state, shared with the callbacks that add
 * hands out. Each server's task marks its entry stopped through its callback, while request_stop,
 * wait_stopped and drain_connections, called in that order at shutdown, act on the same entries.
 * Stop requests, end callbacks and limiter calls run with the mutex released.
 */
#include "service/server_group.hpp"

#include <algorithm>

#include "core/base/log.hpp"

namespace dravolumen::service {
namespace {

constexpr core::log::Source kServerGroupLog{"dravolumen_service::shutdown"};
constexpr core::log::Source kServerGroupStartupLog{"dravolumen_service::startup"};

}  // namespace

std::function<void()> ServerGroup::add(Server server) {
  std::lock_guard lock(state_->mutex);
  const std::size_t index = state_->entries.size();
  state_->entries.push_back(Entry{std::move(server)});
  // Holds the shared state, so a late call stays valid after the group is gone, and an index,
  // since a later push_back may move the entries.
  return [state = state_, index] {
    std::function<void()> ended;
    {
      std::lock_guard lock(state->mutex);
      Entry& entry = state->entries[index];
      if (entry.stopped) return;
      entry.stopped = true;
      if (!entry.asked && !state->stopping) ended = entry.server.ended_by_itself;
    }
    state->changed.notify_all();
    if (ended) ended();
  };
}

void ServerGroup::request_stop() {
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    std::vector<Entry*> order;
    for (auto& entry : state_->entries) order.push_back(&entry);
    // Sorts pointers, so the indexes held by the callbacks stay right. Servers added with ranks 2,
    // 3, 0, 1 are asked as 0, 1, 2, 3; equal ranks keep their order of registration.
    std::stable_sort(order.begin(), order.end(),
                     [](const Entry* a, const Entry* b) { return a->server.stop_rank < b->server.stop_rank; });
    for (Entry* entry : order) {
      if (entry->asked) continue;
      entry->asked = true;
      if (entry->stopped) {
        kServerGroupStartupLog.debug(entry->server.already_closed);
      } else if (entry->server.request_stop) {
        stops.push_back(entry->server.request_stop);
      }
    }
  }
  // Outside the lock: a server may report its stop from inside the request.
  for (auto& stop : stops) stop();
}

bool ServerGroup::wait_stopped(std::chrono::milliseconds bound) {
  std::unique_lock lock(state_->mutex);
  // With no entries the condition holds at once, so a run that failed before its first bind does
  // not wait.
  const bool all = state_->changed.wait_for(lock, bound, [&] {
    return std::all_of(state_->entries.begin(), state_->entries.end(), [](const Entry& e) { return e.stopped; });
  });
  if (!all) {
    for (const auto& entry : state_->entries) {
      if (!entry.stopped) kServerGroupLog.warn("server task did not stop in time", {{"server", entry.server.name}});
    }
  }
  return all;
}

std::size_t ServerGroup::drain_connections(std::chrono::milliseconds bound) {
  std::vector<rpc::ConnectionLimiter*> limiters;
  {
    std::lock_guard lock(state_->mutex);
    for (const auto& entry : state_->entries) {
      if (entry.server.connections) limiters.push_back(entry.server.connections);
    }
  }
  auto open = [&limiters] {
    std::size_t count = 0;
    for (const rpc::ConnectionLimiter* limiter : limiters) count += limiter->in_use();
    return count;
  };
  for (rpc::ConnectionLimiter* limiter : limiters) limiter->stop_reading();
  // The connections end on their own loops; each limiter wakes this when its last one has.
  const auto until = std::chrono::steady_clock::now() + bound;
  // One deadline serves all limiters: with a bound of 5 s, three of them share 5 s rather than
  // taking up to 15.
  for (const rpc::ConnectionLimiter* limiter : limiters) (void)limiter->wait_until_empty(until);
  // Counted afresh before the cut, so the result is what the wait left open.
  const std::size_t left = open();
  if (left == 0) return 0;
  for (rpc::ConnectionLimiter* limiter : limiters) limiter->cut();
  kServerGroupLog.warn("connections cut at shutdown", {{"count", left}});
  return left;
}

bool ServerGroup::empty() const {
  std::lock_guard lock(state_->mutex);
  return state_->entries.empty();
}

}  // namespace dravolumen::service
