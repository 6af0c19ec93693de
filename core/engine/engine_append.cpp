// DagEngine appends and discard: the reservation scheme that keeps the store and the session's
// indexes in step while appends race each other and a discard.
//
// An append (1) derives ids from the vertices' fields (never a cached id) without any lock; (2) under the session's shard lock checks the
// session's state, the parents, duplicates and limits, and reserves what it will add (pending
// ids, count, bytes, one in-flight mark); (3) writes the store without the lock; (4) under the
// lock again records the vertices in the session, or only drops the reservation when the write
// failed. A discard marks the session (no new reservation passes (2)), waits until no append is
// in flight, and only then deletes the rows, so no row outlives its session and no index names
// a row the store lacks. Steps (3) and (4) of one session's appends run one at a time under the
// session's write-order mutex, so its genesis and frontier sets take ids in the store's order
// (the store serialises one session's writes anyway); appends to other sessions go on.
#include <mutex>
#include <utility>

#include <boost/unordered/unordered_flat_set.hpp>

#include <boost/container/small_vector.hpp>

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

// Slots of the pending-id table kept when it empties; a larger one is released.
constexpr std::size_t kKeptPendingSlots = 256;

std::uint64_t payload_size(const Vertex& vertex) { return vertex.payload ? vertex.payload->size : 0; }

}  // namespace

void DagEngine::hold_pending_parents(SessionEntry& entry, Reservation& reservation) {
  // Only frontier parents matter to a merge; a parent earlier in the same batch is not yet on
  // the frontier.
  for (const auto& fresh : reservation.fresh) {
    for (const VertexId& parent : fresh.parents) {
      if (!entry.session.frontier.contains(parent)) continue;
      ++entry.pending_parents[parent];
      reservation.held_parents.push_back(parent);
    }
  }
}

void DagEngine::wait_for_writes(SessionEntry& entry, std::uint64_t seen) {
  entry.settled.wait(seen, std::memory_order_acquire);
}

std::expected<DagEngine::Reservation, CoreError> DagEngine::reserve(const SessionId& session,
                                                                    std::span<const VertexId> ids,
                                                                    const BatchFacts& facts) {
  // Ids new in this batch, for the checks of later vertices against earlier ones. A single
  // vertex needs no set.
  boost::unordered_flat_set<VertexId, VertexIdHash> batch;
  if (ids.size() > 1) batch.reserve(ids.size());
  for (;;) {
    // An id that another append is still writing is neither held nor absent until that write
    // ends: the pass stops, waits for a write of the session to settle, and starts again.
    std::optional<std::uint64_t> settled_seen;
    EntryPtr waiting_on;
    batch.clear();
    auto reserved = sessions_.write(session, [&](EntryPtr* slot) -> std::expected<Reservation, CoreError> {
      if (!slot) return std::unexpected(CoreError{error::SessionNotFound{session}});
      SessionEntry& entry = **slot;
      if (entry.discarding || !std::holds_alternative<session_state::Active>(entry.session.state)) {
        return std::unexpected(CoreError{error::Internal{"session not active"}});
      }
      Reservation reservation{*slot, {}, 0, {}};
      auto must_wait = [&] {
        settled_seen = entry.settled.load(std::memory_order_relaxed);
        waiting_on = *slot;
        return Reservation{*slot, {}, 0, {}};
      };
      for (std::size_t i = 0; i < ids.size(); ++i) {
        const VertexId& id = ids[i];
        if (entry.known.contains(id) || batch.contains(id)) continue;
        if (is_pending(entry, id)) return must_wait();
        const BatchVertexFacts vertex = facts(i);
        for (const VertexId& parent : vertex.parents) {
          if (entry.known.contains(parent) || batch.contains(parent)) continue;
          if (is_pending(entry, parent)) return must_wait();
          return std::unexpected(CoreError{error::ParentNotFound{parent}});
        }
        if (ids.size() > 1) batch.insert(id);
        reservation.fresh.push_back({i, id, vertex.parents, vertex.agent, vertex.payload_bytes});
        reservation.bytes += vertex.payload_bytes;
      }
      if (reservation.fresh.empty()) return reservation;
      if (auto held = hold_fresh(session, entry, reservation); !held) return std::unexpected(std::move(held.error()));
      return reservation;
    });
    if (!settled_seen) return reserved;
    wait_for_writes(*waiting_on, *settled_seen);
  }
}

bool DagEngine::finish(const SessionId& session, Reservation& reservation, bool stored) {
  SessionEntry& entry = *reservation.entry;
  bool wake = false;
  bool drop_root = false;
  sessions_.write(session, [&](EntryPtr*) {
    for (const auto& fresh : reservation.fresh) entry.pending.erase(fresh.id);
    // A large batch leaves its table behind; the next single appends need a few slots only.
    if (entry.pending.empty() && entry.pending.bucket_count() > kKeptPendingSlots) entry.pending = {};
    for (const VertexId& parent : reservation.held_parents) {
      auto it = entry.pending_parents.find(parent);
      if (it != entry.pending_parents.end() && --it->second == 0) entry.pending_parents.erase(it);
    }
    entry.reserved_count -= reservation.fresh.size();
    entry.reserved_bytes -= reservation.bytes;
    if (stored) {
      for (const auto& fresh : reservation.fresh) {
        entry.known.insert(fresh.id);
        // Looked up first: inserting builds a node even for an agent already there.
        if (fresh.agent && !entry.session.agents.contains(*fresh.agent)) entry.session.agents.insert(*fresh.agent);
        record_vertex(entry.session, fresh.id, fresh.parents);
        entry.session.payload_bytes += fresh.bytes;
      }
    }
    entry.in_flight.fetch_sub(1, std::memory_order_acq_rel);
    entry.settled.fetch_add(1, std::memory_order_release);
    wake = entry.discarding;
    drop_root = stored && std::exchange(entry.root_cached, false);
  });
  entry.settled.notify_all();
  if (wake) entry.in_flight.notify_all();
  return drop_root;
}

std::expected<VertexId, CoreError> DagEngine::append_vertex(const SessionId& session, Vertex vertex) {
  if (!running()) return std::unexpected(engine_not_running());
  auto id = vertex.derive_id();
  if (!id) return std::unexpected(std::move(id.error()));
  auto reservation = reserve(session, std::span<const VertexId>(&*id, 1), [&](std::size_t) {
    return BatchVertexFacts{vertex.parents, vertex.agent ? &*vertex.agent : nullptr, payload_size(vertex)};
  });
  if (!reservation) return std::unexpected(std::move(reservation.error()));
  if (reservation->fresh.empty()) return *id;  // already in the session: nothing changes

  auto written = write_reserved(session, *reservation,
                                 [&](const DagStore& store) { return store.put_vertex(session, vertex); });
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
  auto reservation = reserve(session, ids, [&](std::size_t i) {
    const Vertex& vertex = vertices[i];
    return BatchVertexFacts{vertex.parents, vertex.agent ? &*vertex.agent : nullptr, payload_size(vertex)};
  });
  if (!reservation) return std::unexpected(std::move(reservation.error()));
  if (reservation->fresh.empty()) return ids;
  if (auto committed = commit_reserved(session, *reservation, vertices); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  return ids;
}

std::expected<void, CoreError> DagEngine::discard_session(const SessionId& id) {
  auto store = store_handle();
  if (!store) return std::unexpected(std::move(store.error()));
  EntryPtr entry;
  auto marked = sessions_.write(id, [&](EntryPtr* slot) -> std::expected<void, CoreError> {
    if (!slot) return std::unexpected(CoreError{error::SessionNotFound{id}});
    if ((*slot)->discarding) return std::unexpected(CoreError{error::Internal{"session not active"}});
    (*slot)->discarding = true;
    entry = *slot;
    return {};
  });
  if (!marked) return marked;
  for (std::uint32_t n = entry->in_flight.load(std::memory_order_acquire); n != 0;
       n = entry->in_flight.load(std::memory_order_acquire)) {
    entry->in_flight.wait(n, std::memory_order_acquire);
  }
  if (auto deleted = store->delete_session(id); !deleted) {
    sessions_.write(id, [&](EntryPtr*) { entry->discarding = false; });
    return deleted;
  }
  purge_session_indexes(id);
  if (sessions_.erase(id)) session_count_.fetch_sub(1, std::memory_order_acq_rel);
  // Again once the session is gone: a dehydration that wrote its status after the purge sees
  // the session missing and takes it back, or its write is erased here.
  dehydration_statuses_.erase(id);
  return {};
}

}  // namespace dravolumen::core
