#pragma once

// The reservation of an append: the append path and the branch, merge and federation paths
// take one under the session's write lock and write it before letting the lock go, so both
// sides need its full definition.

#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/container/small_vector.hpp>

#include "core/engine/dag_engine.hpp"

namespace dravolumen::core {

// What one write adds to its session once the store holds it.
struct DagEngine::Reservation {
  struct Fresh {
    std::size_t index;  // in the caller's list
    VertexId id;
    // The parents and agent of the vertex being written, viewed in place: its owner keeps the
    // vertex where it is until the reservation is written.
    std::span<const VertexId> parents;
    const Did* agent;  // none when null
    std::uint64_t bytes;
  };
  boost::container::small_vector<Fresh, 1> fresh;  // vertices new to the session, in input order
  std::uint64_t bytes = 0;
};

}  // namespace dravolumen::core
