// DagEngine reads over the session table that the service operations need beyond plain
// lookups: vertex counts, the count-checked tree-hash cache and the session-bound check-out.
#include "core/engine/dag_engine.hpp"

namespace dravolumen::core {

std::optional<std::uint64_t> DagEngine::session_vertex_count(const SessionId& id) const {
  return with_entry(id, [](const SessionEntry* entry) -> std::optional<std::uint64_t> {
    if (!entry) return std::nullopt;
    return entry->session.vertex_count;
  });
}

std::uint64_t DagEngine::total_vertex_count() const {
  std::uint64_t total = 0;
  sessions_.for_each([&](const SessionId&, const EntryPtr& entry) {
    std::lock_guard state(entry->state);
    total += entry->session.vertex_count;
  });
  return total;
}

std::expected<MerkleHash, CoreError> DagEngine::session_tree_hash(const SessionId& id) {
  // The count is read before the walk: a walk that also sees a vertex still being committed
  // is stored under the older count, and so stops serving once that append completes.
  const std::optional<std::uint64_t> count = session_vertex_count(id);
  if (!count) return std::unexpected(CoreError{error::SessionNotFound{id}});
  if (auto hit = tree_hash_cache_.get(id); hit && hit->vertex_count == *count) return hit->root;
  if (!running()) return std::unexpected(engine_not_running());
  auto root = compute_merkle_root(id);
  if (!root) return std::unexpected(std::move(root.error()));
  store_tree_hash(id, *count, *root);
  // A discard that purged the cache during the walk would otherwise leave this entry behind.
  if (!has_session(id)) tree_hash_cache_.erase(id);
  return *root;
}

std::expected<SliceId, CoreError> DagEngine::insert_session_slice(Slice slice) {
  if (!running()) return std::unexpected(engine_not_running());
  const SessionId session = slice.session_id;
  if (!has_session(session)) return std::unexpected(CoreError{error::SessionNotFound{session}});
  // A session's vertices go only with the session, so the answer holds until the insert below.
  auto store = store_handle();
  if (!store) return std::unexpected(std::move(store.error()));
  auto held = store->vertex_exists(session, slice.checkout_vertex);
  if (!held) return std::unexpected(std::move(held.error()));
  if (!*held) return std::unexpected(CoreError{error::VertexNotFound{slice.checkout_vertex}});

  // A discard marks its session under the entry's state lock (among others) before it purges
  // the session's slices.
  const SliceId id = slice.id;
  const bool inserted = with_entry(session, [&](const SessionEntry* entry) {
    if (!entry || entry->discarding) return false;
    slices_.insert_or_assign(id, std::move(slice));
    return true;
  });
  if (!inserted) return std::unexpected(CoreError{error::SessionNotFound{session}});
  metrics_.slices_checked_out.fetch_add(1, std::memory_order_relaxed);
  return id;
}

}  // namespace dravolumen::core
