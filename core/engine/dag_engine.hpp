#pragma once

// The DAG engine: the one object holding all state of the service. It owns the configuration,
// the lifecycle state, the vertex store and the payload store, the session, slice and
// dehydration-status tables, the vertex-to-session index and the tree-hash cache, the metric
// counters, and the clients of sibling services (discovery registry, provenance notifier, mesh
// listener, gossip emitter, signing provider).
//
// Synchronous and thread-safe: every member may be called from any thread. No table lock is
// held while the store is written or a provider is asked, only the session's own write lock
// while its store write runs; tables lock one shard at a time.
//
// Guards. Creating sessions and slices and appending require the state Running; every
// operation that reaches the store requires an installed store (store_handle). Both fail with
// Internal "tarvel not running". Lookups and listings of sessions, slices and dehydration
// statuses, and slice resolution, check neither.
//
// Appends. A vertex is written to the store before its session's indexes and counters change;
// a failed write leaves the session as it was. Parents must be vertices of the session or stand
// earlier in the same batch (ParentNotFound). A vertex the session already holds is not
// appended again: its id is returned and nothing changes. An id (or parent) that another append
// of the session is still writing counts as neither: the append waits for that write to end and
// then decides from what the session holds, so no duplicate is answered before its vertex is
// stored. Every vertex's id is derived afresh from its fields, never taken from its cache. The session's max_vertices and
// max_payload_bytes (the sum of the PayloadRef sizes) are enforced (SessionLimitExceeded).
// A batch appends all of its new vertices or none.
//
// Discard. The session refuses appends first, in-flight appends drain, then its rows are
// deleted from the store, then its slices, dehydration status, index entries, cached tree hash
// and the session itself go. A failed delete restores the session to accepting appends.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "core/base/incremental_flat_table.hpp"
#include "core/model/core_error.hpp"
#include "core/store/dag_store.hpp"
#include "core/records/dehydration_status.hpp"
#include "core/clients/discovery_registry.hpp"
#include "core/clients/gossip_emitter.hpp"
#include "core/clients/provenance_notifier.hpp"
#include "core/records/dehydration_run.hpp"
#include "core/model/id_hash.hpp"
#include "core/engine/engine_metrics.hpp"
#include "core/config/env_config.hpp"
#include "core/model/ids.hpp"
#include "core/engine/lifecycle.hpp"
#include "core/model/merkle.hpp"
#include "core/clients/mesh_event_listener.hpp"
#include "core/store/payload_store.hpp"
#include "core/config/rpc_config.hpp"
#include "core/records/session.hpp"
#include "core/base/sharded_map.hpp"
#include "core/clients/signing_client.hpp"
#include "core/clients/signing_discovery.hpp"
#include "core/records/slice.hpp"
#include "core/model/vertex.hpp"

namespace dravolumen::core {

// What the engine reaches the rest of the system through. Every member has a standalone
// default: no discovery source (no provider known until one is set or entered), the registry's
// HTTP exchange, no transport adapters, the mesh listener's usual poll limits, the process
// environment and the steady clock (the registry's freshness and the signing retry read it).
struct EngineIntegrations {
  std::optional<TransportEndpoint> discovery_source;
  DiscoveryRegistry::Exchange discovery_exchange;
  AdapterFactory adapter_factory;
  // The time limits of the mesh listener's polls of the signing provider.
  MeshPollLimits mesh_poll_limits;
  EnvLookup env = process_env;
  SigningProviderCell::Clock clock = &std::chrono::steady_clock::now;
  // Runs a job beside the caller: a batch dehydration hands its further runs to it (the
  // server's provider pool). A job may start late, even after the batch has ended, and then
  // finds nothing left to do, or be declined (dropped unrun) when no thread is free for it.
  // Empty: the caller runs every run itself.
  std::function<void(std::move_only_function<void()>)> run_beside;
  // Ends the provenance notices' and the gossip emissions' exchanges at once when requested
  // (the server's outbound stop); it must outlive the engine. None: only their time limits.
  const StopSignal* outbound_stop = nullptr;
};

// The filters of a vertex query; each absent filter lets every vertex pass.
struct VertexQuery {
  // The vertex's event type must equal one of these (variant and fields); empty keeps none.
  std::optional<std::vector<EventType>> event_types;
  // The vertex's agent text must equal this one; vertices without agent never pass.
  std::optional<Did> agent;
  // The vertex timestamp must be at or after start_time and at or before end_time; a start
  // after the end keeps none.
  std::optional<Timestamp> start_time;
  std::optional<Timestamp> end_time;
  // At most this many vertices, the first ones of the walk that pass the other filters; 0
  // keeps none.
  std::optional<std::uint64_t> limit;
};

// A vertex that a federation stored under a gate's stamp: the id it is stored under, the gate,
// the id and signature it was sent with (the sender signed the unstamped bytes, so the stored
// vertex carries no signature), and whether the signing provider verified that signature.
struct ImportedVertexRecord {
  VertexId stored_id;
  std::string gate;
  VertexId sent_id;
  std::optional<Signature> sent_signature;
  bool verified = false;
};

// One vertex offered to a federation import, as sent, and whether its signature was verified.
struct ImportCandidate {
  Vertex vertex;
  bool verified = false;
};

// One entry of a batch dehydration: the session and its Merkle root, or why it failed.
struct SessionDehydration {
  SessionId session_id;
  std::expected<MerkleHash, CoreError> result;
};

// Internal error "tarvel not running": every operation answers it while the engine is not running.
CoreError engine_not_running();

class DagEngine {
  struct Passkey {};

 public:
  // Builds a stopped engine; reads the provenance settings from the environment; never fails.
  static std::shared_ptr<DagEngine> make(RpcConfig config, EngineIntegrations integrations = {});
  DagEngine(Passkey, RpcConfig config, EngineIntegrations integrations);
  DagEngine(const DagEngine&) = delete;
  DagEngine& operator=(const DagEngine&) = delete;

  // ---- lifecycle --------------------------------------------------------------------------

  // Created or Stopped -> Starting -> Running: opens the store the configuration selects,
  // installs an empty payload store, then connects the provenance notifier, the mesh listener
  // and the gossip emitter (their failures are logged and ignored). Fails with
  // InvalidTransition from any other state, or StartupFailed "kvdb open failed: {}" when the
  // file store cannot be opened (the state stays Starting, no store is installed).
  std::expected<void, LifecycleError> start();

  LifecycleState state() const { return state_.load(std::memory_order_acquire); }
  bool running() const { return state() == LifecycleState::Running; }
  // Tests move the state without any other effect through the failure-injection seam
  // (core/store/write_hook.hpp), to see the guards and the background task react.
  friend struct FaultSeam;
  // When start made the engine Running (the uptime reference); none before.
  std::optional<std::chrono::steady_clock::time_point> started_at() const;

  // The installed store; Internal "tarvel not running" when none is.
  std::expected<DagStore, CoreError> store_handle() const;
  // The in-memory store's budget and the bytes held of it; none before a store is installed
  // and with the file store, which has no budget.
  struct StoreBudget {
    std::uint64_t held_bytes = 0;
    std::uint64_t max_bytes = 0;
  };
  std::optional<StoreBudget> store_budget() const;
  // The installed payload store; null before start.
  std::shared_ptr<PayloadStore> payload_store() const;

  const RpcConfig& config() const { return config_; }
  ServiceMetrics metrics() const { return metrics_.snapshot(); }
  void count_session_resolved() { metrics_.sessions_resolved.fetch_add(1, std::memory_order_relaxed); }
  void count_dehydration_completed() { metrics_.dehydrations_completed.fetch_add(1, std::memory_order_relaxed); }

  // ---- sessions ---------------------------------------------------------------------------

  // Requires Running. Refuses a configuration above the service's session maxima
  // (session_ceiling_error), then with Internal "max sessions exceeded" once max_sessions
  // sessions exist (of any state), also under concurrent creations. Counts sessions_created.
  std::expected<SessionId, CoreError> insert_session(Session session);
  // InvalidConfig naming the first of max_vertices and max_payload_bytes that is above the
  // configuration's max_session_vertices or max_session_payload_bytes, with that maximum.
  std::optional<CoreError> session_ceiling_error(const SessionConfig& config) const;
  // Session::make(config), then insert_session.
  std::expected<SessionId, CoreError> create_session(SessionConfig config);
  // Requires Running. Inserts the session only while no session holds its id: true when it
  // went in (counted and refused by the limit as insert_session), false when one was there
  // already (that one stays; nothing is counted and the limit does not apply). Concurrent
  // callers with one id insert it once.
  std::expected<bool, CoreError> insert_session_if_absent(Session session);
  // A copy; SessionNotFound when absent.
  std::expected<Session, CoreError> get_session(const SessionId& id) const;
  // The public view of the session, SessionNotFound when absent. Its sets are copied as plain
  // lists, never with their index, and in two holds of the state lock (first the record with
  // its agents and genesis, then the frontier with the count and the state), so appends that
  // wait for the lock wait for one list at a time; the frontier and the count are of one
  // moment, the genesis of that moment or a little earlier.
  std::expected<SessionInfo, CoreError> session_info(const SessionId& id) const;
  // The session's frontier or genesis as a list, copied under one hold; SessionNotFound when
  // absent.
  std::expected<std::vector<VertexId>, CoreError> session_frontier(const SessionId& id) const {
    return session_ids(id, &Session::frontier);
  }
  std::expected<std::vector<VertexId>, CoreError> session_genesis(const SessionId& id) const {
    return session_ids(id, &Session::genesis);
  }
  // Copies of all sessions, shard by shard (no order promised, no snapshot across shards).
  std::vector<Session> list_sessions() const;
  std::size_t session_count() const { return session_count_.load(std::memory_order_acquire); }
  // Whether the table holds the session; cheaper than get_session, which copies its sets.
  bool has_session(const SessionId& id) const;
  // Replaces the session's state (appends need Active); SessionNotFound when absent.
  std::expected<void, CoreError> set_session_state(const SessionId& id, SessionState state);
  // See "Discard" above. Requires the store; SessionNotFound when absent; Internal "session
  // not active" while another discard of it runs.
  std::expected<void, CoreError> discard_session(const SessionId& id);

  // The engine-side clean-up of a discarded session: its slices, dehydration status, vertex
  // index entries and cached tree hash. Leaves the session table and the store alone.
  void purge_session_indexes(const SessionId& id);
  // Removes every slice of the session; returns how many.
  std::size_t remove_session_slices(const SessionId& id);

  // ---- slices and dehydration statuses ----------------------------------------------------

  // Requires Running; counts slices_checked_out.
  std::expected<SliceId, CoreError> insert_slice(Slice slice);
  // Slice::make(request), then insert_slice.
  std::expected<SliceId, CoreError> checkout_slice(SliceCheckoutRequest request);
  std::expected<Slice, CoreError> get_slice(const SliceId& id) const;
  std::vector<Slice> list_slices() const;
  // Requires Running. The slice's session must exist and not be being discarded
  // (SessionNotFound) and hold the slice's checkout_vertex (VertexNotFound, which needs the
  // store). The slice goes in under the session's lock, so a check-out racing a discard either
  // lands before the discard purges the session's slices or is refused: no slice outlives its
  // session. Counts slices_checked_out.
  std::expected<SliceId, CoreError> insert_session_slice(Slice slice);
  // Resolved with `outcome` now; SliceNotFound, or SliceAlreadyResolved leaving it unchanged.
  std::expected<void, CoreError> resolve_slice(const SliceId& id, ResolutionOutcome outcome);

  // Pending for a session without an entry (also for ids of no session).
  DehydrationStatus get_dehydration_status(const SessionId& id) const;
  void set_dehydration_status(const SessionId& id, DehydrationStatus status);

  // ---- indexes ----------------------------------------------------------------------------

  // The session whose append last stored this vertex id, among those that still hold it.
  std::optional<SessionId> vertex_session(const VertexId& id) const;
  // The cached root of the session, whatever vertex count it was walked at.
  std::optional<MerkleHash> cached_tree_hash(const SessionId& id) const;
  // Caches `root` as walked at the session's present vertex count.
  void cache_tree_hash(const SessionId& id, const MerkleHash& root);
  // The session's Merkle root from the tree-hash cache while the session's vertex count is the
  // one its cached root was walked at; otherwise (requires Running) compute_merkle_root, cached
  // with the count read before the walk. So the answer is never older than the last completed
  // append (an append counts its vertices only after the store holds them), and a discarded
  // session gives SessionNotFound. The count stands for everything the root covers: a
  // session's stored vertices only grow, every write that stores one counts it, and a failed
  // write stores none. Both "dag.merkle.root" and "dag.session.tree_hash" answer from here.
  std::expected<MerkleHash, CoreError> session_tree_hash(const SessionId& id);
  // The session's vertex count; none when the table does not hold it.
  std::optional<std::uint64_t> session_vertex_count(const SessionId& id) const;
  // The sum of the vertex counts of all sessions in the table, shard by shard.
  std::uint64_t total_vertex_count() const;

  // ---- vertices ---------------------------------------------------------------------------

  // Requires Running, an Active session and the store; returns the vertex id (also for a
  // vertex already in the session, which changes nothing). Counts vertices_appended.
  std::expected<VertexId, CoreError> append_vertex(const SessionId& session, Vertex vertex);
  // One id per input vertex, in input order; all new vertices are stored or none. An empty
  // list returns at once after the running check.
  std::expected<std::vector<VertexId>, CoreError> append_batch(const SessionId& session, std::vector<Vertex> vertices);

  // VertexNotFound when the store does not hold it for the session.
  std::expected<Vertex, CoreError> get_vertex(const SessionId& session, const VertexId& id) const;
  // The children in insertion order; empty for an unknown session or vertex.
  std::expected<std::vector<VertexId>, CoreError> get_children(const SessionId& session, const VertexId& parent) const;
  // The walk order; an unknown session gives an empty list.
  std::expected<std::vector<Vertex>, CoreError> get_session_vertices(const SessionId& session) const;
  // The walk filtered by `query`, in walk order; counts queries_executed on success.
  std::expected<std::vector<Vertex>, CoreError> query_vertices(const SessionId& session, const VertexQuery& query);
  // The root over the walk's ids (32 zero bytes for none). SessionNotFound when absent, any
  // state. Neither reads nor writes the tree-hash cache.
  std::expected<MerkleHash, CoreError> compute_merkle_root(const SessionId& session) const;
  // The proof of `vertex` at its walk position under the root of the same walk; VertexNotFound
  // when the walk does not reach it (an unknown or empty session included).
  std::expected<MerkleProof, CoreError> merkle_proof(const SessionId& session, const VertexId& vertex) const;

  // ---- branches, merges, federation (engine_branch_ops.cpp) ---------------------------------

  struct BranchOutcome {
    SessionId session;
    std::uint64_t vertex_count = 0;
  };
  // Requires Running. Copies `at` and its ancestors in `source` into a new session of the
  // source's type with default limits and `name` as description, in topological order (parents
  // first, walk order among the ready) as one all-or-none batch; signatures are kept.
  // SessionNotFound; VertexNotFound when the walk of `source` does not reach `at` (no session is
  // made). A failure after the new session was created withdraws it again: no session is left.
  // Out of the in-memory store the copies are the source's stored bytes under their stored ids
  // (the digests of those bytes), not encoded and hashed again.
  std::expected<BranchOutcome, CoreError> branch(const SessionId& source, const VertexId& at,
                                                 std::optional<std::string> name);

  // The checks of a merge, in order: at least two distinct parents (InvalidVertex "merge
  // requires at least 2 parent vertices"), the session (SessionNotFound), every parent on its
  // frontier (InvalidVertex "parent {} is not in the session frontier"), Running, Active
  // ("session not active").
  std::expected<void, CoreError> check_merge_parents(const SessionId& session, std::span<const VertexId> parents) const;
  // Appends `vertex` (its parents stored as given) after check_merge_parents, repeated under the
  // session's write lock, so no append takes a parent off the frontier in between. Otherwise as
  // append_vertex.
  std::expected<VertexId, CoreError> merge(const SessionId& session, Vertex vertex);

  struct ImportOutcome {
    std::uint64_t imported = 0;
    std::uint64_t skipped = 0;   // held by the session, or repeated in the list
    std::uint64_t rejected = 0;  // a parent neither in the session nor imported by this call
    std::vector<VertexId> frontier;
    std::vector<Vertex> imported_vertices;  // as stored, parents first; empty unless kept
  };
  // Requires Running and the session (SessionNotFound). With a gate each vertex is stamped with
  // metadata "source_gate" = gate (parents first; a parent the session does not hold that this
  // gate's stamping turned into another id, now or earlier, is replaced by that id) and stored
  // without its signature, and a record of it kept; without a gate vertices are stored as sent.
  // Then, in one step under the session's write lock: a vertex the session holds is skipped;
  // one with a parent neither present nor accepted earlier in this call is
  // rejected (WARN "federate: parent vertex not found — rejecting", field parent); the rest are
  // written as one all-or-none batch, which alone needs an Active session. With
  // `keep_vertices` the outcome holds a copy of each imported vertex (for a provenance notice);
  // a caller with no use for them saves the copies.
  std::expected<ImportOutcome, CoreError> import_vertices(const SessionId& session,
                                                          std::vector<ImportCandidate> candidates,
                                                          const std::optional<std::string>& gate,
                                                          bool keep_vertices = true);
  // The records of the vertices federations stored under a gate, in import order; purged with
  // the session.
  std::vector<ImportedVertexRecord> imported_vertex_records(const SessionId& session) const;

  // Removes a session that a failed operation created: from the tables alone while it holds no
  // vertex and no append is under way, else by discard_session. An absent session is success.
  std::expected<void, CoreError> withdraw_session(const SessionId& id);

  // ---- dehydration (engine_dehydration.cpp) ------------------------------------------------

  // At most this many sessions of one batch are dehydrated at once.
  static constexpr std::size_t kMaxConcurrentDehydrations = 16;
  // The batch gossip event lists at most this many session ids.
  static constexpr std::size_t kMaxGossipBatchIds = 64;

  // One session's dehydration, without notices. An id of no session fails with SessionNotFound
  // and writes no status. Otherwise the status moves ComputingRoot, GeneratingSummary,
  // Committing, Completed {commit_ref}; one walk of the session gives the root and the whole
  // summary (session_summarizer.hpp). The commit goes to the first permanent-storage provider
  // the registry lists; when there is none (or no adapter for it) a WARN line and
  // CommitRef::local_only; a provider that fails fails the run. Success counts
  // dehydrations_completed. A failure (an escaping exception included, as Internal) leaves
  // Failed {error's text}. The session itself is not changed and may be dehydrated again; no
  // status outlives its session. Blocks for as long as the provider's adapter allows.
  std::expected<DehydrationRun, CoreError> run_dehydration(const SessionId& session);
  // run_dehydration, then the enriched dehydration notice, the session-commit notice and the
  // SessionDehydrated gossip event (each a no-op while its provider is unknown); the root.
  std::expected<MerkleHash, CoreError> dehydrate(const SessionId& session);
  // Each distinct id once, one entry per distinct id in the order of first listing, at most
  // kMaxConcurrentDehydrations runs at once: the caller and up to 15 jobs given to the
  // integrations' run_beside take the runs in turn, and every run has ended on return. When
  // any succeeded: one batch notice with their summaries, one session-commit notice per
  // success, one BatchDehydrated gossip event (the first kMaxGossipBatchIds ids), in that order.
  std::vector<SessionDehydration> dehydrate_batch(std::span<const SessionId> sessions);

  // ---- clients of sibling services ---------------------------------------------------------

  // The signing provider, discovered on first use (see signing_discovery.hpp); null when none
  // is known.
  std::shared_ptr<const SigningClient> signing_provider();
  const std::shared_ptr<DiscoveryRegistry>& discovery_registry() const { return registry_; }
  // After the start-up's discovery block entered peers or set a source: asks the registry
  // again for the provenance provider, the mesh listener's signing provider and the gossip
  // relay; one it names now is connected with the INFO line of the start, the others stay as
  // the start left them and nothing is logged for them.
  void connect_discovered_clients();
  MeshEventListener& mesh_listener() { return *mesh_listener_; }
  ProvenanceNotifier& provenance_notifier() { return *provenance_notifier_; }
  GossipEmitter& gossip_emitter() { return *gossip_emitter_; }

 private:
  // The engine's row of one session: the record plus what appends check.
  //
  // Locking: every write of the session (an append, batch, merge, import or branch copy, a
  // change of state, a discard's mark) holds `write_lock` from its checks to its record, so the
  // session's writes run one at a time, in the order the store takes them, and a writer reads
  // the members under that lock alone. Readers take `state`, which a writer takes too, briefly,
  // whenever it changes a member. So `session`, `known` and `discarding` change only under both
  // locks and are read under either; the other members (but the atomic in_flight) are guarded
  // by `state` alone. Order: write_lock before state, and the sessions shard lock before state;
  // write_lock is never awaited with either of the others held.
  //
  // Aligned to a cache line so that the reference count before it (make_shared puts it there)
  // shares no line with its fields: every append of the session takes a reference and drops it,
  // while another append is working on the fields.
  struct alignas(64) SessionEntry {
    explicit SessionEntry(Session s) : session(std::move(s)) {}
    Session session;
    // Ids recorded in the session, kept with the file store only: in memory, the store's index
    // of the session answers (see HeldIds). It grows under the write lock, a step at a time.
    using KnownIds = IncrementalFlatTable<boost::unordered_flat_set<VertexId, VertexIdHash>>;
    KnownIds known;
    bool discarding = false;
    // Whether the tree-hash cache may hold a root of the session: a write drops it only then,
    // so an append into a session nobody asked the root of takes no lock of that cache. Set at
    // first, as an entry may take the place of one of the same id whose root is still cached.
    bool root_cached = true;
    // The in-memory store's graph of the session, held from the first single append that finds
    // one, so later ones need not look it up (store: the store it is of). Read and written under
    // write_lock alone; found again only while it is empty or of an earlier store.
    struct StoreGraph {
      const DagStore* store = nullptr;
      InMemoryDagStore::GraphHold graph;
    } store_graph;
    // Per gate, what its stamping made of each sent id; and the records of gated imports.
    std::map<std::string, boost::unordered_flat_map<VertexId, VertexId, VertexIdHash>, std::less<>> gate_stamps;
    std::vector<ImportedVertexRecord> imported_records;
    // Writes recorded whose vertex-index entries are still being filed (after write_lock is let
    // go): a discard waits for none before it purges the index.
    std::atomic<std::uint32_t> in_flight{0};
    // Appends into one session from several threads meet here; a waiter spins a little first,
    // reading the lock's word, as the in-memory store's write takes well under a microsecond.
    SpinningExclusiveMutex write_lock;
    // A line of its own: readers take it while writers wait on the one above.
    alignas(64) mutable SpinningMutex<std::mutex> state;
  };
  using EntryPtr = std::shared_ptr<SessionEntry>;
  using WriteLock = std::unique_lock<SpinningExclusiveMutex>;
  struct Reservation;

  // The session's entry; null when there is none.
  EntryPtr find_entry(const SessionId& id) const;
  // One of the session's id sets as a list, copied under one hold of its state lock.
  std::expected<std::vector<VertexId>, CoreError> session_ids(const SessionId& id,
                                                              VertexIdOrderedSet Session::*set) const;
  // f(entry) with both of the entry's locks held: how a member that writers read under the write
  // lock alone changes outside a write. Waits for a write under way.
  template <typename F>
  static decltype(auto) change_entry(SessionEntry& entry, F&& f) {
    std::lock_guard write(entry.write_lock);
    std::lock_guard state(entry.state);
    return std::forward<F>(f)(entry);
  }
  // Sets the entry's discarding mark (change_entry); a second mark fails with "session not
  // active".
  static std::expected<void, CoreError> mark_discarding(SessionEntry& entry, bool discarding);
  // f(SessionEntry*) with the entry's state lock held, under the sessions shard's read lock;
  // the pointer is null when there is no such session.
  template <typename F>
  decltype(auto) with_entry(const SessionId& id, F&& f) const {
    return sessions_.read(id, [&](const EntryPtr* slot) -> decltype(auto) {
      if (!slot) return std::forward<F>(f)(static_cast<SessionEntry*>(nullptr));
      std::lock_guard state((*slot)->state);
      return std::forward<F>(f)(slot->get());
    });
  }

  // Whether the session holds an id, for a write under the session's write lock or a reader
  // under its state lock. In memory that is the store's own index of the session, read under
  // its graph's read lock while this lives, so it must be gone before the write puts; with the
  // file store, the entry's `known`. With `writer`, the caller holds the write lock and has
  // found the session unmarked by a discard: the index is then read without the graph's lock,
  // since every put of the session runs under the write lock, and a discard deletes the graph
  // only after it has marked the session under it.
  class HeldIds {
   public:
    HeldIds(const DagStore* store, const SessionId& session, const SessionEntry& entry, bool writer,
            const DagStore::PreparedPut* prepared = nullptr);
    bool contains(const VertexId& id) const { return in_memory_ ? view_.holds(id) : known_.contains(id); }

   private:
    const SessionEntry::KnownIds& known_;
    bool in_memory_;
    InMemoryDagStore::HeldView view_;
  };
  // Every id the session holds: the store's in memory, else the entry's `known` (taken under
  // its state lock).
  std::vector<VertexId> held_id_list(const SessionId& session) const;
  // purge_session_indexes with the session's ids read before (held_id_list).
  void purge_session_indexes(const SessionId& id, std::span<const VertexId> own);

  // What a reservation reads of vertex i of a batch; the parents and agent are viewed, and
  // must stay where they are until the reservation is written.
  struct BatchVertexFacts {
    std::span<const VertexId> parents;
    const Did* agent;  // none when null
    std::uint64_t payload_bytes;
  };
  using BatchFacts = std::function<BatchVertexFacts(std::size_t)>;
  // With the entry's write lock held: "session not active" while it is being discarded or the
  // session is not Active.
  static std::expected<void, CoreError> check_writable(const SessionEntry& entry);
  // With the entry's write lock just taken: asks for the entry's lines the write will write.
  static void prefetch_record_lines(const SessionEntry& entry);
  // With the entry's write lock held: the graph the in-memory `store` keeps of the session,
  // held in the entry; null before the session's first put.
  static InMemoryDagStore::SessionGraph* store_graph(SessionEntry& entry, const SessionId& session,
                                                    const DagStore& store);
  // With the entry's write lock held: the vertices of `ids` (the batch's, in order) that the
  // session lacks, after the checks of an append (check_writable, parents, limits); `facts(i)`
  // is asked only for those.
  // `prepared`, when given, is the store write prepared for the single vertex of `ids`.
  std::expected<Reservation, CoreError> reserve(const SessionId& session, const SessionEntry& entry,
                                                std::span<const VertexId> ids, const BatchFacts& facts,
                                                const DagStore::PreparedPut* prepared = nullptr);
  // With the entry's write lock held: the session's limits for `reservation` on top of what it
  // holds.
  static std::expected<void, CoreError> check_limits(const SessionId& session, const SessionEntry& entry,
                                                     const Reservation& reservation);
  // Writes the reserved vertices through `write` and records them in the entry, both under the
  // write lock `write` holds, which it then lets go; then files their vertex-index entries.
  using StoreWrite = std::function<std::expected<void, CoreError>(const DagStore& store)>;
  std::expected<void, CoreError> write_reserved(const SessionId& session, SessionEntry& entry, WriteLock& write,
                                                Reservation& reservation, const StoreWrite& write_store);
  // write_reserved of vertices[fresh.index] for each fresh vertex.
  std::expected<void, CoreError> commit_reserved(const SessionId& session, SessionEntry& entry, WriteLock& write,
                                                 Reservation& reservation, std::vector<Vertex>& vertices);
  // The two ways of a branch to its copy (engine_branch_ops.cpp): out of the in-memory store as
  // stored bytes, or out of any store as vertices through append_batch. Both then create_branch.
  std::expected<BranchOutcome, CoreError> branch_stored_bytes(const InMemoryDagStore& memory, const SessionId& source,
                                                              const VertexId& at, SessionConfig config);
  std::expected<BranchOutcome, CoreError> branch_vertices(const SessionId& source, const VertexId& at,
                                                          SessionConfig config);
  // Creates the branch session and fills it with `fill` (count vertices, all or none); a
  // failure withdraws the session again.
  std::expected<BranchOutcome, CoreError> create_branch(
      SessionConfig config, std::uint64_t count,
      const std::function<std::expected<void, CoreError>(const SessionId& target)>& fill);
  std::expected<void, CoreError> merge_frontier_test(const SessionEntry& entry,
                                                     std::span<const VertexId> parents) const;
  std::expected<DehydrationRun, CoreError> run_dehydration_steps(const SessionId& session);
  std::expected<CommitRef, CoreError> commit_summary(const SessionSummary& summary);
  void write_dehydration_status(const SessionId& id, DehydrationStatus status);
  void connect_provenance_notifier();
  void connect_mesh_listener();
  void connect_gossip_emitter();
  // Each connects its client when the registry names a provider, logging the INFO line.
  bool connect_provenance_from_registry();
  bool connect_mesh_listener_from_registry();
  bool connect_gossip_from_registry();

  RpcConfig config_;
  EnvLookup env_;
  AdapterFactory adapter_factory_;
  std::function<void(std::move_only_function<void()>)> run_beside_;
  std::atomic<LifecycleState> state_{LifecycleState::Created};
  std::atomic<std::int64_t> started_at_ticks_{0};  // steady-clock ticks, low bit forced on; 0 = not started

  // The installed store, read without a lock word shared by all threads: every store that start
  // installs stays alive in installed_stores_ until the engine goes (a start after the first is
  // possible only from Stopped, which nothing in the service enters), so a pointer read once
  // stays valid.
  const DagStore* store_ptr() const { return store_.load(std::memory_order_acquire); }
  std::atomic<const DagStore*> store_{nullptr};
  mutable std::shared_mutex store_mutex_;  // guards the two members below
  std::vector<std::unique_ptr<const DagStore>> installed_stores_;
  std::shared_ptr<PayloadStore> payload_store_;

  ShardedMap<SessionId, EntryPtr, SessionIdHash> sessions_;
  std::atomic<std::size_t> session_count_{0};
  ShardedMap<SliceId, Slice, SliceIdHash> slices_;
  ShardedMap<SessionId, DehydrationStatus, SessionIdHash> dehydration_statuses_;
  // Per vertex id, the sessions holding it in the order their appends stored it; the last one
  // answers vertex_session. A discard takes out only its own session, from its own ids. Most
  // ids have one holder, kept in the entry; the earlier holders of an id that several sessions
  // hold (a branch's copies, imports) sit in a list of their own, so that an entry is 56 bytes,
  // not 72: every append writes one, into a table all sessions share.
  struct VertexHolders {
    SessionId last;                                   // an entry always has a holder
    std::unique_ptr<std::vector<SessionId>> earlier;  // oldest first; null when none
  };
  // Eight times the shards of the other maps: every append of every session writes an entry
  // here, from whichever thread it runs on, and fewer threads meet on one shard's lock. Eight
  // threads appending into sessions of their own took about 7% less per append than with 32
  // shards. The shards take 32 KiB per engine. Its shards lock whole, readers too: only a
  // proof's verification reads it, and a writer's exclusive lock is one exchange each way.
  ShardedMap<VertexId, VertexHolders, VertexIdHash, 256, SpinningExclusiveMutex> vertex_sessions_;
  void index_vertex(const VertexId& id, const SessionId& session);
  // Caches the root under the count, then marks the session's entry (none: nothing to mark).
  void store_tree_hash(const SessionId& id, std::uint64_t count, const MerkleHash& root);
  // A cached root and the session's vertex count when it was walked.
  struct TreeHashEntry {
    std::uint64_t vertex_count = 0;
    MerkleHash root{};
  };
  ShardedMap<SessionId, TreeHashEntry, SessionIdHash> tree_hash_cache_;
  EngineMetrics metrics_;

  std::shared_ptr<DiscoveryRegistry> registry_;
  std::shared_ptr<ProvenanceNotifier> provenance_notifier_;
  std::shared_ptr<MeshEventListener> mesh_listener_;
  std::shared_ptr<GossipEmitter> gossip_emitter_;
  SigningProviderCell signing_cell_;
};

}  // namespace dravolumen::core
