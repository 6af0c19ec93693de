/*
 * Routes each store operation to whichever backend the handle holds. Most members pass a generic
 * lambda to forward, so the call compiles only if both backend types offer a method of that name
 * and argument list. Streaming a session and the two-step put take a path of their own for each
 * backend, because the backends differ there.
 */
#include "core/store/dag_store.hpp"

#include "core/base/overloaded.hpp"

namespace dravolumen::core {

DagStore DagStore::memory(std::uint64_t limit) { return DagStore(std::make_shared<InMemoryDagStore>(limit)); }

// Index 0 is the first alternative of Backend, so the names depend on the order declared there.
std::string_view DagStore::backend_name() const { return backend_.index() == 0 ? "Memory" : "Kvdb"; }

template <class Result, class Call>
std::expected<Result, CoreError> DagStore::forward(Call&& call) const {
  // The explicit return type is needed: std::visit demands one type from both alternatives, while
  // the in-memory backend may answer with a plain bool or vector.
  return std::visit([&](const auto& backend) -> std::expected<Result, CoreError> { return call(*backend); },
                    backend_);
}

std::expected<std::vector<Vertex>, CoreError> DagStore::get_session_vertices(const SessionId& session) const {
  return forward<std::vector<Vertex>>([&](auto& backend) { return backend.get_session_vertices(session); });
}

std::expected<std::vector<VertexId>, CoreError> DagStore::get_session_vertex_ids(const SessionId& session) const {
  return forward<std::vector<VertexId>>([&](auto& backend) { return backend.get_session_vertex_ids(session); });
}

std::expected<void, CoreError> DagStore::for_each_session_vertex(const SessionId& session,
                                                                 const std::function<bool(Vertex&&)>& take) const {
  return forward<void>(Overloaded{
      [&](InMemoryDagStore& memory) -> std::expected<void, CoreError> {
        // The in-memory walk builds the session's vertices whole; they are handed on after it.
        auto vertices = memory.get_session_vertices(session);
        // A vertex that fails to decode ends the call here, before `take` has seen any.
        if (!vertices) return std::unexpected(std::move(vertices.error()));
        for (Vertex& vertex : *vertices) {
          // Stopping early counts as success. With 1000 vertices and a false on the second, all
          // 1000 were decoded and two handed on. The graph's lock is already released while `take`
          // runs.
          if (!take(std::move(vertex))) break;
        }
        return {};
      },
      [&](FileDagStore& file) { return file.for_each_session_vertex(session, take); },
  });
}

std::expected<void, CoreError> DagStore::put_vertex(const SessionId& session, const Vertex& vertex) const {
  return forward<void>([&](auto& backend) { return backend.put_vertex(session, vertex); });
}

DagStore::PreparedPut DagStore::prepare_put(const Vertex& vertex) const {
  if (const auto* memory = in_memory()) return (*memory)->prepare_put(vertex);
  return std::nullopt;
}

std::expected<void, CoreError> DagStore::put_prepared(const SessionId& session, const Vertex& vertex,
                                                      const PreparedPut& prepared) const {
  // A preparation that names a live graph decides where the vertex goes, and `session` is then not
  // looked up, so both must mean the same session. An empty preparation falls through to the plain
  // put.
  if (const auto* memory = in_memory(); memory && prepared) return (*memory)->put_prepared(session, vertex, *prepared);
  return put_vertex(session, vertex);
}

std::expected<void, CoreError> DagStore::put_vertices(const SessionId& session, std::span<const Vertex> vertices) const {
  // In memory, room for the whole batch is reserved before the first insert, and an id listed
  // twice is counted twice: two equal vertices costing 500 bytes each are refused when 600 are
  // left.
  return forward<void>([&](auto& backend) { return backend.put_vertices(session, vertices); });
}

std::expected<std::optional<Vertex>, CoreError> DagStore::get_vertex(const SessionId& session,
                                                                     const VertexId& id) const {
  return forward<std::optional<Vertex>>([&](auto& backend) { return backend.get_vertex(session, id); });
}

std::expected<bool, CoreError> DagStore::vertex_exists(const SessionId& session, const VertexId& id) const {
  return forward<bool>([&](auto& backend) { return backend.vertex_exists(session, id); });
}

std::expected<std::vector<VertexId>, CoreError> DagStore::get_children(const SessionId& session,
                                                                       const VertexId& parent) const {
  // In memory, a parent that was only named by a child and never stored still lists its children,
  // though get_vertex finds none.
  return forward<std::vector<VertexId>>([&](auto& backend) { return backend.get_children(session, parent); });
}

std::expected<void, CoreError> DagStore::delete_session(const SessionId& session) const {
  // In memory, a preparation made before the deletion stays usable: its put goes to a new graph
  // for the session.
  return forward<void>([&](auto& backend) { return backend.delete_session(session); });
}

}  // namespace dravolumen::core
