#pragma once

// The facade appends the benchmarks make: a session without a vertex limit, and one game
// event with an agent and two metadata members, chained on the given parents.

#include <cstdint>
#include <utility>
#include <vector>

#include "core/engine/dag_engine.hpp"
#include "rpc/binrpc/binrpc_request.hpp"

namespace dravolumen::bench {

inline core::SessionId unlimited_session(core::DagEngine& engine) {
  core::SessionConfig config = core::SessionConfig::make(core::session_type::General{});
  config.max_vertices = UINT64_MAX;
  return *engine.create_session(std::move(config));
}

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
