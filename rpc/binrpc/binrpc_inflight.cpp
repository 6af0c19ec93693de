/*
 * Tracks pending requests in two containers that must always hold the same entries: deadlines_
 * finds a request by id, and by_deadline_ orders them by time. Each admission and removal
 * therefore changes both. Expiry and the timer only look at the front of the ordered set.
 */
#include "rpc/binrpc/binrpc_inflight.hpp"

#include "core/base/log.hpp"
#include "core/base/log_targets.hpp"

namespace dravolumen::rpc {

namespace log = core::log;

InFlightRequests::Admission InFlightRequests::admit(std::uint64_t id, RpcClock::time_point deadline) {
  // On a duplicate try_emplace leaves the stored deadline alone, and returning here keeps a second
  // pair for the id out of by_deadline_.
  if (!deadlines_.try_emplace(id, deadline).second) {
    log::kBinRpcServer.trace("DuplicateRequest", {{"request_id", id}});
    return Admission::Duplicate;
  }
  by_deadline_.emplace(deadline, id);
  return Admission::Accepted;
}

bool InFlightRequests::cancel(std::uint64_t id) {
  if (!deadlines_.contains(id)) {
    log::kBinRpcServer.trace("Received cancellation, but response handler is already complete.", {{"request_id", id}});
    return false;
  }
  remove(id);
  log::kBinRpcServer.info("ReceiveCancel", {{"request_id", id}});
  return true;
}

std::vector<std::uint64_t> InFlightRequests::expire(RpcClock::time_point now) {
  std::vector<std::uint64_t> expired;
  // The bound is inclusive: with deadlines 5, 8 and 9 and now at 8, the first two go and the loop
  // stops at 9.
  while (!by_deadline_.empty() && by_deadline_.begin()->first <= now) {
    const std::uint64_t id = by_deadline_.begin()->second;
    by_deadline_.erase(by_deadline_.begin());
    deadlines_.erase(id);
    log::kBinRpcServer.error("DeadlineExceeded", {{"request_id", id}});
    expired.push_back(id);
  }
  return expired;
}

bool InFlightRequests::in_flight(std::uint64_t id, RpcClock::time_point now) {
  // The expired ids are dropped here, so a caller that needs them must call expire itself
  // beforehand.
  expire(now);
  return deadlines_.contains(id);
}

bool InFlightRequests::complete(std::uint64_t id, RpcClock::time_point now) {
  if (!in_flight(id, now)) return false;
  remove(id);
  return true;
}

bool InFlightRequests::release(std::uint64_t id) {
  if (!deadlines_.contains(id)) return false;
  remove(id);
  return true;
}

std::optional<RpcClock::time_point> InFlightRequests::next_deadline() const {
  if (by_deadline_.empty()) return std::nullopt;
  return by_deadline_.begin()->first;
}

void InFlightRequests::remove(std::uint64_t id) {
  const auto found = deadlines_.find(id);
  if (found == deadlines_.end()) return;
  // The ordered entry goes first because its key needs the deadline that found still points to.
  by_deadline_.erase({found->second, id});
  deadlines_.erase(found);
}

}  // namespace dravolumen::rpc
