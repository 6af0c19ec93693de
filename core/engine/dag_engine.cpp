/*
 * Builds the engine and answers its table-backed operations and its reads from the vertex store.
 * Session calls look up an entry in the sharded session table and copy or change it under that
 * entry's locks, while slices, statuses, the vertex index and cached roots sit in sharded tables
 * of their own. Store reads first take the installed store through store_handle and pass its
 * errors on unchanged. session_count_ is kept beside the session table, so every path that
 * reserves a place must either insert an entry or give the place back.
 */
#include "core/engine/dag_engine.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

namespace dravolumen::core {

CoreError engine_not_running() { return CoreError{error::Internal{"tarvel not running"}}; }

// make_shared needs a public constructor; the private Passkey type keeps code outside the class
// from naming the argument that the constructor asks for.
std::shared_ptr<DagEngine> DagEngine::make(RpcConfig config, EngineIntegrations integrations) {
  return std::make_shared<DagEngine>(Passkey{}, std::move(config), std::move(integrations));
}

// Members are initialized in the order the class declares them, which this list relies on: config_
// is filled before registry_ reads config_.discovery, and registry_ is handed the clock before
// signing_cell_ moves it away. An empty env or clock falls back to the process environment or the
// steady clock.
DagEngine::DagEngine(Passkey, RpcConfig config, EngineIntegrations integrations)
    : config_(std::move(config)),
      env_(integrations.env ? std::move(integrations.env) : EnvLookup(process_env)),
      adapter_factory_(std::move(integrations.adapter_factory)),
      run_beside_(std::move(integrations.run_beside)),
      registry_(std::make_shared<DiscoveryRegistry>("dravoLumen", std::move(integrations.discovery_exchange),
                                                    integrations.clock, config_.discovery)),
      signing_cell_(integrations.clock ? std::move(integrations.clock)
                                       : SigningProviderCell::Clock(&std::chrono::steady_clock::now)) {
  if (integrations.discovery_source) registry_->set_discovery_source(std::move(*integrations.discovery_source));
  // The settings are read through env_, because integrations.env has already been moved from.
  provenance_notifier_ = std::make_shared<ProvenanceNotifier>(provenance_endpoint_from_env(env_),
                                                              provenance_timeout_ms_from_env(env_), registry_, env_,
                                                              integrations.outbound_stop);
  mesh_listener_ = std::make_shared<MeshEventListener>(registry_, env_, integrations.mesh_poll_limits);
  gossip_emitter_ = std::make_shared<GossipEmitter>(registry_, env_, integrations.outbound_stop);
}

std::optional<std::chrono::steady_clock::time_point> DagEngine::started_at() const {
  const std::int64_t ticks = started_at_ticks_.load(std::memory_order_acquire);
  // Zero is free to mean "not started" because a stored start time has its low bit forced on: a
  // clock reading of 0 would be kept as 1.
  if (ticks == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
}

std::expected<DagStore, CoreError> DagEngine::store_handle() const {
  // The test is for an installed store, not for the state Running, so reads depend on the pointer
  // alone.
  const DagStore* store = store_ptr();
  if (!store) return std::unexpected(engine_not_running());
  return *store;
}

std::optional<DagEngine::StoreBudget> DagEngine::store_budget() const {
  const DagStore* store = store_ptr();
  if (!store || !store->in_memory()) return std::nullopt;
  // in_memory() gives a pointer to the holder of the store, hence the two dereferences; a null
  // pointer, meaning another kind of store, has returned above.
  const InMemoryDagStore& memory = **store->in_memory();
  return StoreBudget{memory.held_bytes(), memory.limit()};
}

std::shared_ptr<PayloadStore> DagEngine::payload_store() const {
  // The lock covers only the copy of the pointer; the returned shared_ptr keeps the payload store
  // alive after it is released.
  std::shared_lock lock(store_mutex_);
  return payload_store_;
}

// ---- sessions ---------------------------------------------------------------------------

std::optional<CoreError> DagEngine::session_ceiling_error(const SessionConfig& config) const {
  const auto above = [](std::string_view key, std::uint64_t maximum) {
    return CoreError{error::InvalidConfig{std::string(key), fmt::format("above the service maximum of {}", maximum)}};
  };
  // A value equal to the maximum passes: with a maximum of 1000, 1000 is accepted and 1001
  // refused. If both settings are too high, the error names max_vertices.
  if (config.max_vertices > config_.max_session_vertices) return above("max_vertices", config_.max_session_vertices);
  if (config.max_payload_bytes > config_.max_session_payload_bytes) {
    return above("max_payload_bytes", config_.max_session_payload_bytes);
  }
  return std::nullopt;
}

std::expected<SessionId, CoreError> DagEngine::insert_session(Session session) {
  if (!running()) return std::unexpected(engine_not_running());
  if (auto refused = session_ceiling_error(session.config)) return std::unexpected(std::move(*refused));
  // The count is reserved before the insert, so concurrent creations cannot pass the limit
  // together.
  const std::size_t before = session_count_.fetch_add(1, std::memory_order_acq_rel);
  // `before` excludes this reservation: with max_sessions 100, a caller that reads 99 goes on and
  // one that reads 100 gives its place back. Whether the id is already in the table is not known
  // yet, so at the limit an insert that would only replace an entry is refused too.
  if (before >= config_.max_sessions) {
    session_count_.fetch_sub(1, std::memory_order_acq_rel);
    return std::unexpected(CoreError{error::Internal{"max sessions exceeded"}});
  }
  // The id is copied first, since the session is moved into its entry on the next line.
  const SessionId id = session.id;
  EntryPtr fresh = std::make_shared<SessionEntry>(std::move(session));
  EntryPtr replaced;
  sessions_.modify(id, [&](EntryPtr& slot, bool added) {
    // The old entry is only carried out of the callback here. Marking it waits for its write lock,
    // which must never be awaited while the shard lock is held.
    if (!added) replaced = std::move(slot);
    slot = std::move(fresh);
    return true;
  });
  if (replaced) {
    session_count_.fetch_sub(1, std::memory_order_acq_rel);  // replaced an entry of the same id
    // A write that found the old entry before it went must not record into it what it writes
    // into the store under the same id.
    (void)mark_discarding(*replaced, true);
  }
  metrics_.sessions_created.fetch_add(1, std::memory_order_relaxed);
  return id;
}

std::expected<SessionId, CoreError> DagEngine::create_session(SessionConfig config) {
  return insert_session(Session::make(std::move(config)));
}

std::expected<bool, CoreError> DagEngine::insert_session_if_absent(Session session) {
  if (!running()) return std::unexpected(engine_not_running());
  // The ceilings are checked before the id, so a session with too large a configuration gets
  // InvalidConfig even when its id is already held.
  if (auto refused = session_ceiling_error(session.config)) return std::unexpected(std::move(*refused));
  const SessionId id = session.id;
  // Answers a known id without touching the count, so a full table still reports false here and
  // not an error.
  if (sessions_.contains(id)) return false;
  const std::size_t before = session_count_.fetch_add(1, std::memory_order_acq_rel);
  if (before >= config_.max_sessions) {
    session_count_.fetch_sub(1, std::memory_order_acq_rel);
    if (sessions_.contains(id)) return false;  // another caller inserted it meanwhile
    return std::unexpected(CoreError{error::Internal{"max sessions exceeded"}});
  }
  bool inserted = false;
  // The factory runs only when the id is still absent, so `inserted` tells whether this caller's
  // session went in, and the session is moved from only in that case.
  sessions_.get_or_insert(id, [&] {
    inserted = true;
    return std::make_shared<SessionEntry>(std::move(session));
  });
  // Another caller inserted the id after the check above. Until the reservation is returned,
  // session_count_ can stand one above the number of entries.
  if (!inserted) {
    session_count_.fetch_sub(1, std::memory_order_acq_rel);
    return false;
  }
  metrics_.sessions_created.fetch_add(1, std::memory_order_relaxed);
  return true;
}

std::expected<Session, CoreError> DagEngine::get_session(const SessionId& id) const {
  // The copy is made under the entry's state lock, so it shows the session at one moment and not
  // halfway through a write's record. The optional carries absence out of the callback.
  std::optional<Session> copy = with_entry(id, [](const SessionEntry* entry) -> std::optional<Session> {
    if (!entry) return std::nullopt;
    return entry->session;
  });
  if (!copy) return std::unexpected(CoreError{error::SessionNotFound{id}});
  return std::move(*copy);
}

std::expected<SessionInfo, CoreError> DagEngine::session_info(const SessionId& id) const {
  std::optional<SessionInfo> info = with_entry(id, [](const SessionEntry* entry) -> std::optional<SessionInfo> {
    if (!entry) return std::nullopt;
    return SessionInfo::without_frontier(entry->session);
  });
  if (!info) return std::unexpected(CoreError{error::SessionNotFound{id}});
  // The count and state from the first hold are overwritten here to match the frontier. If the
  // first hold saw 10 vertices and an append is recorded before the second, the answer has 11 and
  // the frontier that goes with them.
  const bool present = with_entry(id, [&info](const SessionEntry* entry) {
    if (!entry) return false;
    info->frontier = entry->session.frontier.to_vector();
    info->vertex_count = entry->session.vertex_count;
    info->state = entry->session.state;
    return true;
  });
  // Discarded between the two holds: as absent as a read after the discard.
  if (!present) return std::unexpected(CoreError{error::SessionNotFound{id}});
  return std::move(*info);
}

std::expected<std::vector<VertexId>, CoreError> DagEngine::session_ids(const SessionId& id,
                                                                      VertexIdOrderedSet Session::*set) const {
  auto ids = with_entry(id, [set](const SessionEntry* entry) -> std::optional<std::vector<VertexId>> {
    if (!entry) return std::nullopt;
    // The member pointer selects the set, so frontier and genesis share this one lookup and copy.
    return (entry->session.*set).to_vector();
  });
  if (!ids) return std::unexpected(CoreError{error::SessionNotFound{id}});
  return std::move(*ids);
}

std::vector<Session> DagEngine::list_sessions() const {
  std::vector<Session> out;
  sessions_.for_each([&](const SessionId&, const EntryPtr& entry) {
    // Taken inside the table walk, which keeps the order of shard lock before state lock that
    // with_entry uses as well.
    std::lock_guard state(entry->state);
    out.push_back(entry->session);
  });
  return out;
}

std::expected<void, CoreError> DagEngine::set_session_state(const SessionId& id, SessionState state) {
  // Holding the entry by shared_ptr lets the shard lock go before change_entry waits for the write
  // lock, and keeps the entry alive if the session leaves the table meanwhile.
  EntryPtr entry = find_entry(id);
  if (!entry) return std::unexpected(CoreError{error::SessionNotFound{id}});
  // A write under way finishes first, and no later one passes its checks.
  change_entry(*entry, [&](SessionEntry& e) { e.session.state = std::move(state); });
  return {};
}

// With the in-memory store the ids come from the store's own index of the session, so this form
// must run before the session's rows are deleted. After a delete, use the overload with ids read
// beforehand.
void DagEngine::purge_session_indexes(const SessionId& id) { purge_session_indexes(id, held_id_list(id)); }

void DagEngine::purge_session_indexes(const SessionId& id, std::span<const VertexId> own) {
  remove_session_slices(id);
  dehydration_statuses_.erase(id);
  // Only the session's own ids (appends have drained by now): the index of every other vertex
  // stays untouched, and an id another session holds too keeps that holder.
  for (const VertexId& vertex : own) {
    // The callback returns true to keep the index entry and false to drop it. With earlier holders
    // [A, B] and last C, purging B leaves [A] and C, while purging C promotes B and leaves [A].
    // When the purged session is the sole holder, the entry goes.
    vertex_sessions_.modify(vertex, [&](VertexHolders& holders, bool added) {
      // The id had no entry, so the one just added for this call is dropped again.
      if (added) return false;
      // Erased from the earlier list first, so the holder promoted from its back below cannot be
      // the session being purged.
      if (holders.earlier) std::erase(*holders.earlier, id);
      if (holders.last == id) {
        if (!holders.earlier || holders.earlier->empty()) return false;
        holders.last = holders.earlier->back();
        holders.earlier->pop_back();
      }
      // Restores the rule that a missing list, not an empty one, stands for no earlier holders.
      if (holders.earlier && holders.earlier->empty()) holders.earlier.reset();
      return true;
    });
  }
  tree_hash_cache_.erase(id);
}

std::size_t DagEngine::remove_session_slices(const SessionId& id) {
  // Slices are keyed by their own id alone, so this tests every slice in the table, whatever
  // session it belongs to.
  return slices_.erase_if([&](const SliceId&, const Slice& slice) { return slice.session_id == id; });
}

// ---- slices and dehydration statuses ----------------------------------------------------

std::expected<SliceId, CoreError> DagEngine::insert_slice(Slice slice) {
  if (!running()) return std::unexpected(engine_not_running());
  const SliceId id = slice.id;
  // A slice with the same id is replaced, and the checkout is counted all the same. The slice's
  // session is not looked up here; insert_session_slice is the variant that does so.
  slices_.insert_or_assign(id, std::move(slice));
  metrics_.slices_checked_out.fetch_add(1, std::memory_order_relaxed);
  return id;
}

std::expected<SliceId, CoreError> DagEngine::checkout_slice(SliceCheckoutRequest request) {
  // Spares building a slice when the engine is not running; insert_slice repeats the check.
  if (!running()) return std::unexpected(engine_not_running());
  return insert_slice(Slice::make(std::move(request)));
}

std::expected<Slice, CoreError> DagEngine::get_slice(const SliceId& id) const {
  std::optional<Slice> slice = slices_.get(id);
  if (!slice) return std::unexpected(CoreError{error::SliceNotFound{id}});
  return std::move(*slice);
}

std::vector<Slice> DagEngine::list_slices() const { return slices_.values(); }

std::expected<void, CoreError> DagEngine::resolve_slice(const SliceId& id, ResolutionOutcome outcome) {
  // The test and the change happen in one write access to the slot, so of two concurrent
  // resolutions the first wins and the second gets SliceAlreadyResolved.
  return slices_.write(id, [&](Slice* slice) -> std::expected<void, CoreError> {
    if (!slice) return std::unexpected(CoreError{error::SliceNotFound{id}});
    if (std::holds_alternative<slice_state::Resolved>(slice->state)) {
      return std::unexpected(CoreError{error::SliceAlreadyResolved{id}});
    }
    slice->state = slice_state::Resolved{std::move(outcome), Timestamp::now()};
    return {};
  });
}

DehydrationStatus DagEngine::get_dehydration_status(const SessionId& id) const {
  return dehydration_statuses_.get(id).value_or(DehydrationStatus{dehydration_status::Pending{}});
}

void DagEngine::set_dehydration_status(const SessionId& id, DehydrationStatus status) {
  // The session is not looked up, so a caller racing a discard must itself see that no status is
  // left behind.
  dehydration_statuses_.insert_or_assign(id, std::move(status));
}

// ---- indexes ----------------------------------------------------------------------------

std::optional<SessionId> DagEngine::vertex_session(const VertexId& id) const {
  return vertex_sessions_.read(id, [](const VertexHolders* holders) -> std::optional<SessionId> {
    if (!holders) return std::nullopt;
    return holders->last;
  });
}

void DagEngine::index_vertex(const VertexId& id, const SessionId& session) {
  // On a 64-bit target the pointer takes 8 of the 56 bytes and the two ids the other 48. Holding a
  // 24-byte vector in place of the pointer would give 72 and stop the build here.
  static_assert(sizeof(std::pair<const VertexId, VertexHolders>) == 56, "an id, a session id and a pointer");
  vertex_sessions_.modify(id, [&](VertexHolders& holders, bool added) {
    // An append stores an id only while its session lacks it, so a session is named once.
    if (!added && holders.last != session) {
      // The list is allocated only when a second session stores the id. Appends by A, B and C in
      // turn give last A, then [A] with last B, then [A, B] with last C.
      if (!holders.earlier) holders.earlier = std::make_unique<std::vector<SessionId>>();
      holders.earlier->push_back(holders.last);
    }
    holders.last = session;
    return true;
  });
}

std::optional<MerkleHash> DagEngine::cached_tree_hash(const SessionId& id) const {
  auto entry = tree_hash_cache_.get(id);
  if (!entry) return std::nullopt;
  return entry->root;
}

void DagEngine::cache_tree_hash(const SessionId& id, const MerkleHash& root) {
  // The count is read at this call, not when the root was computed, so the root must cover all the
  // vertices the session counts now. An absent session is filed under count 0.
  store_tree_hash(id, session_vertex_count(id).value_or(0), root);
}

void DagEngine::store_tree_hash(const SessionId& id, std::uint64_t count, const MerkleHash& root) {
  // Inserted before the mark: an append that finishes in between and misses the mark leaves
  // the root to the next append, as one that dropped it just before the insert would.
  tree_hash_cache_.insert_or_assign(id, TreeHashEntry{count, root});
  // with_entry holds the state lock that guards root_cached; the flag tells a later write that it
  // has a cached root to drop.
  with_entry(id, [](SessionEntry* entry) {
    if (entry) entry->root_cached = true;
  });
}

// ---- reads ------------------------------------------------------------------------------

std::expected<Vertex, CoreError> DagEngine::get_vertex(const SessionId& session, const VertexId& id) const {
  auto store = store_handle();
  if (!store) return std::unexpected(std::move(store.error()));
  auto vertex = store->get_vertex(session, id);
  if (!vertex) return std::unexpected(std::move(vertex.error()));
  // The result has two layers: the outer one reports a store failure, handled above, and the inner
  // one is empty when the store has no such vertex.
  if (!*vertex) return std::unexpected(CoreError{error::VertexNotFound{id}});
  return std::move(**vertex);
}

std::expected<std::vector<VertexId>, CoreError> DagEngine::get_children(const SessionId& session,
                                                                        const VertexId& parent) const {
  auto store = store_handle();
  if (!store) return std::unexpected(std::move(store.error()));
  return store->get_children(session, parent);
}

std::expected<std::vector<Vertex>, CoreError> DagEngine::get_session_vertices(const SessionId& session) const {
  auto store = store_handle();
  if (!store) return std::unexpected(std::move(store.error()));
  return store->get_session_vertices(session);
}

std::expected<std::vector<Vertex>, CoreError> DagEngine::query_vertices(const SessionId& session,
                                                                        const VertexQuery& query) {
  auto store = store_handle();
  if (!store) return std::unexpected(std::move(store.error()));
  // Without a limit the maximum value stands in, so the size test in the walk does not end it
  // early.
  const std::uint64_t limit = query.limit.value_or(UINT64_MAX);
  std::vector<Vertex> selected;
  auto passes = [&](const Vertex& vertex) {
    if (query.event_types && std::ranges::find(*query.event_types, vertex.event_type) == query.event_types->end()) {
      return false;
    }
    if (query.agent && !(vertex.agent && vertex.agent->view() == query.agent->view())) return false;
    if (query.start_time && vertex.timestamp < *query.start_time) return false;
    if (query.end_time && vertex.timestamp > *query.end_time) return false;
    return true;
  };
  // The walk stops at the limit: no vertex after it is read.
  if (limit > 0) {
    auto walked = store->for_each_session_vertex(session, [&](Vertex&& vertex) {
      if (passes(vertex)) selected.push_back(std::move(vertex));
      // Returning false ends the walk: with limit 2, the vertex that makes the second match is the
      // last one read. The size is tested after the push, so limit 0 must skip the walk, or a
      // matching first vertex would be kept.
      return selected.size() < limit;
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
  }
  // A query with limit 0 is counted too; one whose walk failed has already returned.
  metrics_.queries_executed.fetch_add(1, std::memory_order_relaxed);
  return selected;
}

bool DagEngine::has_session(const SessionId& id) const {
  // Looks only at the table slot and takes no entry lock, so it does not wait for a write in that
  // session.
  return sessions_.read(id, [](const EntryPtr* entry) { return entry != nullptr; });
}

std::expected<MerkleHash, CoreError> DagEngine::compute_merkle_root(const SessionId& session) const {
  // Without this check an unknown session would look like an empty one, and its root would come
  // back as 32 zero bytes.
  if (!has_session(session)) return std::unexpected(CoreError{error::SessionNotFound{session}});
  auto store = store_handle();
  if (!store) return std::unexpected(std::move(store.error()));
  auto ids = store->get_session_vertex_ids(session);
  if (!ids) return std::unexpected(std::move(ids.error()));
  return compute_merkle_root_of_ids(*ids);
}

std::expected<MerkleProof, CoreError> DagEngine::merkle_proof(const SessionId& session, const VertexId& vertex) const {
  // The session's existence is not asked: a vertex no walk reaches is simply not found.
  auto store = store_handle();
  if (!store) return std::unexpected(std::move(store.error()));
  auto ids = store->get_session_vertex_ids(session);
  if (!ids) return std::unexpected(std::move(ids.error()));
  // The position in the walk is the leaf's index: in [a, b, c], vertex c has index 2. Index and
  // proof come from the same list, since a second walk could differ after an append in between.
  auto at = std::find(ids->begin(), ids->end(), vertex);
  if (at == ids->end()) return std::unexpected(CoreError{error::VertexNotFound{vertex}});
  return merkle_proof_of_ids(*ids, static_cast<std::uint64_t>(at - ids->begin()));
}

// ---- clients ----------------------------------------------------------------------------

std::shared_ptr<const SigningClient> DagEngine::signing_provider() {
  // The cell decides when discovery runs. The lambda uses the engine's registry and adapter
  // factory through `this`, so it must not be kept beyond the engine's life.
  return signing_cell_.get([this] { return SigningClient::discover(*registry_, adapter_factory_); });
}

}  // namespace dravolumen::core
