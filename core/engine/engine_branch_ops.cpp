// DagEngine branches, merges and federation imports: the operations that write many vertices
// or test the frontier, built on the append's reservation and write lock (engine_append.cpp), so
// that they race ordinary appends and discards safely.
#include <algorithm>
#include <functional>
#include <optional>
#include <queue>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/base/log_targets.hpp"
#include "core/engine/dag_engine.hpp"
#include "core/engine/engine_reservation.hpp"
#include "core/model/forms/vertex_cbor_decode.hpp"

namespace dravolumen::core {

namespace {

using BranchIdSet = boost::unordered_flat_set<VertexId, VertexIdHash>;
using BranchIdMap = boost::unordered_flat_map<VertexId, VertexId, VertexIdHash>;

// Positions of a list of `ids.size()` vertices in topological order: a vertex comes after every
// parent that is also in the list; among the vertices whose parents are all placed, the
// earliest in the list first. `ids[i]` is the id of vertex i and `parents_of(i)` its parents; a
// repeated id counts once (its first place).
template <class ParentsOf>
std::vector<std::size_t> branch_topological_order(std::span<const VertexId> ids, ParentsOf&& parents_of) {
  const std::size_t count = ids.size();
  boost::unordered_flat_map<VertexId, std::size_t, VertexIdHash> position;
  position.reserve(count);
  for (std::size_t i = 0; i < count; ++i) position.try_emplace(ids[i], i);
  std::vector<std::size_t> order;
  order.reserve(count);
  // A list whose every listed parent stands before its child (a chain, most walks) is its own
  // order: each vertex is ready when its turn comes and is the earliest of the ready. That
  // test is one lookup per parent, without the queue and the children lists below.
  const bool sorted = [&] {
    for (std::size_t i = 0; i < count; ++i) {
      for (const VertexId& parent : parents_of(i)) {
        auto it = position.find(parent);
        if (it != position.end() && it->second > i) return false;
      }
    }
    return true;
  }();
  if (sorted) {
    for (std::size_t i = 0; i < count; ++i) order.push_back(i);
    return order;
  }
  std::vector<std::uint32_t> waiting(count, 0);
  std::vector<std::vector<std::size_t>> children(count);
  BranchIdSet seen;
  for (std::size_t i = 0; i < count; ++i) {
    const auto& parents = parents_of(i);
    // A parent named twice is one edge. Most vertices have one or two parents, which a scan of
    // the earlier ones settles without a set; a long list (outside input) takes the set.
    const bool long_list = parents.size() > 8;
    if (long_list) seen.clear();
    for (std::size_t p = 0; p < parents.size(); ++p) {
      const VertexId& parent = parents[p];
      auto it = position.find(parent);
      if (it == position.end() || it->second == i) continue;
      const bool repeated = long_list ? !seen.insert(parent).second
                                      : std::find(parents.begin(), parents.begin() + p, parent) != parents.begin() + p;
      if (repeated) continue;
      ++waiting[i];
      children[it->second].push_back(i);
    }
  }
  std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> ready;
  for (std::size_t i = 0; i < count; ++i) {
    if (waiting[i] == 0) ready.push(i);
  }
  while (!ready.empty()) {
    const std::size_t i = ready.top();
    ready.pop();
    order.push_back(i);
    for (std::size_t child : children[i]) {
      if (--waiting[child] == 0) ready.push(child);
    }
  }
  // A cycle cannot arise among content-addressed vertices; should one appear, its members keep
  // their list order at the end rather than being dropped.
  if (order.size() < count) {
    std::vector<bool> placed(count, false);
    for (std::size_t i : order) placed[i] = true;
    for (std::size_t i = 0; i < count; ++i) {
      if (!placed[i]) order.push_back(i);
    }
  }
  return order;
}

// The walk positions of `at` and its ancestors among a session walk of `ids.size()` vertices
// (`parents_of(i)` the parents of vertex i), parents first and walk order among the ready;
// none when the walk lacks `at`.
template <class ParentsOf>
std::optional<std::vector<std::size_t>> branch_closure_order(std::span<const VertexId> ids, const VertexId& at,
                                                             ParentsOf&& parents_of) {
  boost::unordered_flat_map<VertexId, std::size_t, VertexIdHash> index;
  index.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) index.insert_or_assign(ids[i], i);
  auto found = index.find(at);
  if (found == index.end()) return std::nullopt;

  // The branch point and its ancestors, depth first over the parents.
  std::vector<bool> copied(ids.size(), false);
  std::vector<std::size_t> stack{found->second};
  copied[stack.back()] = true;
  std::size_t marked = 1;
  while (!stack.empty()) {
    const std::size_t i = stack.back();
    stack.pop_back();
    for (const VertexId& parent : parents_of(i)) {
      auto it = index.find(parent);
      if (it == index.end() || copied[it->second]) continue;
      copied[it->second] = true;
      ++marked;
      stack.push_back(it->second);
    }
  }
  if (marked == ids.size()) return branch_topological_order(ids, parents_of);
  std::vector<std::size_t> closure;  // walk positions, in walk order
  std::vector<VertexId> closure_ids;
  closure.reserve(marked);
  closure_ids.reserve(marked);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!copied[i]) continue;
    closure.push_back(i);
    closure_ids.push_back(ids[i]);
  }
  std::vector<std::size_t> order =
      branch_topological_order(closure_ids, [&](std::size_t k) -> decltype(auto) { return parents_of(closure[k]); });
  for (std::size_t& k : order) k = closure[k];
  return order;
}

}  // namespace

// ---- the shared write step ---------------------------------------------------------------

std::expected<void, CoreError> DagEngine::commit_reserved(const SessionId& session, SessionEntry& entry,
                                                          WriteLock& write, Reservation& reservation,
                                                          std::vector<Vertex>& vertices) {
  // The fresh vertices side by side in reservation order: the caller's list itself when every
  // vertex is fresh (the reservation then lists them all, in order). Gathered here, not in the
  // write, because the reservation's views point into them until it is written.
  std::vector<Vertex> gathered;
  return write_reserved(session, entry, write, reservation, [&](const DagStore& store) {
    std::span<const Vertex> fresh_vertices(vertices);
    if (reservation.fresh.size() != vertices.size()) {
      gathered.reserve(reservation.fresh.size());
      for (const auto& fresh : reservation.fresh) gathered.push_back(std::move(vertices[fresh.index]));
      fresh_vertices = gathered;
      // The views of parents and agent follow the vertices to where they are written from.
      for (std::size_t k = 0; k < gathered.size(); ++k) {
        reservation.fresh[k].parents = gathered[k].parents;
        reservation.fresh[k].agent = gathered[k].agent ? &*gathered[k].agent : nullptr;
      }
    }
    return store.put_vertices(session, fresh_vertices);
  });
}

// ---- withdraw ----------------------------------------------------------------------------

std::expected<void, CoreError> DagEngine::withdraw_session(const SessionId& id) {
  EntryPtr entry = find_entry(id);
  if (!entry) return {};
  // Nothing of it reached the store: only the tables hold it (a write counts in flight only
  // once it has recorded a vertex). The mark stops a write that found the entry before it goes.
  const bool removable = change_entry(*entry, [](SessionEntry& e) {
    if (e.discarding || e.session.vertex_count != 0) return false;
    e.discarding = true;
    return true;
  });
  if (!removable) {
    if (!has_session(id)) return {};
    return discard_session(id);
  }
  // Nothing of it is held anywhere.
  purge_session_indexes(id, {});
  if (sessions_.erase(id)) session_count_.fetch_sub(1, std::memory_order_acq_rel);
  return {};
}

// ---- branch ------------------------------------------------------------------------------

std::expected<DagEngine::BranchOutcome, CoreError> DagEngine::branch(const SessionId& source, const VertexId& at,
                                                                     std::optional<std::string> name) {
  if (!running()) return std::unexpected(engine_not_running());
  auto source_session = get_session(source);
  if (!source_session) return std::unexpected(std::move(source_session.error()));
  auto store = store_handle();
  if (!store) return std::unexpected(std::move(store.error()));
  SessionConfig config = SessionConfig::make(source_session->config.session_type);
  config.description = std::move(name);
  if (const auto* memory = store->in_memory()) return branch_stored_bytes(**memory, source, at, std::move(config));
  return branch_vertices(source, at, std::move(config));
}

std::expected<DagEngine::BranchOutcome, CoreError> DagEngine::create_branch(
    SessionConfig config, std::uint64_t count,
    const std::function<std::expected<void, CoreError>(const SessionId& target)>& fill) {
  auto created = create_session(std::move(config));
  if (!created) return std::unexpected(std::move(created.error()));
  if (auto filled = fill(*created); !filled) {
    (void)withdraw_session(*created);
    return std::unexpected(std::move(filled.error()));
  }
  return BranchOutcome{*created, count};
}

// A vertex copied into a branch keeps its bytes and so its id (their digest): the copy files
// the bytes the source holds, neither decoding them into vertices to keep nor encoding and
// hashing them again. Only the parents, agent and payload size of each are read, for the order
// and the reservation.
std::expected<DagEngine::BranchOutcome, CoreError> DagEngine::branch_stored_bytes(const InMemoryDagStore& memory,
                                                                                  const SessionId& source,
                                                                                  const VertexId& at,
                                                                                  SessionConfig config) {
  const InMemoryDagStore::StoredWalk walk = memory.stored_walk(source);
  const std::size_t count = walk.ids.size();
  std::vector<VertexId> parents;  // of vertex i: parents[parents_from[i] .. parents_from[i + 1])
  std::vector<std::size_t> parents_from;
  std::vector<std::optional<Did>> agents;
  std::vector<std::uint64_t> payload_bytes;
  parents.reserve(count);
  parents_from.reserve(count + 1);
  agents.reserve(count);
  payload_bytes.reserve(count);
  {
    Vertex read;
    RecentDids recent_agents;
    HeldVertexParts held;  // views into the source's arena, which walk.keep holds
    for (std::size_t i = 0; i < count; ++i) {
      if (auto decoded = read_vertex_from_canonical_bytes(walk.bytes[i], read, &recent_agents, &held); !decoded) {
        return std::unexpected(std::move(decoded.error()));
      }
      parents_from.push_back(parents.size());
      parents.insert(parents.end(), read.parents.begin(), read.parents.end());
      agents.push_back(read.agent);
      payload_bytes.push_back(read.payload ? read.payload->size : 0);
    }
    parents_from.push_back(parents.size());
  }
  auto parents_of = [&](std::size_t i) {
    return std::span<const VertexId>(parents).subspan(parents_from[i], parents_from[i + 1] - parents_from[i]);
  };
  const std::optional<std::vector<std::size_t>> order = branch_closure_order(walk.ids, at, parents_of);
  if (!order) return std::unexpected(CoreError{error::VertexNotFound{at}});
  std::vector<const Signature*> signatures(count, nullptr);
  for (const auto& [i, signature] : walk.signatures) signatures[i] = &signature;
  std::vector<VertexId> ids;
  ids.reserve(order->size());
  for (std::size_t i : *order) ids.push_back(walk.ids[i]);

  return create_branch(std::move(config), ids.size(), [&](const SessionId& target) -> std::expected<void, CoreError> {
    EntryPtr entry = find_entry(target);
    if (!entry) return std::unexpected(CoreError{error::SessionNotFound{target}});
    WriteLock write(entry->write_lock);
    auto reservation = reserve(target, *entry, ids, [&](std::size_t k) {
      const std::size_t i = (*order)[k];
      return BatchVertexFacts{parents_of(i), agents[i] ? &*agents[i] : nullptr, payload_bytes[i]};
    });
    if (!reservation) return std::unexpected(std::move(reservation.error()));
    if (reservation->fresh.empty()) return {};
    auto put = [&](const DagStore& store) -> std::expected<void, CoreError> {
      const auto* target_memory = store.in_memory();
      if (!target_memory) return std::unexpected(engine_not_running());
      std::vector<InMemoryDagStore::EncodedVertex> encoded;
      encoded.reserve(reservation->fresh.size());
      for (const auto& fresh : reservation->fresh) {
        const std::size_t i = (*order)[fresh.index];
        encoded.push_back({fresh.id, walk.bytes[i], parents_of(i), signatures[i]});
      }
      return (*target_memory)->put_encoded(target, encoded);
    };
    return write_reserved(target, *entry, write, *reservation, put);
  });
}

std::expected<DagEngine::BranchOutcome, CoreError> DagEngine::branch_vertices(const SessionId& source,
                                                                              const VertexId& at,
                                                                              SessionConfig config) {
  auto walked = get_session_vertices(source);
  if (!walked) return std::unexpected(std::move(walked.error()));
  std::vector<Vertex>& walk = *walked;
  std::vector<VertexId> ids;
  ids.reserve(walk.size());
  for (Vertex& vertex : walk) {
    auto id = vertex.compute_id();
    if (!id) return std::unexpected(std::move(id.error()));
    ids.push_back(*id);
  }
  const std::optional<std::vector<std::size_t>> order =
      branch_closure_order(ids, at, [&](std::size_t i) -> const std::vector<VertexId>& { return walk[i].parents; });
  if (!order) return std::unexpected(CoreError{error::VertexNotFound{at}});
  // Parents first, so the copy is one batch whose every parent is in the session or earlier.
  // The whole walk already in order (a branch at the tip of a chain) is the batch itself.
  bool in_place = order->size() == walk.size();
  for (std::size_t k = 0; in_place && k < order->size(); ++k) in_place = (*order)[k] == k;
  std::vector<Vertex> ordered;
  if (in_place) {
    ordered = std::move(walk);
  } else {
    ordered.reserve(order->size());
    for (std::size_t i : *order) ordered.push_back(std::move(walk[i]));
  }
  return create_branch(std::move(config), ordered.size(), [&](const SessionId& target) -> std::expected<void, CoreError> {
    auto appended = append_batch(target, std::move(ordered));
    if (!appended) return std::unexpected(std::move(appended.error()));
    return {};
  });
}

// ---- merge -------------------------------------------------------------------------------

std::expected<void, CoreError> DagEngine::check_merge_parents(const SessionId& session,
                                                              std::span<const VertexId> parents) const {
  BranchIdSet distinct(parents.begin(), parents.end());
  if (distinct.size() < 2) {
    return std::unexpected(CoreError{error::InvalidVertex{"merge requires at least 2 parent vertices"}});
  }
  return with_entry(session, [&](const SessionEntry* entry) -> std::expected<void, CoreError> {
    if (!entry) return std::unexpected(CoreError{error::SessionNotFound{session}});
    return merge_frontier_test(*entry, parents);
  });
}

std::expected<void, CoreError> DagEngine::merge_frontier_test(const SessionEntry& entry,
                                                              std::span<const VertexId> parents) const {
  for (const VertexId& parent : parents) {
    if (!entry.session.frontier.contains(parent)) {
      return std::unexpected(
          CoreError{error::InvalidVertex{fmt::format("parent {} is not in the session frontier", parent.short_hex())}});
    }
  }
  if (!running()) return std::unexpected(engine_not_running());
  return check_writable(entry);
}

std::expected<VertexId, CoreError> DagEngine::merge(const SessionId& session, Vertex vertex) {
  if (auto checked = check_merge_parents(session, vertex.parents); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto id = vertex.derive_id();
  if (!id) return std::unexpected(std::move(id.error()));
  std::vector<Vertex> vertices;
  vertices.push_back(std::move(vertex));
  const Vertex& merged = vertices.front();
  EntryPtr entry = find_entry(session);
  if (!entry) return std::unexpected(CoreError{error::SessionNotFound{session}});
  WriteLock write(entry->write_lock);
  // Again under the write lock: an append written since the check may have taken a parent.
  if (auto tested = merge_frontier_test(*entry, merged.parents); !tested) return std::unexpected(tested.error());
  Reservation reservation;
  reservation.fresh.push_back({0, *id, merged.parents, merged.agent ? &*merged.agent : nullptr,
                               merged.payload ? merged.payload->size : 0});
  reservation.bytes = reservation.fresh.front().bytes;
  if (auto held = check_limits(session, *entry, reservation); !held) return std::unexpected(held.error());
  if (auto committed = commit_reserved(session, *entry, write, reservation, vertices); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  return *id;
}

// ---- federation import -------------------------------------------------------------------

std::expected<DagEngine::ImportOutcome, CoreError> DagEngine::import_vertices(
    const SessionId& session, std::vector<ImportCandidate> candidates, const std::optional<std::string>& gate,
    bool keep_vertices) {
  if (!running()) return std::unexpected(engine_not_running());
  if (!has_session(session)) return std::unexpected(CoreError{error::SessionNotFound{session}});

  // Ids as sent, then the order in which they are stamped and written: parents first.
  std::vector<VertexId> sent_ids;
  sent_ids.reserve(candidates.size());
  for (ImportCandidate& candidate : candidates) {
    auto id = candidate.vertex.derive_id();
    if (!id) return std::unexpected(std::move(id.error()));
    sent_ids.push_back(*id);
  }
  const std::vector<std::size_t> order =
      branch_topological_order(sent_ids, [&](std::size_t i) -> const std::vector<VertexId>& {
        return candidates[i].vertex.parents;
      });

  // What this gate's earlier stampings made of parents this call does not carry itself.
  BranchIdMap restamped;
  if (gate) {
    BranchIdSet outside;
    BranchIdSet carried(sent_ids.begin(), sent_ids.end());
    for (const ImportCandidate& candidate : candidates) {
      for (const VertexId& parent : candidate.vertex.parents) {
        if (!carried.contains(parent)) outside.insert(parent);
      }
    }
    if (!outside.empty()) {
      with_entry(session, [&](const SessionEntry* found) {
        if (!found) return;
        const SessionEntry& entry = *found;
        const HeldIds holding(store_ptr(), session, entry, false);
        auto stamps = entry.gate_stamps.find(*gate);
        for (const VertexId& parent : outside) {
          if (holding.contains(parent)) continue;
          if (stamps == entry.gate_stamps.end()) return;
          auto it = stamps->second.find(parent);
          if (it != stamps->second.end()) restamped.insert_or_assign(parent, it->second);
        }
      });
    }
  }

  // Stamp in parents-first order, so a stamped child names its parent's stamped id.
  std::vector<Vertex> stamped;
  std::vector<VertexId> stamped_ids;
  std::vector<std::size_t> source_of;  // stamped index -> candidate index
  stamped.reserve(candidates.size());
  stamped_ids.reserve(candidates.size());
  for (std::size_t c : order) {
    ImportCandidate& candidate = candidates[c];
    Vertex vertex;
    if (gate) {
      std::vector<VertexId> parents = std::move(candidate.vertex.parents);
      for (VertexId& parent : parents) {
        if (auto it = restamped.find(parent); it != restamped.end()) parent = it->second;
      }
      // Of the vertex as sent only its signature is read later (the gate's record).
      Metadata metadata = std::move(candidate.vertex.metadata);
      metadata.insert_or_assign("source_gate", MetadataValue(*gate));
      // A fresh vertex, without the signature it came with: the sender never signed these bytes.
      vertex = Vertex::make(std::move(candidate.vertex.event_type), std::move(parents), candidate.vertex.agent,
                            candidate.vertex.payload, std::move(metadata), candidate.vertex.timestamp);
    } else {
      vertex = std::move(candidate.vertex);  // stored as sent; nothing reads the candidate again
    }
    auto id = vertex.compute_id();
    if (!id) return std::unexpected(std::move(id.error()));
    if (gate) restamped.insert_or_assign(sent_ids[c], *id);
    stamped.push_back(std::move(vertex));
    stamped_ids.push_back(*id);
    source_of.push_back(c);
  }

  ImportOutcome outcome;
  std::vector<VertexId> missing_parents;  // of the rejected, logged once the write lock is let go
  EntryPtr entry = find_entry(session);
  if (!entry) return std::unexpected(CoreError{error::SessionNotFound{session}});
  WriteLock write(entry->write_lock);
  auto reservation = [&]() -> std::expected<Reservation, CoreError> {
    Reservation reservation;
    BranchIdSet batch;
    batch.reserve(stamped.size());
    // Looked at before the session's state is checked: while a discard has marked it, its
    // delete may be running, and the view then takes the graph's lock.
    const HeldIds holding(store_ptr(), session, *entry, !entry->discarding);
    auto present = [&](const VertexId& id) { return holding.contains(id) || batch.contains(id); };
    for (std::size_t i = 0; i < stamped.size(); ++i) {
      if (present(stamped_ids[i])) {
        ++outcome.skipped;
        continue;
      }
      const VertexId* missing = nullptr;
      for (const VertexId& parent : stamped[i].parents) {
        if (present(parent)) continue;
        missing = &parent;
        break;
      }
      if (missing) {
        ++outcome.rejected;
        missing_parents.push_back(*missing);
        continue;
      }
      batch.insert(stamped_ids[i]);
      const std::uint64_t bytes = stamped[i].payload ? stamped[i].payload->size : 0;
      reservation.fresh.push_back(
          {i, stamped_ids[i], stamped[i].parents, stamped[i].agent ? &*stamped[i].agent : nullptr, bytes});
      reservation.bytes += bytes;
    }
    if (reservation.fresh.empty()) return reservation;
    if (auto writable = check_writable(*entry); !writable) return std::unexpected(std::move(writable.error()));
    if (auto held = check_limits(session, *entry, reservation); !held) return std::unexpected(std::move(held.error()));
    return reservation;
  }();
  auto warn_rejected = [&] {
    for (const VertexId& parent : missing_parents) {
      log::kEngineBranchOps.warn("federate: parent vertex not found — rejecting", {{"parent", parent.short_hex()}});
    }
  };
  if (!reservation) {
    write.unlock();
    warn_rejected();
    return std::unexpected(std::move(reservation.error()));
  }

  std::vector<ImportedVertexRecord> records;
  std::vector<Vertex> imported;
  if (keep_vertices) imported.reserve(reservation->fresh.size());
  for (const auto& fresh : reservation->fresh) {
    if (keep_vertices) imported.push_back(stamped[fresh.index]);
    if (gate) {
      const ImportCandidate& candidate = candidates[source_of[fresh.index]];
      records.push_back({fresh.id, *gate, sent_ids[source_of[fresh.index]], candidate.vertex.signature,
                         candidate.verified});
    }
  }
  if (!reservation->fresh.empty()) {
    if (auto committed = commit_reserved(session, *entry, write, *reservation, stamped); !committed) {
      return std::unexpected(std::move(committed.error()));
    }
  } else {
    write.unlock();
  }
  warn_rejected();
  outcome.imported = reservation->fresh.size();
  outcome.imported_vertices = std::move(imported);

  const bool found = with_entry(session, [&](SessionEntry* found_entry) {
    if (!found_entry) return false;
    SessionEntry& entry = *found_entry;
    for (ImportedVertexRecord& record : records) {
      entry.gate_stamps[record.gate].insert_or_assign(record.sent_id, record.stored_id);
      entry.imported_records.push_back(std::move(record));
    }
    outcome.frontier = entry.session.frontier.to_vector();
    return true;
  });
  if (!found) return std::unexpected(CoreError{error::SessionNotFound{session}});
  return outcome;
}

std::vector<ImportedVertexRecord> DagEngine::imported_vertex_records(const SessionId& session) const {
  return with_entry(session, [](const SessionEntry* entry) {
    if (!entry) return std::vector<ImportedVertexRecord>{};
    return entry->imported_records;
  });
}

}  // namespace dravolumen::core
