#pragma once

// The in-memory backend of the vertex store: per session, the vertices, each parent's children
// and the genesis ids. Nothing survives the process. Thread-safe.
//
// Locking: the table of sessions is sharded (its locks are taken briefly to find or create a
// session's graph) and each session graph has its own reader-writer lock, so that writers to
// different sessions neither wait for each other nor share a lock word. A batch put takes its
// session's lock once: all of it or none of it. Reads take under the lock only what they need to
// find (ids and views of immutable bytes) and decode the vertices after letting it go, so a
// stream of walks holds a session's writers up for a copy of ids, never for the vertices.
//
// Layout (memory per vertex is what bounds the number of live sessions): a vertex is kept as its
// canonical bytes in an append-only arena and decoded on read; each id has one slot, found through
// a hash set of slot numbers; children lists are chains of 8-byte edges between slots; signatures
// sit in a side table keyed by slot, since most vertices have none. Nothing here is ever freed or
// moved before the whole session goes, so a view taken under the lock stays valid while the
// reader holds the graph. Nothing stops a put to grow either: slots, edges and genesis ids sit in
// fixed blocks (deques), and the hash tables grow a step at each put
// (core/base/incremental_flat_table.hpp), so a session's writers never wait for a rehash.
//
// A vertex is filed under the id of its canonical bytes. Putting an id the session already
// holds changes nothing: the vertex first stored (with its signature) stays. Parents need not
// be stored (the engine checks them); a vertex none of whose ancestors is a genesis vertex is
// stored but no walk reaches it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <initializer_list>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "core/base/incremental_flat_table.hpp"
#include "core/base/spinning_mutex.hpp"
#include "core/model/core_error.hpp"
#include "core/model/forms/canonical_vertex_reader.hpp"
#include "core/model/id_hash.hpp"
#include "core/model/ids.hpp"
#include "core/base/sharded_map.hpp"
#include "core/model/vertex.hpp"
#include "core/store/write_hook.hpp"

namespace dravolumen::core {

// Budget: the store counts what each stored vertex costs the process (vertex_cost: its
// canonical bytes and signature, its slot, index entry and edges, a parentless vertex's genesis
// and frontier entries, and what the engine keeps beside it) and holds at most `limit` such
// bytes in all. A put that would pass the budget is refused whole, before anything of it is
// stored, with StoreLimitExceeded. Each session's graph takes the budget in grants of up to
// kGrantBytes under its own lock, so appends into different sessions do not meet on the store's
// total at every put; a deleted session's grant returns.
class InMemoryDagStore {
 public:
  // What one stored vertex costs beyond its canonical bytes and signature (slot, index entry,
  // the engine's tables), and each parent it names (an edge): measured as the process growth
  // per vertex of a long chain of typical vertices.
  static constexpr std::uint64_t kVertexOverheadBytes = 180;
  static constexpr std::uint64_t kEdgeBytes = 8;
  // What a vertex without parents costs beyond that, in bytes: an entry of the store's genesis
  // list, and of the engine's genesis set and frontier of the session, each of those an
  // insertion-ordered set (a 33-byte item and a 40-byte hash-table place, at the table's load)
  // whose tables keep their size while the session lives. Measured as the process growth per
  // parentless event of a few hundred bytes beyond the rest of its count: the tables' load
  // swings with the count (about 190 at 200,000 events, 330 at 1,000,000), and this middle keeps
  // sessions of 100,000 to 1,000,000 such events counted within about 11% of the growth.
  static constexpr std::uint64_t kGenesisBytes = 240;
  static constexpr std::uint64_t kSignatureOverheadBytes = 96;
  static constexpr std::uint64_t kGrantBytes = 64 * 1024;
  static std::uint64_t vertex_cost(std::size_t canonical_bytes, std::size_t parents, const Signature* signature);

  explicit InMemoryDagStore(std::uint64_t limit = UINT64_MAX) : limit_(limit) {}
  InMemoryDagStore(const InMemoryDagStore&) = delete;
  InMemoryDagStore& operator=(const InMemoryDagStore&) = delete;

  // Fails only when the vertex cannot be encoded (the encoder's error), or with an injected
  // failure.
  std::expected<void, CoreError> put_vertex(const SessionId& session, const Vertex& vertex);
  // Computes every id first; then stores all under one lock. A failure stores nothing.
  std::expected<void, CoreError> put_vertices(const SessionId& session, std::span<const Vertex> vertices);
  std::expected<void, CoreError> put_vertices(const SessionId& session, std::initializer_list<Vertex> vertices) {
    return put_vertices(session, std::span<const Vertex>(vertices.begin(), vertices.size()));
  }

  // The stored vertex, decoded from its bytes, with its signature and its id in the cache (the
  // canonical-bytes cache stays empty, as from the file backend); none for an unknown session or
  // id. Fails only when the bytes cannot be decoded (the decoder's error).
  std::expected<std::optional<Vertex>, CoreError> get_vertex(const SessionId& session, const VertexId& id) const;
  bool vertex_exists(const SessionId& session, const VertexId& id) const;
  // The children put naming `parent`, in the order they were put; empty when none.
  std::vector<VertexId> get_children(const SessionId& session, const VertexId& parent) const;
  // The session's parentless vertices in the order they were put.
  std::vector<VertexId> get_genesis(const SessionId& session) const;

  // The breadth-first walk (core/dag_walk.hpp) over one consistent state of the session: a put
  // that completes meanwhile is not seen. The session's read lock is held while the walk's
  // order and views of its bytes are taken; the vertices are decoded after. Unknown session:
  // empty.
  std::expected<std::vector<Vertex>, CoreError> get_session_vertices(const SessionId& session) const;
  // The same walk for a reader that needs each vertex only in turn, and only some of its fields:
  // each is read partially as `request` asks (canonical_vertex_reader.hpp; no parents, no
  // signature, one metadata entry's text) into one reused PartialVertex and handed to `visit`
  // for the call, with its id and whether a stored vertex names it as parent (every such vertex
  // is walked too, so this is whether a walked one does); then the walk's ids in walk order.
  // With `leaf_payload_hashes`, payload hashes are read only for the vertices not named as
  // parent (the others' are zero). Apart from the ids, the walk's memory is that of one vertex
  // whatever the session's size. Bytes the partial reader declines are read whole by the
  // general reader, so a vertex that cannot be decoded ends the walk with the decoder's error,
  // as get_session_vertices gives it, `visit` having seen the ones before it. Unknown session:
  // nothing visited, no ids.
  using WalkVisitor = std::function<void(const PartialVertex& vertex, const VertexId& id, bool named_as_parent)>;
  std::expected<std::vector<VertexId>, CoreError> visit_session_walk(const SessionId& session,
                                                                     PartialVertexRequest request,
                                                                     bool leaf_payload_hashes,
                                                                     const WalkVisitor& visit) const;
  // The same walk, ids only: what a Merkle root needs, without decoding any vertex.
  std::vector<VertexId> get_session_vertex_ids(const SessionId& session) const;

  // The same walk as the store keeps it, for copying vertices into another session without
  // decoding and encoding them again: the walked ids, each one's canonical bytes (views into
  // the session's arena, which `keep` holds whatever happens to the session meanwhile) and the
  // signatures among them. Unknown session: an empty walk.
  struct StoredWalk {
    std::shared_ptr<const void> keep;
    std::vector<VertexId> ids;
    std::vector<ByteView> bytes;
    std::vector<std::pair<std::size_t, Signature>> signatures;  // (walk index, signature), ascending
  };
  StoredWalk stored_walk(const SessionId& session) const;

  // A vertex in the form a store keeps it, for put_encoded: its canonical bytes, the id they
  // are the digest of, the parents they name, and its signature (null for none).
  struct EncodedVertex {
    VertexId id;
    ByteView bytes;
    std::span<const VertexId> parents;
    const Signature* signature = nullptr;
  };
  // As put_vertices, for vertices taken from a store (stored_walk): their ids and bytes are
  // filed as given, neither encoded nor hashed again. A failure stores nothing.
  std::expected<void, CoreError> put_encoded(const SessionId& session, std::span<const EncodedVertex> vertices);

  // A single put in two steps, for a caller that serialises a session's writes under a lock of
  // its own and wants as little done under it as can be: prepare_put, called before that lock,
  // makes the preparation; under the lock the caller names in it the session's graph it keeps
  // (graph_of, none before the session's first put), and put_prepared then stores the vertex as
  // put_vertex does. A graph deleted in the meantime is not written into: the put goes to the
  // session's graph of the moment.
  struct SessionGraph;
  // A caller's hold on a session's graph: it keeps the graph alive, deleted or not, so that the
  // caller finds it once rather than at every put (each find takes the session table's lock and
  // a reference, whose lines every core appending into the session would pass around).
  using GraphHold = std::shared_ptr<SessionGraph>;
  GraphHold graph_of(const SessionId& session) const { return find(session); }
  struct PreparedPut {
    SessionGraph* graph = nullptr;  // kept alive by the caller's hold; null: found at the put
  };
  PreparedPut prepare_put(const Vertex& vertex) const;
  std::expected<void, CoreError> put_prepared(const SessionId& session, const Vertex& vertex,
                                              const PreparedPut& prepared);
  // Asks for the lines of the graph `prepared` names (its lock and the members a put reads and
  // writes), for a caller that has just taken its own lock of the session's writes: the
  // session's previous put may have left them on another core (core/base/prefetch.hpp).
  static void prefetch_for_put(const PreparedPut& prepared);

  // Which ids a session holds as stored vertices, read under its graph's read lock for as long
  // as the view lives (or under no lock of the graph's, for a caller that keeps every put and
  // delete of the session away meanwhile; see held): what a caller that serialises the
  // session's writes under a lock of its own checks a write against, without an index of its
  // own. A session without a graph holds nothing. The view must be gone before its holder puts
  // into the session.
  class HeldView {
   public:
    HeldView() = default;
    HeldView(HeldView&&) = default;
    // Not assignable: assigning over a view would let its graph go before its lock.
    HeldView& operator=(HeldView&&) = delete;
    bool holds(const VertexId& id) const;

   private:
    friend class InMemoryDagStore;
    // Declared before the lock, so that the lock goes first.
    std::shared_ptr<const SessionGraph> owned_;  // when the view found the graph itself
    const SessionGraph* graph_ = nullptr;
    std::shared_lock<SpinningMutex<std::shared_mutex>> lock_;
  };
  // The session's view; a graph `prepared` found (which may be null) is not looked up again.
  // `serialised`: the caller guarantees that no put or delete of the session runs while the view
  // lives (it holds the lock of its own under which the session's puts run, and no delete of
  // the session can start before it lets that go), so nothing can change the graph meanwhile
  // and the view takes none of the graph's locks: readers beside it only read.
  HeldView held(const SessionId& session, const PreparedPut* prepared = nullptr, bool serialised = false) const;
  // Every id the session holds as a stored vertex, in an order callers must not rely on.
  std::vector<VertexId> stored_ids(const SessionId& session) const;

  // Removes everything of the session; success also when there is nothing.
  std::expected<void, CoreError> delete_session(const SessionId& session);

  // The budget, and the bytes the sessions' graphs hold of it (what they store, and at most
  // kGrantBytes more each that they took ahead).
  std::uint64_t limit() const { return limit_; }
  std::uint64_t held_bytes() const { return held_.load(std::memory_order_relaxed); }

  // For tests of the callers' failure paths: while set, every put and delete fails with this
  // error and changes nothing.
  void inject_write_failure(std::optional<CoreError> failure) { write_hook_.fail_always(std::move(failure)); }
  // For tests of the callers' races: asked before every put and delete (see write_hook.hpp).
  void set_write_hook(WriteHook::Function hook) { write_hook_.set(std::move(hook)); }


 private:
  std::shared_ptr<SessionGraph> find(const SessionId& session) const;
  std::shared_ptr<SessionGraph> find_or_create(const SessionId& session);
  // Under the graph's lock: makes room in its grant for `cost` more bytes, taking from the
  // budget; StoreLimitExceeded when the budget has not that much left.
  std::expected<void, CoreError> reserve(SessionGraph& graph, std::uint64_t cost);
  // Under the graph's lock, after a reserve of `reserved`: what the graph then stored cost
  // `stored` (less when some were held already).
  static void settle(SessionGraph& graph, std::uint64_t reserved, std::uint64_t stored);

  ShardedMap<SessionId, std::shared_ptr<SessionGraph>, SessionIdHash> sessions_;
  WriteHook write_hook_;
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> held_{0};  // the sum of the live graphs' grants
};

// One session's graph (see "Layout" above). Every member is guarded by `mutex`.
struct InMemoryDagStore::SessionGraph {
  static constexpr std::uint32_t kNone = UINT32_MAX;

  // One per id the session has seen: a stored vertex, or a parent named by one but not stored
  // itself (no bytes), which holds its children until it is put.
  struct Slot {
    VertexId id;
    const std::uint8_t* bytes = nullptr;
    std::uint32_t size = 0;
    std::uint32_t first_edge = kNone;  // the parent's children, in the order they were put
    std::uint32_t last_edge = kNone;
    // Where the parents end in `bytes` (canonical_parents_end), 0 when they are not in the
    // canonical layout; it sits in what would be the slot's padding.
    std::uint32_t parents_end = 0;
    bool stored() const { return bytes != nullptr; }
  };
  struct Edge {
    std::uint32_t child;
    std::uint32_t next = kNone;
  };
  // The index holds 8 bytes per id, 32 bits of its hash and its slot number (a TaggedPlace),
  // and is asked with ids: it hashes its entries without reading their slots (as it grows,
  // moving them), and reads a slot's id only where the 32 bits match.
  using IndexEntry = TaggedPlace;
  struct SlotHash {
    using is_transparent = void;
    std::size_t operator()(const IndexEntry& entry) const noexcept { return entry.tag; }
    std::size_t operator()(const VertexId& id) const noexcept { return hash_tag(VertexIdHash{}(id)); }
  };
  struct SlotEqual {
    using is_transparent = void;
    const std::deque<Slot>* slots;
    bool operator()(const IndexEntry& a, const IndexEntry& b) const noexcept { return a.place == b.place; }
    bool operator()(const VertexId& id, const IndexEntry& entry) const noexcept {
      return entry.tag == hash_tag(VertexIdHash{}(id)) && (*slots)[entry.place].id == id;
    }
    bool operator()(const IndexEntry& entry, const VertexId& id) const noexcept { return (*this)(id, entry); }
  };

  SessionGraph();
  SessionGraph(const SessionGraph&) = delete;
  SessionGraph& operator=(const SessionGraph&) = delete;

  // The slot of `id`, or kNone.
  std::uint32_t slot_of(const VertexId& id) const;
  // Whether a stored vertex has the id (a parent only named by one has a slot, not bytes).
  bool holds(const VertexId& id) const;
  // Files `bytes` (a vertex's canonical encoding, naming `parents`) under `id` unless a stored
  // vertex holds the id; `signature` may be null. The vertex's cost when it was filed, else 0.
  std::uint64_t insert(const VertexId& id, ByteView bytes, std::span<const VertexId> parents,
                       const Signature* signature);
  // As insert, with canonical_parents_end(bytes) read already.
  std::uint64_t insert(const VertexId& id, ByteView bytes, std::span<const VertexId> parents,
                       const Signature* signature, std::uint32_t parents_end);
  // The walk's slots in walk order.
  std::vector<std::uint32_t> walk() const;
  // Asks for the lines a put writes at the ends of slots, edges and arena, which it only learns
  // under the lock: they then come in together instead of one after another.
  void prefetch_put_tails() const;

  mutable SpinningMutex<std::shared_mutex> mutex;
  std::deque<Slot> slots;  // a deque: slots never move, and growth copies nothing
  std::deque<Edge> edges;
  IncrementalFlatTable<boost::unordered_flat_set<IndexEntry, SlotHash, SlotEqual>> index;
  std::deque<std::uint32_t> genesis;
  IncrementalFlatTable<boost::unordered_flat_map<std::uint32_t, Signature>> signatures;
  std::vector<std::unique_ptr<std::uint8_t[]>> arena;  // canonical bytes, never moved or freed
  std::size_t arena_left = 0;                         // free bytes at the end of arena.back()
  std::size_t stored_count = 0;
  std::uint64_t counted = 0;  // vertex_cost of what it stores, and of puts reserved under the lock
  std::uint64_t granted = 0;  // of the store's budget, while not deleted; counted <= granted
  bool deleted = false;  // taken out of the store: a prepared put goes elsewhere

 private:
  std::uint32_t slot_for(const VertexId& id);
  const std::uint8_t* keep(ByteView bytes);
};

}  // namespace dravolumen::core
