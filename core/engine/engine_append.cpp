// DagEngine appends and discard: how the store and the session's indexes stay in step while
// appends race each other and a discard.
//
// A write (1) derives ids from the vertices' fields (never a cached id) without any lock;
// (2) under the session's write lock checks the session's state, the parents, duplicates and
// limits, writes the store and records the vertices in the session (under the entry's state
// lock too, for readers), one write of the session at a time, so its genesis and frontier sets
// take ids in the store's order; (3) lets the write lock go and files the vertex-index entries,
// counted in flight. Appends to other sessions go on meanwhile. A discard marks the session
// under its write lock (no write after it passes (2)), waits until no write is in flight, and
// only then deletes the rows, so no row outlives its session and no index names a row the store
// lacks.
#include <functional>
#include <mutex>
#include <utility>

#include <boost/unordered/unordered_flat_set.hpp>

#include "core/base/prefetch.hpp"
#include "core/engine/dag_engine.hpp"
#include "core/engine/engine_reservation.hpp"

namespace dravolumen::core {

namespace {

// Genesis when parentless; otherwise the parents leave the frontier. The new id joins the
// frontier either way.
void record_vertex(Session& session, const VertexId& id, std::span<const VertexId> parents) {
  if (parents.empty()) {
    session.genesis.insert(id);
  } else {
    for (const VertexId& parent : parents) session.frontier.erase(parent);
  }
  session.frontier.insert(id);
  ++session.vertex_count;
}

std::uint64_t payload_size(const Vertex& vertex) { return vertex.payload ? vertex.payload->size : 0; }

}  // namespace

DagEngine::EntryPtr DagEngine::find_entry(const SessionId& id) const {
  return sessions_.read(id, [](const EntryPtr* slot) { return slot ? *slot : EntryPtr{}; });
}

// What a write of the session writes of its entry was last written by the session's previous
// writer, often on another core: asked for as the write lock is taken, the lines come in
// together, while the checks and the store write run, instead of one after another as the
// record reaches each. Lines the write only reads are left alone, so that every core keeps its
// shared copy of them.
void DagEngine::prefetch_record_lines(const SessionEntry& entry) {
  prefetch_range_for_write(&entry.session.frontier, sizeof entry.session.frontier);
  prefetch_for_write(&entry.session.vertex_count);
  prefetch_for_write(&entry.session.payload_bytes);
  entry.session.frontier.prefetch_tail();
  prefetch_for_write(&entry.state);
}

InMemoryDagStore::SessionGraph* DagEngine::store_graph(SessionEntry& entry, const SessionId& session,
                                                      const DagStore& store) {
  if (entry.store_graph.store != &store || !entry.store_graph.graph) {
    entry.store_graph.graph = (*store.in_memory())->graph_of(session);
    entry.store_graph.store = &store;
  }
  return entry.store_graph.graph.get();
}

std::expected<void, CoreError> DagEngine::check_writable(const SessionEntry& entry) {
  if (entry.discarding || !std::holds_alternative<session_state::Active>(entry.session.state)) {
    return std::unexpected(CoreError{error::Internal{"session not active"}});
  }
  return {};
}

namespace {

const std::shared_ptr<InMemoryDagStore>* memory_of(const DagStore* store) {
  return store ? store->in_memory() : nullptr;
}

}  // namespace

DagEngine::HeldIds::HeldIds(const DagStore* store, const SessionId& session, const SessionEntry& entry,
                            bool writer, const DagStore::PreparedPut* prepared)
    : known_(entry.known),
      in_memory_(memory_of(store) != nullptr),
      view_(in_memory_ ? (*memory_of(store))->held(session, prepared && *prepared ? &**prepared : nullptr, writer)
                       : InMemoryDagStore::HeldView{}) {}

std::vector<VertexId> DagEngine::held_id_list(const SessionId& session) const {
  if (const auto* memory = memory_of(store_ptr())) return (*memory)->stored_ids(session);
  return with_entry(session, [](const SessionEntry* entry) {
    if (!entry) return std::vector<VertexId>{};
    std::vector<VertexId> ids;
    ids.reserve(entry->known.size());
    entry->known.for_each([&ids](const VertexId& id) { ids.push_back(id); });
    return ids;
  });
}

std::expected<DagEngine::Reservation, CoreError> DagEngine::reserve(const SessionId& session,
                                                                    const SessionEntry& entry,
                                                                    std::span<const VertexId> ids,
                                                                    const BatchFacts& facts,
                                                                    const DagStore::PreparedPut* prepared) {
  if (auto writable = check_writable(entry); !writable) return std::unexpected(std::move(writable.error()));
  // Let go before the reservation is written (when this returns).
  const HeldIds holding(store_ptr(), session, entry, true, prepared);
  // Ids new in this batch, for the checks of later vertices against earlier ones. A single
  // vertex needs no set.
  boost::unordered_flat_set<VertexId, VertexIdHash> batch;
  if (ids.size() > 1) batch.reserve(ids.size());
  Reservation reservation;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const VertexId& id = ids[i];
    if (holding.contains(id) || batch.contains(id)) continue;
    const BatchVertexFacts vertex = facts(i);
    for (const VertexId& parent : vertex.parents) {
      if (holding.contains(parent) || batch.contains(parent)) continue;
      return std::unexpected(CoreError{error::ParentNotFound{parent}});
    }
    if (ids.size() > 1) batch.insert(id);
    reservation.fresh.push_back({i, id, vertex.parents, vertex.agent, vertex.payload_bytes});
    reservation.bytes += vertex.payload_bytes;
  }
  if (auto held = check_limits(session, entry, reservation); !held) return std::unexpected(std::move(held.error()));
  return reservation;
}

std::expected<void, CoreError> DagEngine::check_limits(const SessionId& session, const SessionEntry& entry,
                                                       const Reservation& reservation) {
  if (reservation.fresh.empty()) return {};
  const SessionConfig& limits = entry.session.config;
  if (entry.session.vertex_count + reservation.fresh.size() > limits.max_vertices) {
    return std::unexpected(CoreError{error::SessionLimitExceeded{session, "max_vertices", limits.max_vertices}});
  }
  const std::uint64_t held = entry.session.payload_bytes;
  if (reservation.bytes > limits.max_payload_bytes || held > limits.max_payload_bytes - reservation.bytes) {
    return std::unexpected(
        CoreError{error::SessionLimitExceeded{session, "max_payload_bytes", limits.max_payload_bytes}});
  }
  return {};
}

std::expected<void, CoreError> DagEngine::write_reserved(const SessionId& session, SessionEntry& entry,
                                                         WriteLock& write, Reservation& reservation,
                                                         const StoreWrite& write_store) {
  const DagStore* store = store_ptr();
  if (!store) return std::unexpected(engine_not_running());
  if (auto put = write_store(*store); !put) return std::unexpected(std::move(put.error()));
  const bool keep_known = !store->in_memory();
  bool drop_root = false;
  {
    std::lock_guard state(entry.state);
    for (const auto& fresh : reservation.fresh) {
      if (keep_known) entry.known.insert(fresh.id);
      // Looked up first: inserting builds a node even for an agent already there.
      if (fresh.agent && !entry.session.agents.contains(*fresh.agent)) entry.session.agents.insert(*fresh.agent);
      record_vertex(entry.session, fresh.id, fresh.parents);
      entry.session.payload_bytes += fresh.bytes;
    }
    // Written only when set, so that its line stays shared between the session's writers.
    if (entry.root_cached) {
      entry.root_cached = false;
      drop_root = true;
    }
  }
  // Counted before the write lock goes, so a discard, which marks the session under that lock,
  // then waits for these index entries and purges them too.
  entry.in_flight.fetch_add(1, std::memory_order_acq_rel);
  write.unlock();
  for (const auto& fresh : reservation.fresh) index_vertex(fresh.id, session);
  if (entry.in_flight.fetch_sub(1, std::memory_order_acq_rel) == 1) entry.in_flight.notify_all();
  if (drop_root) tree_hash_cache_.erase(session);
  metrics_.vertices_appended.add(reservation.fresh.size());
  return {};
}

std::expected<VertexId, CoreError> DagEngine::append_vertex(const SessionId& session, Vertex vertex) {
  if (!running()) return std::unexpected(engine_not_running());
  auto id = vertex.derive_id();
  if (!id) return std::unexpected(std::move(id.error()));
  EntryPtr entry = find_entry(session);
  if (!entry) return std::unexpected(CoreError{error::SessionNotFound{session}});
  // What the store write can do before the write lock is done here, while other appends of the
  // session may hold it.
  const DagStore* prepared_by = store_ptr();
  DagStore::PreparedPut prepared = prepared_by ? prepared_by->prepare_put(vertex) : DagStore::PreparedPut{};
  WriteLock write(entry->write_lock);
  prefetch_record_lines(*entry);
  if (prepared) {
    prepared->graph = store_graph(*entry, session, *prepared_by);
    InMemoryDagStore::prefetch_for_put(*prepared);
  }
  auto reservation = reserve(session, *entry, std::span<const VertexId>(&*id, 1), [&](std::size_t) {
    return BatchVertexFacts{vertex.parents, vertex.agent ? &*vertex.agent : nullptr, payload_size(vertex)};
  }, &prepared);
  if (!reservation) return std::unexpected(std::move(reservation.error()));
  if (reservation->fresh.empty()) return *id;  // already in the session: nothing changes
  const auto put = [&](const DagStore& store) {
    if (&store != prepared_by) return store.put_vertex(session, vertex);
    return store.put_prepared(session, vertex, prepared);
  };
  // Handed on by reference: the write's std::function then holds a pointer in place, where the
  // lambda's captures would take an allocation per append.
  auto written = write_reserved(session, *entry, write, *reservation, std::cref(put));
  if (!written) return std::unexpected(std::move(written.error()));
  return *id;
}

std::expected<std::vector<VertexId>, CoreError> DagEngine::append_batch(const SessionId& session,
                                                                        std::vector<Vertex> vertices) {
  if (!running()) return std::unexpected(engine_not_running());
  std::vector<VertexId> ids;
  if (vertices.empty()) return ids;
  ids.reserve(vertices.size());
  for (Vertex& vertex : vertices) {
    auto id = vertex.derive_id();
    if (!id) return std::unexpected(std::move(id.error()));
    ids.push_back(*id);
  }
  EntryPtr entry = find_entry(session);
  if (!entry) return std::unexpected(CoreError{error::SessionNotFound{session}});
  WriteLock write(entry->write_lock);
  auto reservation = reserve(session, *entry, ids, [&](std::size_t i) {
    const Vertex& vertex = vertices[i];
    return BatchVertexFacts{vertex.parents, vertex.agent ? &*vertex.agent : nullptr, payload_size(vertex)};
  });
  if (!reservation) return std::unexpected(std::move(reservation.error()));
  if (reservation->fresh.empty()) return ids;
  if (auto committed = commit_reserved(session, *entry, write, *reservation, vertices); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  return ids;
}

std::expected<void, CoreError> DagEngine::mark_discarding(SessionEntry& entry, bool discarding) {
  return change_entry(entry, [&](SessionEntry& e) -> std::expected<void, CoreError> {
    if (discarding && e.discarding) return std::unexpected(CoreError{error::Internal{"session not active"}});
    e.discarding = discarding;
    return {};
  });
}

std::expected<void, CoreError> DagEngine::discard_session(const SessionId& id) {
  auto store = store_handle();
  if (!store) return std::unexpected(std::move(store.error()));
  EntryPtr entry = find_entry(id);
  if (!entry) return std::unexpected(CoreError{error::SessionNotFound{id}});
  if (auto marked = mark_discarding(*entry, true); !marked) return marked;
  for (std::uint32_t n = entry->in_flight.load(std::memory_order_acquire); n != 0;
       n = entry->in_flight.load(std::memory_order_acquire)) {
    entry->in_flight.wait(n, std::memory_order_acquire);
  }
  // Read while the rows are there: in memory they are the list.
  const std::vector<VertexId> own = held_id_list(id);
  if (auto deleted = store->delete_session(id); !deleted) {
    (void)mark_discarding(*entry, false);
    return deleted;
  }
  purge_session_indexes(id, own);
  if (sessions_.erase(id)) session_count_.fetch_sub(1, std::memory_order_acq_rel);
  // Again once the session is gone: a dehydration that wrote its status after the purge sees
  // the session missing and takes it back, or its write is erased here.
  dehydration_statuses_.erase(id);
  return {};
}

}  // namespace dravolumen::core
