#pragma once

// The facade appends the benchmarks make: one game event with an agent and two metadata
// members, chained on the given parents.

#include <cstdint>
#include <utility>
#include <vector>

#include "core/engine/dag_engine.hpp"
#include "rpc/binrpc/binrpc_request.hpp"

namespace dravolumen::bench {

inline rpc::AppendEventRequest game_event_request(const core::SessionId& session, std::vector<core::VertexId> parents) {
  rpc::AppendEventRequest request;
  request.session_id = session;
  request.event_type = core::event::GameEvent{"arena", "round_won"};
  request.agent = core::Did("did:key:z6Mkexample");
  request.parents = std::move(parents);
  request.metadata = {{"score", "17"}, {"zone", "north"}};
  return request;
}

}  // namespace dravolumen::bench
