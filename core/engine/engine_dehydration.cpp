// DagEngine's dehydrations: the run of one session (status, walk, summary, commit or local-only
// reference, counter), the single dehydration with its notices, and batches.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <condition_variable>
#include <exception>
#include <limits>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>
#include <fmt/format.h>

#include "core/base/hex.hpp"
#include "core/base/log.hpp"
#include "core/base/log_targets.hpp"
#include "core/clients/permanent_storage_client.hpp"
#include "core/engine/dag_engine.hpp"
#include "core/engine/session_summarizer.hpp"

namespace dravolumen::core {
namespace {

std::string engine_dehydration_short_root(const MerkleHash& root) {
  return to_hex(ByteView(root.data(), 8));
}

// The one failure a run reports for an exception that escaped one of its steps.
CoreError engine_dehydration_internal(const char* what) { return CoreError{error::Internal{what}}; }

// The summary of one walk of the session. The in-memory store hands the walk over one vertex
// at a time, telling which ones a walked vertex names as parent, so nothing of the session is
// held whole; the file store's walk is read as a list and summarized over it.
std::expected<DehydrationRun, CoreError> engine_dehydration_summarize_walk(const DagStore& store,
                                                                          const Session& session) {
  if (const auto* memory = store.in_memory()) {
    SessionSummaryBuilder builder(session);
    // The summary reads no parents (the store tells which vertices are named as parents), of
    // the metadata only the gate entry, and payload hashes only of its results.
    auto ids = (*memory)->visit_session_walk(
        session.id, PartialVertexRequest{.metadata_key = kSourceGateKey}, true,
        [&](const PartialVertex& vertex, const VertexId& id, bool named_as_parent) {
          builder.add(vertex, id, named_as_parent);
        });
    if (!ids) return std::unexpected(std::move(ids.error()));
    return builder.finish(compute_merkle_root_of_ids(*ids), Timestamp::now());
  }
  auto walked = store.get_session_vertices(session.id);
  if (!walked) return std::unexpected(std::move(walked.error()));
  auto ids = walked_vertex_ids(*walked);
  if (!ids) return std::unexpected(std::move(ids.error()));
  return summarize_session(session, *walked, *ids, compute_merkle_root_of_ids(*ids), Timestamp::now());
}

}  // namespace

void DagEngine::write_dehydration_status(const SessionId& id, DehydrationStatus status) {
  dehydration_statuses_.insert_or_assign(id, std::move(status));
  // A discard removes the session from the table before it erases the status; a write that
  // lands after that removal is taken back here, so no status outlives its session.
  if (!has_session(id)) dehydration_statuses_.erase(id);
}

std::expected<CommitRef, CoreError> DagEngine::commit_summary(const SessionSummary& summary) {
  auto client = PermanentStorageClient::discover(*registry_, adapter_factory_);
  const std::string session_text = summary.session_id.to_string();
  if (!client) {
    log::kEngineDehydration.warn(
        "No permanent storage provider available — creating local-only commit reference (data will not be "
        "dehydrated to the ledger until a provider is available)",
        {{"session_id", session_text}, {"error", client.error().message()}});
    return CommitRef::local_only(summary.session_id, summary.merkle_root);
  }
  log::kEngineDehydration.info("Committing dehydration to permanent storage",
            {{"session_id", session_text},
             {"merkle_root", engine_dehydration_short_root(summary.merkle_root)},
             {"vertex_count", summary.vertex_count}});
  auto committed = client->commit_session(summary);
  if (!committed) return std::unexpected(std::move(committed.error()));
  if (committed->entry_hash != summary.merkle_root || committed->spine_id.starts_with("local-")) {
    log::kEngineDehydration.warn("Permanent storage returned a commit reference that does not match the summary",
              {{"session_id", session_text},
               {"spine_id", committed->spine_id},
               {"merkle_root", engine_dehydration_short_root(summary.merkle_root)}});
  }
  return std::move(*committed);
}

std::expected<DehydrationRun, CoreError> DagEngine::run_dehydration_steps(const SessionId& id) {
  // The copy is the run's one read of the session record; an id of no session fails here,
  // before any status is written.
  auto session = get_session(id);
  if (!session) return std::unexpected(std::move(session.error()));
  write_dehydration_status(id, dehydration_status::ComputingRoot{});
  auto store = store_handle();
  if (!store) return std::unexpected(std::move(store.error()));
  // The run's one walk: root, counts, results, agents and witnesses all describe this list.
  auto summarized = engine_dehydration_summarize_walk(*store, *session);
  if (!summarized) return std::unexpected(std::move(summarized.error()));
  write_dehydration_status(id, dehydration_status::GeneratingSummary{});
  DehydrationRun run = std::move(*summarized);

  write_dehydration_status(id, dehydration_status::Committing{});
  auto commit_ref = commit_summary(run.summary);
  if (!commit_ref) return std::unexpected(std::move(commit_ref.error()));

  write_dehydration_status(id, dehydration_status::Completed{std::move(*commit_ref)});
  count_dehydration_completed();
  return run;
}

std::expected<DehydrationRun, CoreError> DagEngine::run_dehydration(const SessionId& id) {
  std::expected<DehydrationRun, CoreError> run = std::unexpected(engine_dehydration_internal("unknown exception"));
  try {
    run = run_dehydration_steps(id);
  } catch (const std::exception& e) {
    run = std::unexpected(engine_dehydration_internal(e.what()));
  } catch (...) {
    run = std::unexpected(engine_dehydration_internal("unknown exception"));
  }
  // A run that fails for an existing session says why; an id of no session stays Pending.
  if (!run && has_session(id)) write_dehydration_status(id, dehydration_status::Failed{run.error().message()});
  return run;
}

std::expected<MerkleHash, CoreError> DagEngine::dehydrate(const SessionId& id) {
  auto run = run_dehydration(id);
  if (!run) return std::unexpected(std::move(run.error()));
  provenance_notifier_->notify_dehydration(run->summary, run->gateway_witnesses);
  provenance_notifier_->notify_session_commit(id);
  gossip_emitter_->emit(gossip_event::SessionDehydrated{id.to_string(), to_hex(ByteView(run->root.data(), run->root.size())),
                                                        run->summary.vertex_count});
  return run->root;
}

std::vector<SessionDehydration> DagEngine::dehydrate_batch(std::span<const SessionId> ids) {
  std::vector<SessionId> distinct;
  distinct.reserve(ids.size());
  {
    boost::unordered_flat_set<SessionId, SessionIdHash> seen;
    for (const SessionId& id : ids) {
      if (seen.insert(id).second) distinct.push_back(id);
    }
  }
  // Shared with the helper jobs, which may start after the batch has ended.
  struct BatchRuns {
    std::vector<SessionId> ids;
    std::vector<std::optional<std::expected<DehydrationRun, CoreError>>> results;
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t finished = 0;
  };
  auto batch = std::make_shared<BatchRuns>();
  batch->ids = std::move(distinct);
  batch->results.resize(batch->ids.size());
  auto work = [this, batch] {
    for (std::size_t i = batch->next.fetch_add(1); i < batch->ids.size(); i = batch->next.fetch_add(1)) {
      batch->results[i].emplace(run_dehydration(batch->ids[i]));
      {
        std::lock_guard lock(batch->mutex);
        ++batch->finished;
      }
      batch->changed.notify_all();
    }
  };
  if (run_beside_) {
    const std::size_t helpers = std::min(batch->ids.size(), kMaxConcurrentDehydrations) - (batch->ids.empty() ? 0 : 1);
    for (std::size_t i = 0; i < helpers; ++i) run_beside_(work);
  }
  work();
  {
    // Runs a helper took are still going: wait for them, never for a helper to start.
    std::unique_lock lock(batch->mutex);
    batch->changed.wait(lock, [&] { return batch->finished == batch->ids.size(); });
  }
  const std::vector<SessionId>& distinct_ids = batch->ids;
  auto& results = batch->results;

  std::vector<SessionDehydration> outcomes;
  outcomes.reserve(distinct_ids.size());
  std::vector<DehydrationRun> successes;
  std::vector<SessionId> succeeded;
  for (std::size_t i = 0; i < distinct_ids.size(); ++i) {
    std::expected<DehydrationRun, CoreError>& result = *results[i];
    if (!result) {
      outcomes.push_back({distinct_ids[i], std::unexpected(std::move(result.error()))});
      continue;
    }
    outcomes.push_back({distinct_ids[i], result->root});
    succeeded.push_back(distinct_ids[i]);
    successes.push_back(std::move(*result));
  }
  if (successes.empty()) return outcomes;

  provenance_notifier_->notify_dehydration_batch(successes);
  for (const SessionId& id : succeeded) provenance_notifier_->notify_session_commit(id);
  gossip_event::BatchDehydrated event;
  event.session_count = static_cast<std::uint32_t>(
      std::min<std::size_t>(succeeded.size(), std::numeric_limits<std::uint32_t>::max()));
  const std::size_t listed = std::min<std::size_t>(succeeded.size(), kMaxGossipBatchIds);
  event.session_ids.reserve(listed);
  for (std::size_t i = 0; i < listed; ++i) event.session_ids.push_back(succeeded[i].to_string());
  gossip_emitter_->emit(event);
  return outcomes;
}

}  // namespace dravolumen::core
