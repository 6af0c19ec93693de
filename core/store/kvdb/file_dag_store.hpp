#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/model/core_error.hpp"
#include "core/model/ids.hpp"
#include "core/model/vertex.hpp"
#include "core/store/write_hook.hpp"

namespace dravolumen::core {

namespace kvdb {
class Environment;
struct EnvironmentOptions;
}  // namespace kvdb

// The persistent vertex store: every session's vertices, their signatures and the session's
// children, genesis and frontier sets in one LMDB file (tables and layouts in kvdb_keys.hpp
// and kvdb_environment.hpp). Rows survive the process; every answer comes from the file.
//
// All operations are blocking, thread-safe (LMDB serialises the writers; readers see the last
// commit before they began), each in its own transaction but the removal of a session. An
// append rewrites each set row it changes once per batch, in place; a set row is the whole
// set, so an append into a session of n genesis or frontier ids still copies n ids. Every failure is CoreError::Storage
// "{context}: {cause}" unless stated otherwise. Id sets keep insertion order, so a walk of an
// unchanged session yields the same sequence on every call and on both backends.
class FileDagStore {
 public:
  // Opens or creates the database file at `path` (one file, MDB_NOSUBDIR, mode 0600) and its
  // six tables in one write transaction. One environment per file per process.
  static std::expected<std::shared_ptr<FileDagStore>, CoreError> open(const std::filesystem::path& path);
  // As above with chosen map sizes (tests of a growing or a full map); the options take effect
  // only when the file is not open in this process already.
  static std::expected<std::shared_ptr<FileDagStore>, CoreError> open(const std::filesystem::path& path,
                                                                      const kvdb::EnvironmentOptions& options);
  ~FileDagStore();
  const std::filesystem::path& path() const;

  // Computes the id (failure: Storage "Failed to compute vertex ID: {}"), then stores the
  // canonical bytes, the signature and the index rows in one write transaction. Re-putting a
  // stored vertex changes nothing: the first vertex put and its signature (or its lack of one)
  // stay, as in the in-memory backend.
  std::expected<void, CoreError> put_vertex(const SessionId& session, const Vertex& vertex);
  // All vertices in one write transaction: all stored or none. Later vertices may name earlier
  // ones as parents.
  std::expected<void, CoreError> put_vertices(const SessionId& session, std::span<const Vertex> vertices);

  // The vertex with its signature and its id in the cache; nothing when no row exists.
  // The stored bytes are re-hashed: a mismatch is CoreError::HashMismatch (expected: the id
  // asked for, got: the digest of the row, both in hex). Bytes that do not decode are the
  // decoder's CoreError::Internal "Failed to deserialize vertex: {}".
  std::expected<std::optional<Vertex>, CoreError> get_vertex(const SessionId& session, const VertexId& id) const;
  std::expected<bool, CoreError> vertex_exists(const SessionId& session, const VertexId& id) const;
  // Id lists in insertion order; empty when there is no row. A stored value whose length is
  // not a multiple of 32 is Storage "Corrupt id set in {table} table: {n} bytes".
  std::expected<std::vector<VertexId>, CoreError> get_children(const SessionId& session, const VertexId& parent) const;
  std::expected<std::vector<VertexId>, CoreError> get_genesis(const SessionId& session) const;
  std::expected<std::vector<VertexId>, CoreError> get_frontier(const SessionId& session) const;
  // The breadth-first walk (core/store/dag_walk.hpp) in ONE read transaction, insertion order.
  std::expected<std::vector<Vertex>, CoreError> get_session_vertices(const SessionId& session) const;
  // The same walk, handing each vertex to `take` until it answers false; no row is read after.
  std::expected<void, CoreError> for_each_session_vertex(const SessionId& session,
                                                         const std::function<bool(Vertex&&)>& take) const;
  // The ids of the same walk, in the same order, from the index rows: the vertex rows are
  // looked up, not decoded nor re-hashed (a damaged row shows when the vertex is read).
  std::expected<std::vector<VertexId>, CoreError> get_session_vertex_ids(const SessionId& session) const;
  // Every row of the session in all tables: its set rows in one write transaction (from then
  // on the session walks empty), then the rest in write transactions of a bounded size.
  std::expected<void, CoreError> delete_session(const SessionId& session);

  // For tests of the callers' failure paths: while set, every put and delete makes its writes
  // and then aborts its transaction instead of committing it, failing with this error, so the
  // file keeps its last committed state as after a failed commit. Only this handle's
  // operations fail, not those of another handle on the same file.
  void inject_write_failure(std::optional<CoreError> failure) { write_hook_.fail_always(std::move(failure)); }
  // For tests of the callers' races: asked at the same point (see write_hook.hpp).
  void set_write_hook(WriteHook::Function hook) { write_hook_.set(std::move(hook)); }

 private:
  FileDagStore(std::shared_ptr<const kvdb::Environment> environment, std::filesystem::path path);

  std::shared_ptr<const kvdb::Environment> environment_;
  std::filesystem::path path_;
  WriteHook write_hook_;
};

}  // namespace dravolumen::core
