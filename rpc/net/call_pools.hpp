#pragma once

// The two pools a call may leave its connection's loop for, and the place a call runs.
// Which place an operation gets is decided in one rule (rpc/service/call_placement.hpp).
//
//   Loop          the connection's own loop runs it, between its reads and writes
//   RequestPool   threads as many as the cores, for engine work that takes long or grows with
//                 the data (a whole frontier, a query, a walk, the file store) and the
//                 encoding of its answer; none of it waits on another process
//   ProviderPool  threads that may block for a sibling service's time limits (signing,
//                 storage, provenance, gossip, federation checks, token verification,
//                 discovery), so that a provider that hangs holds only the calls that need it
//
// Beside the pools, what bounds the calls that wait on siblings: the shares of the provider pool
// per sibling kind (provider_share.hpp), which a call enters before it leaves for that pool,
// and the stop signal that ends every such wait when the service stops; and the byte budget of
// the answers every transport writes and of the requests being read. Each may be absent (tests, tools): then no bound.
//
// Non-owning: the pools outlive every connection and every I/O loop that hands them work.

#include <cstdint>

#include "core/clients/transport/stop_signal.hpp"
#include "rpc/net/answer_budget.hpp"
#include "rpc/net/provider_share.hpp"
#include "rpc/net/worker_pool.hpp"

namespace dravolumen::rpc {

enum class CallPlace : std::uint8_t { Loop, RequestPool, ProviderPool };

struct CallPools {
  WorkerPool* requests = nullptr;
  WorkerPool* providers = nullptr;
  ProviderShares* shares = nullptr;
  const core::StopSignal* outbound_stop = nullptr;
  AnswerBudget* answers = nullptr;
  // The byte budget of begun, not yet whole requests across every connection (the same
  // mechanism as the answers').
  AnswerBudget* begun_requests = nullptr;

  CallPools() = default;
  CallPools(WorkerPool& request_pool, WorkerPool& provider_pool)
      : requests(&request_pool), providers(&provider_pool) {}
  // One pool serving both (tests, tools).
  CallPools(WorkerPool& both) : requests(&both), providers(&both) {}  // NOLINT: implicit on purpose

  // The pool of a place other than Loop.
  WorkerPool& at(CallPlace place) const { return place == CallPlace::ProviderPool ? *providers : *requests; }
};

}  // namespace dravolumen::rpc
