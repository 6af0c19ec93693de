#include "core/store/kvdb/file_dag_store.hpp"

#include <algorithm>
#include <cstring>

#include "core/base/blake3_hash.hpp"
#include "core/store/dag_walk.hpp"
#include "core/store/kvdb/kvdb_environment.hpp"
#include "core/store/kvdb/kvdb_keys.hpp"
#include "core/model/forms/vertex_cbor_decode.hpp"

namespace dravolumen::core {
namespace {

using kvdb::Table;
using kvdb::Transaction;

ByteView view_of(const auto& key) { return ByteView{key.data(), key.size()}; }

// A vertex ready to be written: its id and the bytes that id was computed from.
struct PreparedVertex {
  const Vertex* vertex;
  VertexId id;
  SharedBytes bytes;
};

std::expected<PreparedVertex, CoreError> prepare(const Vertex& vertex) {
  const std::optional<VertexId>& cached_id = vertex.cached_id();
  SharedBytes bytes = vertex.cached_canonical_bytes();
  if (!bytes) {
    // One encoding serves both the id and the record; a vertex read back from a store has its
    // id but no bytes, and its encoding error then passes unchanged.
    auto encoded = vertex.to_canonical_bytes();
    if (!encoded) {
      if (cached_id) return std::unexpected(std::move(encoded.error()));
      return std::unexpected(kvdb::storage_error("Failed to compute vertex ID", encoded.error().message()));
    }
    bytes = std::move(*encoded);
  }
  const VertexId id = cached_id ? *cached_id : VertexId{blake3(*bytes)};
  return PreparedVertex{&vertex, id, std::move(bytes)};
}

// Appends `id` to the set under `key` unless it is there already.
std::expected<void, CoreError> add_to_set(Transaction& txn, Table table, ByteView key, const VertexId& id,
                                          Bytes& scratch) {
  auto row = txn.get(table, key, "Failed to read vertex set");
  if (!row) return std::unexpected(std::move(row.error()));
  const ByteView stored = row->value_or(ByteView{});
  if (auto checked = kvdb::check_id_set(stored, kvdb::table_name(table)); !checked) return checked;
  if (kvdb::set_contains(stored, id)) return {};
  // The view points into the map, which the put below may change: copy before writing.
  scratch.assign(stored.begin(), stored.end());
  scratch.insert(scratch.end(), id.bytes.begin(), id.bytes.end());
  return txn.put(table, key, scratch, "Failed to write vertex set");
}

// The frontier without the vertex's parents, then the vertex at its end.
std::expected<void, CoreError> advance_frontier(Transaction& txn, ByteView key, const PreparedVertex& prepared,
                                                Bytes& scratch) {
  auto row = txn.get(Table::Frontiers, key, "Failed to read vertex set");
  if (!row) return std::unexpected(std::move(row.error()));
  const ByteView stored = row->value_or(ByteView{});
  if (auto checked = kvdb::check_id_set(stored, kvdb::table_name(Table::Frontiers)); !checked) return checked;
  const std::vector<VertexId>& parents = prepared.vertex->parents;
  scratch.clear();
  scratch.reserve(stored.size() + sizeof(Hash32));
  for (std::size_t i = 0, n = stored.size() / sizeof(Hash32); i < n; ++i) {
    const VertexId member = kvdb::id_at(stored, i);
    if (member == prepared.id || std::find(parents.begin(), parents.end(), member) != parents.end()) continue;
    scratch.insert(scratch.end(), member.bytes.begin(), member.bytes.end());
  }
  scratch.insert(scratch.end(), prepared.id.bytes.begin(), prepared.id.bytes.end());
  return txn.put(Table::Frontiers, key, scratch, "Failed to write vertex set");
}

std::expected<void, CoreError> write_vertex(Transaction& txn, const SessionId& session, const PreparedVertex& prepared,
                                            Bytes& scratch) {
  const kvdb::SessionVertexKey key = kvdb::session_vertex_key(session, prepared.id);
  auto existing = txn.get(Table::Vertices, key, "Failed to check vertex existence");
  if (!existing) return std::unexpected(std::move(existing.error()));
  // First write wins, as in memory: a re-put leaves the record, its signature (or its lack of
  // one) and every set as they are.
  if (existing->has_value()) return {};
  const ByteView record{prepared.bytes->data(), prepared.bytes->size()};
  if (auto put = txn.put(Table::Vertices, key, record, "Failed to insert vertex"); !put) return put;
  if (const std::optional<Signature>& signature = prepared.vertex->signature) {
    if (auto put = txn.put(Table::Signatures, key, signature->bytes(), "Failed to insert signature"); !put) return put;
  }

  for (const VertexId& parent : prepared.vertex->parents) {
    const kvdb::SessionVertexKey parent_key = kvdb::session_vertex_key(session, parent);
    if (auto added = add_to_set(txn, Table::Children, parent_key, prepared.id, scratch); !added) return added;
  }
  const kvdb::SessionKey session_key = kvdb::session_key(session);
  if (prepared.vertex->parents.empty()) {
    if (auto added = add_to_set(txn, Table::Genesis, session_key, prepared.id, scratch); !added) return added;
  }
  return advance_frontier(txn, session_key, prepared, scratch);
}

// The vertex under `key` in `txn`, checked against the id it is filed under.
std::expected<std::optional<Vertex>, CoreError> read_vertex(const Transaction& txn, const kvdb::SessionVertexKey& key,
                                                            const VertexId& id) {
  auto row = txn.get(Table::Vertices, key, "Failed to get vertex");
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<Vertex>{};
  const ByteView bytes = **row;
  auto vertex = vertex_from_canonical_bytes(bytes);
  if (!vertex) return std::unexpected(std::move(vertex.error()));
  if (const Hash32 digest = blake3(bytes); digest != id.bytes) {
    return std::unexpected(CoreError{error::HashMismatch{id.to_hex(), VertexId{digest}.to_hex()}});
  }
  auto signature = txn.get(Table::Signatures, key, "Failed to get signature");
  if (!signature) return std::unexpected(std::move(signature.error()));
  if (*signature) vertex->signature = Signature(Bytes((*signature)->begin(), (*signature)->end()));
  vertex->set_stored_id(id);
  return std::optional<Vertex>{std::move(*vertex)};
}

// The id set under `key`, read in a transaction of its own.
std::expected<std::vector<VertexId>, CoreError> read_id_set(const kvdb::Environment& env, Table table, ByteView key,
                                                            std::string_view context) {
  auto txn = Transaction::begin_read(env, "Failed to begin read");
  if (!txn) return std::unexpected(std::move(txn.error()));
  auto row = txn->get(table, key, context);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::vector<VertexId>{};
  return kvdb::decode_id_set(**row, kvdb::table_name(table));
}

// Removes every row of `table` whose key begins with `prefix`.
std::expected<void, CoreError> remove_range(Transaction& txn, Table table, const kvdb::SessionPrefix& prefix,
                                            std::string_view scan_context, std::string_view read_context,
                                            std::string_view remove_context) {
  auto keys = txn.keys_with_prefix(table, prefix, scan_context, read_context);
  if (!keys) return std::unexpected(std::move(keys.error()));
  for (const Bytes& key : *keys) {
    if (auto removed = txn.remove(table, key, remove_context); !removed) return removed;
  }
  return {};
}

}  // namespace

FileDagStore::FileDagStore(std::shared_ptr<const kvdb::Environment> environment, std::filesystem::path path)
    : environment_(std::move(environment)), path_(std::move(path)) {}

FileDagStore::~FileDagStore() = default;

std::expected<std::shared_ptr<FileDagStore>, CoreError> FileDagStore::open(const std::filesystem::path& path) {
  return open(path, kvdb::EnvironmentOptions{});
}

std::expected<std::shared_ptr<FileDagStore>, CoreError> FileDagStore::open(const std::filesystem::path& path,
                                                                           const kvdb::EnvironmentOptions& options) {
  auto environment = kvdb::Environment::open(path, options);
  if (!environment) return std::unexpected(std::move(environment.error()));
  return std::shared_ptr<FileDagStore>(new FileDagStore(std::move(*environment), path));
}

const std::filesystem::path& FileDagStore::path() const { return path_; }

std::expected<void, CoreError> FileDagStore::put_vertex(const SessionId& session, const Vertex& vertex) {
  return put_vertices(session, std::span<const Vertex>(&vertex, 1));
}

std::expected<void, CoreError> FileDagStore::put_vertices(const SessionId& session, std::span<const Vertex> vertices) {
  if (vertices.empty()) return {};
  // Ids and bytes first, so an encoding failure costs no transaction.
  std::vector<PreparedVertex> prepared;
  prepared.reserve(vertices.size());
  for (const Vertex& vertex : vertices) {
    auto ready = prepare(vertex);
    if (!ready) return std::unexpected(std::move(ready.error()));
    prepared.push_back(std::move(*ready));
  }
  // The sets are read inside the write transaction: it sees the last commit and its own
  // writes, so a batch may name its earlier vertices as parents and no other writer can slip
  // in between a set's read and its rewrite.
  return kvdb::write_transaction(
      *environment_, "Failed to begin write transaction", "Failed to commit write transaction",
      [&](Transaction& txn) -> std::expected<void, CoreError> {
        Bytes scratch;
        for (const PreparedVertex& one : prepared) {
          if (auto written = write_vertex(txn, session, one, scratch); !written) return written;
        }
        if (write_hook_.armed()) {
          std::vector<VertexId> ids;
          ids.reserve(prepared.size());
          for (const PreparedVertex& one : prepared) ids.push_back(one.id);
          if (auto failure = write_hook_.ask(ids)) return std::unexpected(std::move(*failure));  // aborts txn
        }
        return {};
      });
}

std::expected<std::optional<Vertex>, CoreError> FileDagStore::get_vertex(const SessionId& session,
                                                                         const VertexId& id) const {
  auto txn = Transaction::begin_read(*environment_, "Failed to begin read");
  if (!txn) return std::unexpected(std::move(txn.error()));
  return read_vertex(*txn, kvdb::session_vertex_key(session, id), id);
}

std::expected<bool, CoreError> FileDagStore::vertex_exists(const SessionId& session, const VertexId& id) const {
  auto txn = Transaction::begin_read(*environment_, "Failed to begin read");
  if (!txn) return std::unexpected(std::move(txn.error()));
  auto row = txn->get(Table::Vertices, kvdb::session_vertex_key(session, id), "Failed to check vertex existence");
  if (!row) return std::unexpected(std::move(row.error()));
  return row->has_value();
}

std::expected<std::vector<VertexId>, CoreError> FileDagStore::get_children(const SessionId& session,
                                                                           const VertexId& parent) const {
  return read_id_set(*environment_, Table::Children, view_of(kvdb::session_vertex_key(session, parent)),
                     "Failed to get children");
}

std::expected<std::vector<VertexId>, CoreError> FileDagStore::get_genesis(const SessionId& session) const {
  return read_id_set(*environment_, Table::Genesis, view_of(kvdb::session_key(session)), "Failed to get genesis");
}

std::expected<std::vector<VertexId>, CoreError> FileDagStore::get_frontier(const SessionId& session) const {
  return read_id_set(*environment_, Table::Frontiers, view_of(kvdb::session_key(session)), "Failed to read vertex set");
}

std::expected<std::vector<Vertex>, CoreError> FileDagStore::get_session_vertices(const SessionId& session) const {
  // One read transaction: the walk sees one committed state, so a root computed over it
  // matches some state the session really had.
  auto txn = Transaction::begin_read(*environment_, "Failed to begin read");
  if (!txn) return std::unexpected(std::move(txn.error()));
  auto genesis_row = txn->get(Table::Genesis, kvdb::session_key(session), "Failed to get genesis");
  if (!genesis_row) return std::unexpected(std::move(genesis_row.error()));
  if (!*genesis_row) return std::vector<Vertex>{};
  auto genesis = kvdb::decode_id_set(**genesis_row, kvdb::table_name(Table::Genesis));
  if (!genesis) return std::unexpected(std::move(genesis.error()));

  std::vector<Vertex> result;
  auto visit = [&](const VertexId& id) -> std::expected<void, CoreError> {
    auto vertex = read_vertex(*txn, kvdb::session_vertex_key(session, id), id);
    if (!vertex) return std::unexpected(std::move(vertex.error()));
    if (*vertex) result.push_back(std::move(**vertex));
    return {};
  };
  auto children_of = [&](const VertexId& id, std::vector<VertexId>& out) -> std::expected<void, CoreError> {
    auto row = txn->get(Table::Children, kvdb::session_vertex_key(session, id), "Failed to get children");
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
    const ByteView value = **row;
    if (auto checked = kvdb::check_id_set(value, kvdb::table_name(Table::Children)); !checked) return checked;
    // Repeats need no filtering here: the walk visits each id once.
    for (std::size_t i = 0, n = value.size() / sizeof(Hash32); i < n; ++i) out.push_back(kvdb::id_at(value, i));
    return {};
  };
  if (auto walked = walk_breadth_first(*genesis, visit, children_of); !walked) {
    return std::unexpected(std::move(walked.error()));
  }
  return result;
}

std::expected<void, CoreError> FileDagStore::delete_session(const SessionId& session) {
  // Scan and removal in one write transaction: an append that commits before it is removed
  // whole, one that commits after it keeps all its rows; no row is left without its indexes.
  const kvdb::SessionPrefix prefix = kvdb::session_prefix(session);
  const kvdb::SessionKey key = kvdb::session_key(session);
  return kvdb::write_transaction(
      *environment_, "Failed to begin write transaction", "Failed to commit write transaction",
      [&](Transaction& txn) -> std::expected<void, CoreError> {
        if (auto removed = remove_range(txn, Table::Vertices, prefix, "Failed to scan vertices",
                                        "Failed to read vertex key", "Failed to remove vertex");
            !removed) {
          return removed;
        }
        if (auto removed = remove_range(txn, Table::Children, prefix, "Failed to scan children",
                                        "Failed to read children key", "Failed to remove children entry");
            !removed) {
          return removed;
        }
        if (auto removed = remove_range(txn, Table::Signatures, prefix, "Failed to scan signatures",
                                        "Failed to read signature key", "Failed to remove signature");
            !removed) {
          return removed;
        }
        if (auto removed = txn.remove(Table::Frontiers, key, "Failed to remove frontiers entry"); !removed) {
          return removed;
        }
        if (auto removed = txn.remove(Table::Genesis, key, "Failed to remove genesis entry"); !removed) return removed;
        if (auto removed = txn.remove(Table::Metadata, key, "Failed to remove metadata entry"); !removed) {
          return removed;
        }
        if (auto failure = write_hook_.ask({})) return std::unexpected(std::move(*failure));  // aborts txn
        return {};
      });
}

}  // namespace dravolumen::core
