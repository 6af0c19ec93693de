#include "core/store/in_memory_dag_store.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/base/blake3_hash.hpp"
#include "core/base/prefetch.hpp"
#include "core/model/forms/vertex_cbor_decode.hpp"

namespace dravolumen::core {

namespace {

// Arena chunks: large enough that their malloc headers and unused tails stay a small share of
// the bytes; a vertex beyond a quarter of one gets an allocation of its own.
constexpr std::size_t kArenaChunk = 64 * 1024;

// What a read takes from a slot under the lock: a view of its immutable bytes.
struct SlotView {
  const std::uint8_t* bytes = nullptr;
  std::uint32_t size = 0;
  std::uint32_t parents_end = 0;  // as in the slot
  bool named_as_parent = false;  // a stored vertex names it as parent
};

// Decodes a view taken under the lock, after it was let go, into `vertex` (a fresh one, or one
// decoded before).
std::expected<void, CoreError> decode_slot(const VertexId& id, const SlotView& view, std::optional<Signature> signature,
                                           Vertex& vertex, RecentDids* agents, HeldVertexParts* held = nullptr) {
  auto read = read_vertex_from_canonical_bytes(ByteView(view.bytes, view.size), vertex, agents, held);
  if (!read) return read;
  vertex.signature = std::move(signature);
  vertex.set_stored_id(id);
  return {};
}

}  // namespace

// The slot's parents offset takes room its padding would take anyway.
static_assert(sizeof(InMemoryDagStore::SessionGraph::Slot) == 56);

InMemoryDagStore::SessionGraph::SessionGraph()
    : index(boost::unordered_flat_set<IndexEntry, SlotHash, SlotEqual>(0, SlotHash{}, SlotEqual{&slots})) {}

std::uint32_t InMemoryDagStore::SessionGraph::slot_of(const VertexId& id) const {
  const IndexEntry* entry = index.find(id);
  return entry ? entry->place : kNone;
}

bool InMemoryDagStore::SessionGraph::holds(const VertexId& id) const {
  const std::uint32_t slot = slot_of(id);
  return slot != kNone && slots[slot].stored();
}

std::uint32_t InMemoryDagStore::SessionGraph::slot_for(const VertexId& id) {
  if (std::uint32_t slot = slot_of(id); slot != kNone) return slot;
  const auto slot = static_cast<std::uint32_t>(slots.size());
  slots.push_back(Slot{id});
  index.insert_absent(IndexEntry{hash_tag(VertexIdHash{}(id)), slot});
  return slot;
}

const std::uint8_t* InMemoryDagStore::SessionGraph::keep(ByteView bytes) {
  if (bytes.size() > kArenaChunk / 4) {
    // Its own allocation, put before the current chunk, whose free tail stays in use.
    auto own = std::make_unique<std::uint8_t[]>(bytes.size());
    std::memcpy(own.get(), bytes.data(), bytes.size());
    const std::uint8_t* kept = own.get();
    arena.insert(arena.empty() ? arena.end() : arena.end() - 1, std::move(own));
    return kept;
  }
  if (arena_left < bytes.size()) {
    arena.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(kArenaChunk));
    arena_left = kArenaChunk;
  }
  std::uint8_t* at = arena.back().get() + (kArenaChunk - arena_left);
  std::memcpy(at, bytes.data(), bytes.size());
  arena_left -= bytes.size();
  return at;
}

std::uint64_t InMemoryDagStore::SessionGraph::insert(const VertexId& id, ByteView bytes,
                                                     std::span<const VertexId> parents, const Signature* signature) {
  return insert(id, bytes, parents, signature, static_cast<std::uint32_t>(canonical_parents_end(bytes).value_or(0)));
}

std::uint64_t InMemoryDagStore::SessionGraph::insert(const VertexId& id, ByteView bytes,
                                                     std::span<const VertexId> parents, const Signature* signature,
                                                     std::uint32_t parents_end) {
  const std::uint32_t slot = slot_for(id);
  if (slots[slot].stored()) return 0;
  // An empty encoding is impossible (a vertex is a map); the arena must not hand out null.
  slots[slot].bytes = keep(bytes);
  slots[slot].size = static_cast<std::uint32_t>(bytes.size());
  // Read once, so that partial reads of the bytes step over the parents (bytes never change
  // after this).
  slots[slot].parents_end = parents_end;
  ++stored_count;
  if (signature) signatures.try_emplace(slot, *signature);
  for (const VertexId& parent : parents) {
    const std::uint32_t from = slot_for(parent);
    Slot& p = slots[from];
    // A parent named twice lists the child once: nothing else is appended in between.
    if (p.last_edge != kNone && edges[p.last_edge].child == slot) continue;
    const auto edge = static_cast<std::uint32_t>(edges.size());
    edges.push_back(Edge{slot});
    if (p.last_edge == kNone) {
      p.first_edge = edge;
    } else {
      edges[p.last_edge].next = edge;
    }
    p.last_edge = edge;
  }
  if (parents.empty()) genesis.push_back(slot);
  return vertex_cost(bytes.size(), parents.size(), signature);
}

void InMemoryDagStore::SessionGraph::prefetch_put_tails() const {
  if (!slots.empty()) prefetch_past_for_write(slots.back());
  if (!edges.empty()) prefetch_for_write(&edges.back() + 1);
  // Free bytes are left only in a chunk of kArenaChunk.
  if (arena_left != 0) prefetch_for_write(arena.back().get() + (kArenaChunk - arena_left));
}

std::vector<std::uint32_t> InMemoryDagStore::SessionGraph::walk() const {
  // The order of walk_breadth_first (core/dag_walk.hpp) over slot numbers: a slot is marked
  // when it is taken from the queue, so one queued twice is visited at its first turn.
  std::vector<std::uint32_t> order;
  order.reserve(stored_count);
  std::vector<bool> visited(slots.size());
  std::vector<std::uint32_t> queue(genesis.begin(), genesis.end());
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::uint32_t slot = queue[head];
    if (visited[slot]) continue;
    visited[slot] = true;
    if (slots[slot].stored()) order.push_back(slot);
    for (std::uint32_t e = slots[slot].first_edge; e != kNone; e = edges[e].next) {
      if (!visited[edges[e].child]) queue.push_back(edges[e].child);
    }
  }
  return order;
}

std::uint64_t InMemoryDagStore::vertex_cost(std::size_t canonical_bytes, std::size_t parents,
                                            const Signature* signature) {
  std::uint64_t cost = canonical_bytes + kVertexOverheadBytes + parents * kEdgeBytes;
  if (parents == 0) cost += kGenesisBytes;
  if (signature) cost += signature->bytes().size() + kSignatureOverheadBytes;
  return cost;
}

std::expected<void, CoreError> InMemoryDagStore::reserve(SessionGraph& graph, std::uint64_t cost) {
  // A graph deleted under a put that found it before goes with its last holder: it is not
  // counted, and its grant went back when it was deleted.
  if (graph.deleted) return {};
  const std::uint64_t needed = graph.counted + cost;
  if (needed > graph.granted) {
    const std::uint64_t short_by = needed - graph.granted;
    std::uint64_t held = held_.load(std::memory_order_relaxed);
    for (;;) {
      const std::uint64_t left = held < limit_ ? limit_ - held : 0;
      if (short_by > left) {
        const std::uint64_t would_hold = held > UINT64_MAX - short_by ? UINT64_MAX : held + short_by;
        return std::unexpected(CoreError{error::StoreLimitExceeded{would_hold, limit_}});
      }
      const std::uint64_t take = std::min(std::max(short_by, kGrantBytes), left);
      if (held_.compare_exchange_weak(held, held + take, std::memory_order_relaxed)) {
        graph.granted += take;
        break;
      }
    }
  }
  graph.counted = needed;
  return {};
}

void InMemoryDagStore::settle(SessionGraph& graph, std::uint64_t reserved, std::uint64_t stored) {
  if (!graph.deleted) graph.counted -= reserved - stored;
}

std::shared_ptr<InMemoryDagStore::SessionGraph> InMemoryDagStore::find(const SessionId& session) const {
  return sessions_.get(session).value_or(nullptr);
}

std::shared_ptr<InMemoryDagStore::SessionGraph> InMemoryDagStore::find_or_create(const SessionId& session) {
  return sessions_.get_or_insert(session, [] { return std::make_shared<SessionGraph>(); });
}

namespace {

// What a put files of a vertex: its id, a view of the bytes the id is the digest of, where the
// parents end in them, and its signature when it has one.
struct FiledVertex {
  VertexId id;
  ByteView bytes;
  std::uint32_t parents_end;
  const Signature* signature;
};

// The cached bytes (a cached id is trusted, as compute_id does), which come with where their
// parents end, or a fresh encoding kept in `holder`, its digest, and its parents' end read from
// it. A vertex handed back by a store carries its id without bytes. The cached bytes are
// viewed, not shared: the caller's vertex outlives the put, and a count taken on them would be
// one more write to a line of the thread that built the vertex.
std::expected<FiledVertex, CoreError> filed_vertex(const Vertex& vertex, SharedBytes& holder) {
  const Bytes* bytes = vertex.cached_canonical_bytes().get();
  std::uint32_t parents_end = vertex.cached_parents_end();
  if (!bytes) {
    auto encoded = vertex.to_canonical_bytes();
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    holder = std::move(*encoded);
    bytes = holder.get();
    parents_end = static_cast<std::uint32_t>(canonical_parents_end(ByteView(*bytes)).value_or(0));
  }
  const VertexId id = vertex.cached_id() ? *vertex.cached_id() : VertexId{blake3(*bytes)};
  return FiledVertex{id, ByteView(*bytes), parents_end, vertex.signature ? &*vertex.signature : nullptr};
}

}  // namespace

std::expected<void, CoreError> InMemoryDagStore::put_vertex(const SessionId& session, const Vertex& vertex) {
  return put_prepared(session, vertex, PreparedPut{});
}

InMemoryDagStore::PreparedPut InMemoryDagStore::prepare_put(const Vertex&) const { return PreparedPut{}; }

std::expected<void, CoreError> InMemoryDagStore::put_prepared(const SessionId& session, const Vertex& vertex,
                                                              const PreparedPut& prepared) {
  SharedBytes holder;
  auto filed = filed_vertex(vertex, holder);
  if (!filed) return std::unexpected(std::move(filed.error()));
  const auto& [id, bytes, parents_end, signature] = *filed;
  if (auto failure = write_hook_.ask(std::span<const VertexId>(&id, 1))) return std::unexpected(std::move(*failure));
  // Under the graph's lock. A vertex the graph holds already costs nothing and is not refused.
  auto put_into = [&](SessionGraph& graph) -> std::expected<void, CoreError> {
    if (graph.holds(id)) return {};
    if (auto room = reserve(graph, vertex_cost(bytes.size(), vertex.parents.size(), signature)); !room) return room;
    graph.insert(id, bytes, vertex.parents, signature, parents_end);
    return {};
  };
  if (prepared.graph) {
    SessionGraph& graph = *prepared.graph;
    std::unique_lock lock(graph.mutex);
    if (!graph.deleted) {
      graph.prefetch_put_tails();
      return put_into(graph);
    }
  }
  std::shared_ptr<SessionGraph> graph = find_or_create(session);
  std::unique_lock lock(graph->mutex);
  return put_into(*graph);
}

void InMemoryDagStore::prefetch_for_put(const PreparedPut& prepared) {
  if (prepared.graph) prefetch_range_for_write(prepared.graph, sizeof(SessionGraph));
}

std::expected<void, CoreError> InMemoryDagStore::put_vertices(const SessionId& session,
                                                              std::span<const Vertex> vertices) {
  if (vertices.size() == 1) return put_vertex(session, vertices.front());
  std::vector<VertexId> ids;
  std::vector<FiledVertex> filed;
  std::vector<SharedBytes> holders(vertices.size());
  ids.reserve(vertices.size());
  filed.reserve(vertices.size());
  for (std::size_t i = 0; i < vertices.size(); ++i) {
    auto one = filed_vertex(vertices[i], holders[i]);
    if (!one) return std::unexpected(std::move(one.error()));
    ids.push_back(one->id);
    filed.push_back(*one);
  }
  if (auto failure = write_hook_.ask(ids)) return std::unexpected(std::move(*failure));
  if (vertices.empty()) return {};
  std::shared_ptr<SessionGraph> graph = find_or_create(session);
  std::unique_lock lock(graph->mutex);
  std::uint64_t cost = 0;  // an id twice in the list is counted twice here, once when stored
  for (std::size_t i = 0; i < vertices.size(); ++i) {
    const FiledVertex& one = filed[i];
    if (!graph->holds(one.id)) cost += vertex_cost(one.bytes.size(), vertices[i].parents.size(), one.signature);
  }
  if (auto room = reserve(*graph, cost); !room) return room;
  std::uint64_t stored = 0;
  for (std::size_t i = 0; i < vertices.size(); ++i) {
    const FiledVertex& one = filed[i];
    stored += graph->insert(one.id, one.bytes, vertices[i].parents, one.signature, one.parents_end);
  }
  settle(*graph, cost, stored);
  return {};
}

std::expected<void, CoreError> InMemoryDagStore::put_encoded(const SessionId& session,
                                                             std::span<const EncodedVertex> vertices) {
  if (write_hook_.armed()) {
    std::vector<VertexId> ids;
    ids.reserve(vertices.size());
    for (const EncodedVertex& vertex : vertices) ids.push_back(vertex.id);
    if (auto failure = write_hook_.ask(ids)) return std::unexpected(std::move(*failure));
  }
  if (vertices.empty()) return {};
  std::shared_ptr<SessionGraph> graph = find_or_create(session);
  std::unique_lock lock(graph->mutex);
  std::uint64_t cost = 0;  // as in put_vertices
  for (const EncodedVertex& vertex : vertices) {
    if (!graph->holds(vertex.id)) cost += vertex_cost(vertex.bytes.size(), vertex.parents.size(), vertex.signature);
  }
  if (auto room = reserve(*graph, cost); !room) return room;
  std::uint64_t stored = 0;
  for (const EncodedVertex& vertex : vertices) {
    stored += graph->insert(vertex.id, vertex.bytes, vertex.parents, vertex.signature);
  }
  settle(*graph, cost, stored);
  return {};
}

std::expected<std::optional<Vertex>, CoreError> InMemoryDagStore::get_vertex(const SessionId& session,
                                                                             const VertexId& id) const {
  auto graph = find(session);
  if (!graph) return std::optional<Vertex>{};
  SlotView view;
  std::optional<Signature> signature;
  {
    std::shared_lock lock(graph->mutex);
    const std::uint32_t slot = graph->slot_of(id);
    if (slot == SessionGraph::kNone || !graph->slots[slot].stored()) return std::optional<Vertex>{};
    const auto& s = graph->slots[slot];
    view = {s.bytes, s.size, s.parents_end, false};
    if (const auto* signed_slot = graph->signatures.find(slot)) signature = signed_slot->second;
  }
  std::optional<Vertex> vertex(std::in_place);
  if (auto read = decode_slot(id, view, std::move(signature), *vertex, nullptr); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return vertex;
}

bool InMemoryDagStore::vertex_exists(const SessionId& session, const VertexId& id) const {
  auto graph = find(session);
  if (!graph) return false;
  std::shared_lock lock(graph->mutex);
  return graph->holds(id);
}

bool InMemoryDagStore::HeldView::holds(const VertexId& id) const { return graph_ && graph_->holds(id); }

InMemoryDagStore::HeldView InMemoryDagStore::held(const SessionId& session, const PreparedPut* prepared,
                                                  bool serialised) const {
  HeldView view;
  // Reads `graph` from now on unless it was deleted, which holds nothing.
  auto attach = [&view, serialised](const SessionGraph& graph) {
    if (!serialised) view.lock_ = std::shared_lock(graph.mutex);
    if (graph.deleted) {
      view.lock_ = {};
      return false;
    }
    view.graph_ = &graph;
    return true;
  };
  if (prepared && prepared->graph && attach(*prepared->graph)) return view;
  view.owned_ = find(session);
  // One deleted after it was found: the session holds nothing until a put makes a new graph.
  if (view.owned_) attach(*view.owned_);
  return view;
}

std::vector<VertexId> InMemoryDagStore::stored_ids(const SessionId& session) const {
  std::vector<VertexId> out;
  auto graph = find(session);
  if (!graph) return out;
  std::shared_lock lock(graph->mutex);
  out.reserve(graph->stored_count);
  for (const SessionGraph::Slot& slot : graph->slots) {
    if (slot.stored()) out.push_back(slot.id);
  }
  return out;
}

std::vector<VertexId> InMemoryDagStore::get_children(const SessionId& session, const VertexId& parent) const {
  std::vector<VertexId> out;
  auto graph = find(session);
  if (!graph) return out;
  std::shared_lock lock(graph->mutex);
  const std::uint32_t slot = graph->slot_of(parent);
  if (slot == SessionGraph::kNone) return out;
  for (std::uint32_t e = graph->slots[slot].first_edge; e != SessionGraph::kNone; e = graph->edges[e].next) {
    out.push_back(graph->slots[graph->edges[e].child].id);
  }
  return out;
}

std::vector<VertexId> InMemoryDagStore::get_genesis(const SessionId& session) const {
  std::vector<VertexId> out;
  auto graph = find(session);
  if (!graph) return out;
  std::shared_lock lock(graph->mutex);
  out.reserve(graph->genesis.size());
  for (std::uint32_t slot : graph->genesis) out.push_back(graph->slots[slot].id);
  return out;
}

namespace {

// What a walk takes under the lock: the walked ids, a view of each one's slot and the
// signatures among them.
struct WalkViews {
  std::vector<VertexId> ids;
  std::vector<SlotView> views;
  std::vector<std::pair<std::size_t, Signature>> signed_views;  // (index in views, signature)

  // The signature of views[i], taken from the list; asked with ascending i.
  std::optional<Signature> take_signature(std::size_t i) {
    if (next_signed_ == signed_views.size() || signed_views[next_signed_].first != i) return std::nullopt;
    return std::move(signed_views[next_signed_++].second);
  }

 private:
  std::size_t next_signed_ = 0;
};

// With `signatures` false, the list of signatures stays empty.
WalkViews in_memory_walk_views(const InMemoryDagStore::SessionGraph& graph, bool signatures = true) {
  WalkViews walk;
  std::shared_lock lock(graph.mutex);
  const std::vector<std::uint32_t> order = graph.walk();
  walk.ids.reserve(order.size());
  walk.views.reserve(order.size());
  const bool any_signed = signatures && !graph.signatures.empty();
  for (std::uint32_t slot : order) {
    const auto& s = graph.slots[slot];
    if (any_signed) {
      if (const auto* signed_slot = graph.signatures.find(slot)) {
        walk.signed_views.emplace_back(walk.views.size(), signed_slot->second);
      }
    }
    walk.ids.push_back(s.id);
    walk.views.push_back({s.bytes, s.size, s.parents_end, s.first_edge != InMemoryDagStore::SessionGraph::kNone});
  }
  return walk;
}

}  // namespace

std::expected<std::vector<Vertex>, CoreError> InMemoryDagStore::get_session_vertices(const SessionId& session) const {
  std::vector<Vertex> out;
  auto graph = find(session);
  if (!graph) return out;
  WalkViews walk = in_memory_walk_views(*graph);
  // The bytes stay valid without the lock: they are never changed, and `graph` keeps them.
  // Each vertex is read into a local and moved into room reserved for it, so the result's
  // memory is written once (growing it in place would clear each element first).
  out.reserve(walk.views.size());
  RecentDids agents;
  for (std::size_t i = 0; i < walk.views.size(); ++i) {
    Vertex vertex;
    if (auto read = decode_slot(walk.ids[i], walk.views[i], walk.take_signature(i), vertex, &agents); !read) {
      return std::unexpected(std::move(read.error()));
    }
    out.push_back(std::move(vertex));
  }
  return out;
}

std::expected<std::vector<VertexId>, CoreError> InMemoryDagStore::visit_session_walk(const SessionId& session,
                                                                                     PartialVertexRequest request,
                                                                                     bool leaf_payload_hashes,
                                                                                     const WalkVisitor& visit) const {
  auto graph = find(session);
  if (!graph) return std::vector<VertexId>{};
  WalkViews walk = in_memory_walk_views(*graph, false);
  PartialVertex partial;
  RecentDids agents;
  HeldVertexParts held;  // views into the arena, which `graph` keeps
  std::optional<Vertex> whole;  // for bytes the partial reader declines
  for (std::size_t i = 0; i < walk.views.size(); ++i) {
    const SlotView& view = walk.views[i];
    const ByteView bytes(view.bytes, view.size);
    if (leaf_payload_hashes) request.payload_hash = !view.named_as_parent;
    if (view.parents_end == 0 ||
        !read_canonical_partial_vertex(bytes, view.parents_end, request, partial, &agents, &held)) {
      held.forget();  // `partial` is filled from elsewhere
      if (!whole) whole.emplace();
      if (auto read = read_vertex_from_canonical_bytes(bytes, *whole, &agents); !read) {
        return std::unexpected(std::move(read.error()));
      }
      partial.timestamp = whole->timestamp;
      partial.agent = whole->agent;
      partial.event_type = whole->event_type;
      partial.payload = whole->payload;
      if (partial.payload && !request.payload_hash) partial.payload->hash = {};
      partial.metadata_text.reset();
      if (auto entry = whole->metadata.find(std::string(request.metadata_key)); entry != whole->metadata.end()) {
        if (const auto* text = std::get_if<std::string>(&entry->second.value)) partial.metadata_text = *text;
      }
    }
    visit(partial, walk.ids[i], view.named_as_parent);
  }
  return std::move(walk.ids);
}

InMemoryDagStore::StoredWalk InMemoryDagStore::stored_walk(const SessionId& session) const {
  StoredWalk stored;
  auto graph = find(session);
  if (!graph) return stored;
  WalkViews walk = in_memory_walk_views(*graph);
  stored.bytes.reserve(walk.views.size());
  for (const SlotView& view : walk.views) stored.bytes.emplace_back(view.bytes, view.size);
  stored.ids = std::move(walk.ids);
  stored.signatures = std::move(walk.signed_views);
  stored.keep = std::move(graph);
  return stored;
}

std::vector<VertexId> InMemoryDagStore::get_session_vertex_ids(const SessionId& session) const {
  std::vector<VertexId> out;
  auto graph = find(session);
  if (!graph) return out;
  std::shared_lock lock(graph->mutex);
  const std::vector<std::uint32_t> order = graph->walk();
  out.reserve(order.size());
  for (std::uint32_t slot : order) out.push_back(graph->slots[slot].id);
  return out;
}

std::expected<void, CoreError> InMemoryDagStore::delete_session(const SessionId& session) {
  if (auto failure = write_hook_.ask({})) return std::unexpected(std::move(*failure));
  // A walk still holding the graph finishes on it; the graph is freed with its last holder.
  // Marked under its lock, after it left the table, so a put prepared before goes to the
  // table's graph of the moment (a new one), as a put that had not been prepared does.
  if (std::optional<std::shared_ptr<SessionGraph>> removed = sessions_.erase(session)) {
    SessionGraph& graph = **removed;
    std::unique_lock lock(graph.mutex);
    graph.deleted = true;
    held_.fetch_sub(graph.granted, std::memory_order_relaxed);
    graph.granted = 0;
    graph.counted = 0;
  }
  return {};
}

}  // namespace dravolumen::core
