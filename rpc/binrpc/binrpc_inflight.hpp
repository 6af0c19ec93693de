#pragma once

// The requests in flight on one binary RPC connection, keyed by request id, each with its
// deadline on the local monotonic clock. A request is in flight from admission until its
// response is handed to the writer (complete), its client cancels it (cancel), or its
// deadline passes (expire). A request that leaves the table any other way than by complete
// gets no response, also when its operation has already run.
//
// How a connection uses it: admit each decoded Request (a duplicate id is dropped); before
// running a request, skip it unless it is still in_flight; after running it, write the
// response only if complete() says so. Expiry is checked at each of these steps and whenever
// the connection's timer for next_deadline() fires.
//
// Not thread-safe: it belongs to the one task that serves the connection.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rpc/binrpc/binrpc_request.hpp"

namespace dravolumen::rpc {

class InFlightRequests {
 public:
  enum class Admission : std::uint8_t { Accepted, Duplicate };

  // Registers a request. An id equal to that of a request still in flight is refused and
  // logged as "DuplicateRequest" (trace); the earlier request keeps its place and its deadline.
  Admission admit(std::uint64_t id, RpcClock::time_point deadline);

  // Abandons a request in flight ("ReceiveCancel"). An id that is not in flight (never sent, answered, expired)
  // changes nothing, logs "Received cancellation, but response handler is already complete."
  // and gives false.
  bool cancel(std::uint64_t id);

  // Removes every request whose deadline is at or before `now`, logging "DeadlineExceeded" at
  // ERROR for each; their ids, earliest first.
  std::vector<std::uint64_t> expire(RpcClock::time_point now);

  // Whether the request is still in flight at `now` (expired requests are removed first).
  bool in_flight(std::uint64_t id, RpcClock::time_point now);

  // The response of `id` is ready: true, and the request leaves the table, when it is still in
  // flight at `now`; false when it was cancelled or has expired, and its response is dropped.
  bool complete(std::uint64_t id, RpcClock::time_point now);

  // The earliest deadline in the table, for the connection's timer.
  std::optional<RpcClock::time_point> next_deadline() const;

  // The response of `id` was handed to the writer at a moment when it was still in flight:
  // the request leaves the table, whatever the time is now. False when it was not there.
  bool release(std::uint64_t id);

  // Whether `id` is in the table, without expiring anything.
  bool contains(std::uint64_t id) const { return deadlines_.contains(id); }

  std::size_t size() const { return deadlines_.size(); }
  bool empty() const { return deadlines_.empty(); }

 private:
  void remove(std::uint64_t id);

  std::unordered_map<std::uint64_t, RpcClock::time_point> deadlines_;
  std::set<std::pair<RpcClock::time_point, std::uint64_t>> by_deadline_;
};

}  // namespace dravolumen::rpc
