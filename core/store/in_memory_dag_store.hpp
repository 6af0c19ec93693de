#pragma once

// The in-memory backend of the vertex store: per session, the vertices by id, each parent's
// children and the genesis ids. Nothing survives the process. Thread-safe.
//
// Locking: the table of sessions is sharded (its locks are taken briefly to find or create a
// session's graph) and each session graph has its own reader-writer lock, so that writers to
// different sessions neither wait for each other nor share a lock word. A batch put takes its session's lock once: all of it or none of it.
//
// A vertex is filed under the id of its canonical bytes. Putting an id the session already
// holds changes nothing: the vertex first stored (with its signature) stays. Parents need not
// be stored (the engine checks them); a vertex none of whose ancestors is a genesis vertex is
// stored but no walk reaches it.

#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/model/core_error.hpp"
#include "core/model/id_hash.hpp"
#include "core/model/ids.hpp"
#include "core/base/sharded_map.hpp"
#include "core/model/vertex.hpp"
#include "core/store/write_hook.hpp"

namespace dravolumen::core {

class InMemoryDagStore {
 public:
  InMemoryDagStore() = default;
  InMemoryDagStore(const InMemoryDagStore&) = delete;
  InMemoryDagStore& operator=(const InMemoryDagStore&) = delete;

  // Fails only when the vertex cannot be encoded (the encoder's error), or with an injected
  // failure.
  std::expected<void, CoreError> put_vertex(const SessionId& session, Vertex vertex);
  // Computes every id first; then stores all under one lock. A failure stores nothing.
  std::expected<void, CoreError> put_vertices(const SessionId& session, std::vector<Vertex> vertices);

  // A copy of the stored vertex (signature and cached id included); none for an unknown
  // session or id.
  std::optional<Vertex> get_vertex(const SessionId& session, const VertexId& id) const;
  bool vertex_exists(const SessionId& session, const VertexId& id) const;
  // The children put naming `parent`, in the order they were put; empty when none.
  std::vector<VertexId> get_children(const SessionId& session, const VertexId& parent) const;
  // The session's parentless vertices in the order they were put.
  std::vector<VertexId> get_genesis(const SessionId& session) const;

  // The breadth-first walk (core/dag_walk.hpp) over one consistent state of the session: the
  // session's read lock is held for the walk, so a put that completes meanwhile is not seen.
  // Holding it is cheaper than copying the whole graph first and blocks only writers of this
  // session. Unknown session: empty.
  std::vector<Vertex> get_session_vertices(const SessionId& session) const;
  // The same walk, ids only: what a Merkle root needs, without copying any vertex.
  std::vector<VertexId> get_session_vertex_ids(const SessionId& session) const;

  // Removes everything of the session; success also when there is nothing.
  std::expected<void, CoreError> delete_session(const SessionId& session);

  // For tests of the callers' failure paths: while set, every put and delete fails with this
  // error and changes nothing.
  void inject_write_failure(std::optional<CoreError> failure) { write_hook_.fail_always(std::move(failure)); }
  // For tests of the callers' races: asked before every put and delete (see write_hook.hpp).
  void set_write_hook(WriteHook::Function hook) { write_hook_.set(std::move(hook)); }

 private:
  // Children and genesis are lists: an id enters them only when its vertex is first stored,
  // and once per distinct parent, so they are sets in insertion order without a hash index.
  struct SessionGraph {
    mutable std::shared_mutex mutex;
    boost::unordered_flat_map<VertexId, Vertex, VertexIdHash> vertices;
    boost::unordered_flat_map<VertexId, std::vector<VertexId>, VertexIdHash> children;
    std::vector<VertexId> genesis;

    void insert(const VertexId& id, Vertex&& vertex);
  };

  std::shared_ptr<SessionGraph> find(const SessionId& session) const;
  std::shared_ptr<SessionGraph> find_or_create(const SessionId& session);

  ShardedMap<SessionId, std::shared_ptr<SessionGraph>, SessionIdHash> sessions_;
  WriteHook write_hook_;
};

}  // namespace dravolumen::core
