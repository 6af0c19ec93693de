#pragma once

// The vertex store of the engine: a closed union of the in-memory backend and the file
// backend. Every operation is scoped by session id and dispatches on the backend; both walk a
// session with the same breadth-first walk in insertion order, so a session's vertex order (and
// every Merkle root over it) is the same on both. The store knows nothing of session states,
// limits or metrics: the engine checks those before it writes.
//
// A DagStore is a cheap handle (it shares its backend); copies refer to the same store, and an
// operation in progress keeps the backend alive. Its members are const: they change the
// backend, never the handle.

#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "core/model/core_error.hpp"
#include "core/store/kvdb/file_dag_store.hpp"
#include "core/model/ids.hpp"
#include "core/store/in_memory_dag_store.hpp"
#include "core/model/vertex.hpp"

namespace dravolumen::core {

class DagStore {
 public:
  using Backend = std::variant<std::shared_ptr<InMemoryDagStore>, std::shared_ptr<FileDagStore>>;

  explicit DagStore(std::shared_ptr<InMemoryDagStore> memory) : backend_(std::move(memory)) {}
  explicit DagStore(std::shared_ptr<FileDagStore> file) : backend_(std::move(file)) {}

  // A new, empty in-memory store holding at most `limit` bytes (InMemoryDagStore's budget).
  static DagStore memory(std::uint64_t limit = UINT64_MAX);

  // "Memory" or "Kvdb", as the start log names backends.
  std::string_view backend_name() const;
  // The in-memory backend, or null when this is the file backend (and vice versa).
  const std::shared_ptr<InMemoryDagStore>* in_memory() const { return std::get_if<0>(&backend_); }
  const std::shared_ptr<FileDagStore>* file() const { return std::get_if<1>(&backend_); }

  // The session's vertices in walk order; an unknown session gives an empty list.
  std::expected<std::vector<Vertex>, CoreError> get_session_vertices(const SessionId& session) const;
  // The ids of the same walk, in the same order.
  std::expected<std::vector<VertexId>, CoreError> get_session_vertex_ids(const SessionId& session) const;
  // The same walk, handing each vertex to `take` until it answers false; the file backend
  // reads no row after that.
  std::expected<void, CoreError> for_each_session_vertex(const SessionId& session,
                                                         const std::function<bool(Vertex&&)>& take) const;
  // Stores one vertex under the id of its canonical bytes; an id the session holds already
  // changes nothing.
  std::expected<void, CoreError> put_vertex(const SessionId& session, const Vertex& vertex) const;
  // put_vertex in two steps, for a caller that holds a lock of its own around the second (the
  // engine's session write lock): prepare_put needs no lock and makes the preparation (in
  // memory, where the caller then names the session's graph it holds, see
  // InMemoryDagStore::GraphHold); put_prepared then stores the vertex, which must be the one
  // prepared. The file backend does it all in the second step.
  using PreparedPut = std::optional<InMemoryDagStore::PreparedPut>;
  PreparedPut prepare_put(const Vertex& vertex) const;
  std::expected<void, CoreError> put_prepared(const SessionId& session, const Vertex& vertex,
                                              const PreparedPut& prepared) const;
  // Stores all vertices or none (one lock in memory, one write transaction in the file).
  // Later vertices may name earlier ones as parents.
  std::expected<void, CoreError> put_vertices(const SessionId& session, std::span<const Vertex> vertices) const;
  std::expected<void, CoreError> put_vertices(const SessionId& session, std::initializer_list<Vertex> vertices) const {
    return put_vertices(session, std::span<const Vertex>(vertices.begin(), vertices.size()));
  }
  // The vertex, or none when the session does not hold the id.
  std::expected<std::optional<Vertex>, CoreError> get_vertex(const SessionId& session, const VertexId& id) const;
  std::expected<bool, CoreError> vertex_exists(const SessionId& session, const VertexId& id) const;
  // The children of `parent` in insertion order; empty for an unknown session or parent.
  std::expected<std::vector<VertexId>, CoreError> get_children(const SessionId& session, const VertexId& parent) const;
  // Everything the store holds for the session; success also when there is nothing.
  std::expected<void, CoreError> delete_session(const SessionId& session) const;

 private:
  // Calls `call` with the backend (either type) and widens a plain answer of the in-memory
  // backend into the expected the file backend gives.
  template <class Result, class Call>
  std::expected<Result, CoreError> forward(Call&& call) const;

  Backend backend_;
};

}  // namespace dravolumen::core
