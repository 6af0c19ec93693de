#include "core/store/kvdb/file_dag_store.hpp"

#include <algorithm>
#include <cstring>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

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

// What a batch changes in its session's id-set rows, gathered while its vertex rows are
// written, so that each set row is rewritten once per batch however many vertices touch it.
// No membership scan is needed: a vertex whose row did not exist yet cannot be in any set
// (the sets take an id only in the transaction that writes its row, and a session's removal
// takes its sets first).
struct SetChanges {
  // The new children of each parent, parents in the order first named.
  std::vector<std::pair<VertexId, std::vector<VertexId>>> children;
  boost::unordered_flat_map<VertexId, std::size_t, VertexIdHash> child_list_of;
  std::vector<VertexId> genesis;
  // The vertices written, in order, with their parents (each once).
  std::vector<std::pair<VertexId, std::vector<VertexId>>> fresh;

  void add(const VertexId& id, const std::vector<VertexId>& parents) {
    std::vector<VertexId> distinct;
    distinct.reserve(parents.size());
    for (const VertexId& parent : parents) {
      if (std::find(distinct.begin(), distinct.end(), parent) != distinct.end()) continue;
      distinct.push_back(parent);
      auto [slot, inserted] = child_list_of.try_emplace(parent, children.size());
      if (inserted) children.emplace_back(parent, std::vector<VertexId>{});
      children[slot->second].second.push_back(id);
    }
    if (distinct.empty()) genesis.push_back(id);
    fresh.emplace_back(id, std::move(distinct));
  }
};

// Replaces the id set under `key` by its ids that `keep` accepts followed by `appended`,
// written in place into the room reserved for the new value. A short old value may move when
// the row is rewritten and is copied to `scratch` first; a long one stays where it is (see
// Transaction::reserve), which is what keeps the rewrite of a wide row one copy.
template <typename Keep>
std::expected<void, CoreError> rewrite_set(Transaction& txn, Table table, ByteView key, Keep&& keep,
                                           std::span<const VertexId> appended, Bytes& scratch) {
  auto row = txn.get(table, key, "Failed to read vertex set");
  if (!row) return std::unexpected(std::move(row.error()));
  ByteView stored = row->value_or(ByteView{});
  if (auto checked = kvdb::check_id_set(stored, kvdb::table_name(table)); !checked) return checked;
  if (stored.size() < txn.environment().inline_value_limit()) {
    scratch.assign(stored.begin(), stored.end());
    stored = ByteView{scratch.data(), scratch.size()};
  }
  constexpr std::size_t kId = sizeof(Hash32);
  const std::size_t old_count = stored.size() / kId;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < old_count; ++i) kept += keep(stored.data() + i * kId) ? 1 : 0;
  auto room = txn.reserve(table, key, (kept + appended.size()) * kId, "Failed to write vertex set");
  if (!room) return std::unexpected(std::move(room.error()));
  std::uint8_t* out = room->data();
  if (kept == old_count) {
    if (!stored.empty()) std::memcpy(out, stored.data(), stored.size());
    out += stored.size();
  } else {
    for (std::size_t i = 0; i < old_count; ++i) {
      const std::uint8_t* member = stored.data() + i * kId;
      if (!keep(member)) continue;
      std::memcpy(out, member, kId);
      out += kId;
    }
  }
  for (const VertexId& id : appended) {
    std::memcpy(out, id.bytes.data(), kId);
    out += kId;
  }
  return {};
}

// The frontier: the old one without the batch's parents (and its own ids), then each new
// vertex that no later vertex of the batch names as a parent.
std::expected<void, CoreError> rewrite_frontier(Transaction& txn, ByteView key, const SetChanges& changes,
                                                Bytes& scratch) {
  std::vector<VertexId> dropped;
  for (const auto& [id, parents] : changes.fresh) {
    dropped.push_back(id);
    dropped.insert(dropped.end(), parents.begin(), parents.end());
  }
  std::sort(dropped.begin(), dropped.end());
  dropped.erase(std::unique(dropped.begin(), dropped.end()), dropped.end());
  std::vector<VertexId> appended;
  appended.reserve(changes.fresh.size());
  if (changes.fresh.size() == 1) {
    appended.push_back(changes.fresh.front().first);
  } else {
    boost::unordered_flat_set<VertexId, VertexIdHash> named_later;
    for (auto it = changes.fresh.rbegin(); it != changes.fresh.rend(); ++it) {
      if (!named_later.contains(it->first)) appended.push_back(it->first);
      named_later.insert(it->second.begin(), it->second.end());
    }
    std::reverse(appended.begin(), appended.end());
  }
  auto keep = [&](const std::uint8_t* member) {
    VertexId id;
    std::memcpy(id.bytes.data(), member, id.bytes.size());
    return !std::binary_search(dropped.begin(), dropped.end(), id);
  };
  return rewrite_set(txn, Table::Frontiers, key, keep, appended, scratch);
}

// Writes the batch's vertex rows (a stored id is left as it is: first write wins, as in
// memory, signature or its lack included), then each set row it changes once.
std::expected<void, CoreError> write_batch(Transaction& txn, const SessionId& session,
                                           std::span<const PreparedVertex> prepared) {
  SetChanges changes;
  for (const PreparedVertex& one : prepared) {
    const kvdb::SessionVertexKey key = kvdb::session_vertex_key(session, one.id);
    const ByteView record{one.bytes->data(), one.bytes->size()};
    auto inserted = txn.put_new(Table::Vertices, key, record, "Failed to insert vertex");
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    if (!*inserted) continue;
    if (const std::optional<Signature>& signature = one.vertex->signature) {
      if (auto put = txn.put(Table::Signatures, key, signature->bytes(), "Failed to insert signature"); !put) return put;
    }
    changes.add(one.id, one.vertex->parents);
  }
  if (changes.fresh.empty()) return {};

  Bytes scratch;
  auto keep_all = [](const std::uint8_t*) { return true; };
  for (const auto& [parent, children] : changes.children) {
    const kvdb::SessionVertexKey key = kvdb::session_vertex_key(session, parent);
    if (auto written = rewrite_set(txn, Table::Children, key, keep_all, children, scratch); !written) return written;
  }
  const kvdb::SessionKey session_key = kvdb::session_key(session);
  if (!changes.genesis.empty()) {
    if (auto written = rewrite_set(txn, Table::Genesis, session_key, keep_all, changes.genesis, scratch); !written) {
      return written;
    }
  }
  return rewrite_frontier(txn, session_key, changes, scratch);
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

// The breadth-first walk of the session in `txn`: `visit(id) -> std::expected<bool, CoreError>`
// for each id reached, false to end the walk there.
template <typename Visit>
std::expected<void, CoreError> walk_session(const Transaction& txn, const SessionId& session, Visit&& visit) {
  auto genesis_row = txn.get(Table::Genesis, kvdb::session_key(session), "Failed to get genesis");
  if (!genesis_row) return std::unexpected(std::move(genesis_row.error()));
  if (!*genesis_row) return {};
  auto genesis = kvdb::decode_id_set(**genesis_row, kvdb::table_name(Table::Genesis));
  if (!genesis) return std::unexpected(std::move(genesis.error()));
  bool stopped = false;
  auto visit_once = [&](const VertexId& id) -> std::expected<void, CoreError> {
    if (stopped) return {};
    auto go_on = visit(id);
    if (!go_on) return std::unexpected(std::move(go_on.error()));
    stopped = !*go_on;
    return {};
  };
  auto children_of = [&](const VertexId& id, std::vector<VertexId>& out) -> std::expected<void, CoreError> {
    if (stopped) return {};  // what is queued drains without reading another row
    auto row = txn.get(Table::Children, kvdb::session_vertex_key(session, id), "Failed to get children");
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
    const ByteView value = **row;
    if (auto checked = kvdb::check_id_set(value, kvdb::table_name(Table::Children)); !checked) return checked;
    // Repeats need no filtering here: the walk visits each id once.
    for (std::size_t i = 0, n = value.size() / sizeof(Hash32); i < n; ++i) out.push_back(kvdb::id_at(value, i));
    return {};
  };
  return walk_breadth_first(*genesis, visit_once, children_of);
}

// Rows of one session removed per write transaction, so that removing a large session neither
// holds the writer lock for long nor outgrows what one transaction may change.
constexpr std::size_t kRemovalRowsPerTransaction = 4096;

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
        if (auto written = write_batch(txn, session, prepared); !written) return written;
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
  std::vector<Vertex> result;
  auto walked = for_each_session_vertex(session, [&](Vertex&& vertex) {
    result.push_back(std::move(vertex));
    return true;
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return result;
}

std::expected<void, CoreError> FileDagStore::for_each_session_vertex(
    const SessionId& session, const std::function<bool(Vertex&&)>& take) const {
  // One read transaction: the walk sees one committed state, so a root computed over it
  // matches some state the session really had.
  auto txn = Transaction::begin_read(*environment_, "Failed to begin read");
  if (!txn) return std::unexpected(std::move(txn.error()));
  return walk_session(*txn, session, [&](const VertexId& id) -> std::expected<bool, CoreError> {
    auto vertex = read_vertex(*txn, kvdb::session_vertex_key(session, id), id);
    if (!vertex) return std::unexpected(std::move(vertex.error()));
    if (!*vertex) return true;
    return take(std::move(**vertex));
  });
}

std::expected<std::vector<VertexId>, CoreError> FileDagStore::get_session_vertex_ids(const SessionId& session) const {
  auto txn = Transaction::begin_read(*environment_, "Failed to begin read");
  if (!txn) return std::unexpected(std::move(txn.error()));
  std::vector<VertexId> ids;
  auto walked = walk_session(*txn, session, [&](const VertexId& id) -> std::expected<bool, CoreError> {
    // The same ids as the full walk: those whose row exists, the row neither decoded nor hashed.
    auto row = txn->get(Table::Vertices, kvdb::session_vertex_key(session, id), "Failed to get vertex");
    if (!row) return std::unexpected(std::move(row.error()));
    if (*row) ids.push_back(id);
    return true;
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return ids;
}

std::expected<void, CoreError> FileDagStore::delete_session(const SessionId& session) {
  // First the session's sets, in one transaction: from its commit on, the session walks
  // empty and no row of it is reachable. Then its vertex, children and signature rows, by
  // cursor, in bounded transactions. A failure after the first commit leaves only rows no walk
  // reaches, which the next removal of the session takes. The engine lets no append into the
  // session run meanwhile.
  const kvdb::SessionKey key = kvdb::session_key(session);
  auto sets_removed = kvdb::write_transaction(
      *environment_, "Failed to begin write transaction", "Failed to commit write transaction",
      [&](Transaction& txn) -> std::expected<void, CoreError> {
        if (auto removed = txn.remove(Table::Genesis, key, "Failed to remove genesis entry"); !removed) return removed;
        if (auto removed = txn.remove(Table::Frontiers, key, "Failed to remove frontiers entry"); !removed) {
          return removed;
        }
        if (auto removed = txn.remove(Table::Metadata, key, "Failed to remove metadata entry"); !removed) {
          return removed;
        }
        if (auto failure = write_hook_.ask({})) return std::unexpected(std::move(*failure));  // aborts txn
        return {};
      });
  if (!sets_removed) return sets_removed;

  struct Range {
    Table table;
    std::string_view scan_context;
    std::string_view remove_context;
  };
  static constexpr Range kRanges[] = {
      {Table::Vertices, "Failed to scan vertices", "Failed to remove vertex"},
      {Table::Children, "Failed to scan children", "Failed to remove children entry"},
      {Table::Signatures, "Failed to scan signatures", "Failed to remove signature"},
  };
  const kvdb::SessionPrefix prefix = kvdb::session_prefix(session);
  for (const Range& range : kRanges) {
    for (bool more = true; more;) {
      auto removed = kvdb::write_transaction(
          *environment_, "Failed to begin write transaction", "Failed to commit write transaction",
          [&](Transaction& txn) -> std::expected<void, CoreError> {
            auto count = txn.remove_with_prefix(range.table, prefix, kRemovalRowsPerTransaction, range.scan_context,
                                                range.remove_context);
            if (!count) return std::unexpected(std::move(count.error()));
            more = *count == kRemovalRowsPerTransaction;
            return {};
          });
      if (!removed) return removed;
    }
  }
  return {};
}

}  // namespace dravolumen::core
