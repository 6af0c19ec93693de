#pragma once

// What benchmarks over a fresh engine share: the largest session an engine allows, chains of
// vertices to append, and a warm-up that lets every benchmark of a pair start from a heap of
// the same size.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "core/engine/dag_engine.hpp"

namespace dravolumen::bench {

// A fresh session as large as the engine lets one be (its ceiling on max_vertices). A bench
// cannot go on without it: a refusal ends the run with its text.
inline core::SessionId largest_session(core::DagEngine& engine) {
  core::SessionConfig config = core::SessionConfig::make(core::session_type::General{});
  config.max_vertices = engine.config().max_session_vertices;
  auto created = engine.create_session(std::move(config));
  if (!created) {
    std::fprintf(stderr, "bench: session refused: %s\n", created.error().message().c_str());
    std::abort();
  }
  return *created;
}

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
  const core::SessionId warm = largest_session(engine);
  (void)engine.append_batch(warm, chained_vertices(1ULL << 40, count));
  (void)engine.discard_session(warm);
}

}  // namespace dravolumen::bench
