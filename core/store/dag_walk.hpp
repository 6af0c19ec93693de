#pragma once

// The breadth-first walk of one session's graph, shared by every store backend so that all of
// them return a session's vertices in the same order: from the genesis ids in their order,
// each vertex once, after the vertex through which it was first reached, children in the order
// their index yields them. Only vertices reachable from genesis are visited.

#include <deque>
#include <expected>
#include <span>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include "core/model/core_error.hpp"
#include "core/model/ids.hpp"

namespace dravolumen::core {

// `visit(id)` -> std::expected<void, CoreError>: handles the vertex of `id` (a missing vertex
//   is not an error; the walk goes on to its children all the same).
// `children_of(id, out)` -> std::expected<void, CoreError>: appends the child ids of `id`.
// The first error of either ends the walk and is returned.
template <typename Visit, typename ChildrenOf>
std::expected<void, CoreError> walk_breadth_first(std::span<const VertexId> genesis, Visit&& visit,
                                                  ChildrenOf&& children_of) {
  std::deque<VertexId> queue(genesis.begin(), genesis.end());
  boost::unordered_flat_set<VertexId, VertexIdHash> visited;
  visited.reserve(genesis.size() * 2);
  std::vector<VertexId> children;
  while (!queue.empty()) {
    const VertexId id = queue.front();
    queue.pop_front();
    if (!visited.insert(id).second) continue;
    if (auto visited_vertex = visit(id); !visited_vertex) return std::unexpected(std::move(visited_vertex.error()));
    children.clear();
    if (auto listed = children_of(id, children); !listed) return std::unexpected(std::move(listed.error()));
    for (const VertexId& child : children) {
      if (!visited.contains(child)) queue.push_back(child);
    }
  }
  return {};
}

}  // namespace dravolumen::core
