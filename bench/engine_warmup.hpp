#pragma once

// What benchmarks over a fresh engine share: chains of vertices to append, and a warm-up that
// lets every benchmark of a pair start from a heap of the same size.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/engine/dag_engine.hpp"

namespace dravolumen::bench {

// `count` chained vertices with distinct timestamps from `first`, caches empty.
inline std::vector<core::Vertex> chained_vertices(std::uint64_t first, std::size_t count) {
  std::vector<core::Vertex> out;
  out.reserve(count);
  std::optional<core::VertexId> previous;
  for (std::size_t i = 0; i < count; ++i) {
    std::vector<core::VertexId> parents;
    if (previous) parents.push_back(*previous);
    out.push_back(core::Vertex::make(core::event::AgentAction{"step"}, std::move(parents), core::Did("did:key:a"),
                                     std::nullopt, {}, core::Timestamp{first + i}));
    previous = *out.back().id();
  }
  return out;
}

// Appends `count` vertices into a session it then discards, untimed: of two benchmarks on fresh
// engines, the first would otherwise pay alone for the process's first touch of the memory the
// second reuses, which moved their ratio by a third from run to run.
inline void warm_engine_heap(core::DagEngine& engine, std::size_t count) {
  core::SessionConfig config = core::SessionConfig::make(core::session_type::General{});
  config.max_vertices = UINT64_MAX;
  const core::SessionId warm = *engine.create_session(std::move(config));
  (void)engine.append_batch(warm, chained_vertices(1ULL << 40, count));
  (void)engine.discard_session(warm);
}

}  // namespace dravolumen::bench
