// DravoLumenRpcServer: branching, diff, merge, federation and partial dehydration.
#include <algorithm>
#include <cstdint>
#include <utility>

#include <boost/unordered/unordered_flat_set.hpp>

#include "core/base/hex.hpp"
#include "core/base/log.hpp"
#include "core/base/log_targets.hpp"
#include "rpc/service/dravolumen_rpc_server.hpp"

namespace dravolumen::rpc {

namespace {

// Answers calls that relate sessions to each other or to a chosen part of their vertices, and
// turns engine results into RPC results. Comparisons and partial roots take a session's walk from
// the engine and reduce it to distinct ids in walk order. Merges and imports build or check their
// vertices first, with the signing provider where one is needed, and only then hand them to the
// engine. Provenance and gossip notices follow a stored import and cannot change its answer. An
// engine error ends the call and goes through one conversion helper.
template <class T>
RpcResult<T> branch_ops_failure(const core::CoreError& error) {
  return std::unexpected(RpcError::from(error));
}

using BranchOpsIdSet = boost::unordered_flat_set<core::VertexId, core::VertexIdHash>;

// The ids of a walk, in walk order, each once.
std::expected<std::vector<core::VertexId>, core::CoreError> branch_ops_walk_ids(const std::vector<core::Vertex>& walk) {
  std::vector<core::VertexId> ids;
  ids.reserve(walk.size());
  BranchOpsIdSet seen;
  seen.reserve(walk.size());
  for (const core::Vertex& vertex : walk) {
    auto id = vertex.id();
    // One vertex whose id cannot be computed fails the whole walk, since a list without it would
    // give a wrong diff that looks complete.
    if (!id) return std::unexpected(std::move(id.error()));
    if (seen.insert(*id).second) ids.push_back(*id);
  }
  return ids;
}

}  // namespace

RpcResult<BranchResult> DravoLumenRpcServer::branch_session(const RequestContext&, core::SessionId session_id,
                                                            core::VertexId vertex_id, std::optional<std::string> name,
                                                            std::optional<std::string>) {
  // The description argument travels but the branch's description is its name.
  auto branched = engine_->branch(session_id, vertex_id, std::move(name));
  if (!branched) return branch_ops_failure<BranchResult>(branched.error());
  return BranchResult{branched->session, branched->vertex_count, session_id};
}

// Compares two sessions by vertex id alone: with a, b, c in the base and b, c, d in the other,
// common_count is 2, only_in_base holds a and only_in_other holds d.
RpcResult<DiffResult> DravoLumenRpcServer::diff_sessions(const RequestContext&, core::SessionId base_session_id,
                                                         core::SessionId other_session_id) {
  if (auto refused = not_running()) return std::unexpected(std::move(*refused));
  auto base_walk = engine_->get_session_vertices(base_session_id);
  if (!base_walk) return branch_ops_failure<DiffResult>(base_walk.error());
  auto other_walk = engine_->get_session_vertices(other_session_id);
  if (!other_walk) return branch_ops_failure<DiffResult>(other_walk.error());
  auto base = branch_ops_walk_ids(*base_walk);
  if (!base) return branch_ops_failure<DiffResult>(base.error());
  auto other = branch_ops_walk_ids(*other_walk);
  if (!other) return branch_ops_failure<DiffResult>(other.error());

  // Walk order on both sides, so equal sessions give equal answers on every call.
  const BranchOpsIdSet base_set(base->begin(), base->end());
  const BranchOpsIdSet other_set(other->begin(), other->end());
  DiffResult diff;
  for (const core::VertexId& id : *base) {
    if (other_set.contains(id)) {
      ++diff.common_count;
    } else {
      diff.only_in_base.push_back(id);
    }
  }
  // Shared ids were counted in the loop over the base; counting them here too would double
  // common_count.
  for (const core::VertexId& id : *other) {
    if (!base_set.contains(id)) diff.only_in_other.push_back(id);
  }
  return diff;
}

// The merge is one new vertex with the requested parents. It stays unsigned when there is no agent
// or provider, or when signing fails, and still goes to the engine.
RpcResult<core::VertexId> DravoLumenRpcServer::merge_branches(const RequestContext&, MergeRequest request) {
  // Every check comes before the signing call, so a refused merge asks the provider nothing.
  if (auto checked = engine_->check_merge_parents(request.session_id, request.parents); !checked) {
    return branch_ops_failure<core::VertexId>(checked.error());
  }
  core::Vertex vertex = make_event_vertex(std::move(request.event_type), std::move(request.parents),
                                          std::move(request.agent), std::move(request.metadata), std::nullopt);
  sign_vertex_via_provider(vertex);
  auto id = engine_->merge(request.session_id, std::move(vertex));
  if (!id) return branch_ops_failure<core::VertexId>(id.error());
  return *id;
}

// Sorts the incoming vertices into accepted and rejected, then imports the accepted ones. A
// rejected vertex is counted and the loop goes on; only an engine failure fails the call. With 5
// vertices, 2 refused here and 1 skipped by the engine, the answer is 2 imported, 1 skipped, 2
// rejected.
RpcResult<FederateResult> DravoLumenRpcServer::federate(const RequestContext&, core::SessionId session_id,
                                                        std::vector<core::Vertex> vertices,
                                                        std::optional<std::string> source_gate,
                                                        bool verify_signatures) {
  std::uint64_t rejected = 0;
  std::vector<core::ImportCandidate> accepted;
  accepted.reserve(vertices.size());
  std::shared_ptr<const core::SigningClient> provider;
  // Fetched once, so one client checks the whole request, and the shared pointer keeps it alive
  // through the loop.
  if (verify_signatures) provider = engine_->signing_provider();
  auto failed = [&](std::string error) {
    core::log::kRpcServiceBranchOps.warn("federate: signature verification failed — rejecting", {{"error", error}});
    ++rejected;
  };
  auto invalid = [&] {
    core::log::kRpcServiceBranchOps.warn("federate: vertex signature invalid — rejecting");
    ++rejected;
  };
  for (core::Vertex& vertex : vertices) {
    if (!verify_signatures) {
      accepted.push_back({std::move(vertex), false});
      continue;
    }
    // Asked to verify, the gate fails closed: no provider, no signature or no signer rejects.
    if (!provider) {
      failed("no signing provider available");
      continue;
    }
    if (!vertex.signature || !vertex.agent) {
      invalid();
      continue;
    }
    // The signature is checked over the canonical bytes, which are also what
    // sign_vertex_via_provider has signed. They are encoded here only if the vertex holds no
    // cached copy.
    core::SharedBytes bytes = vertex.cached_canonical_bytes();
    if (!bytes) {
      auto encoded = vertex.to_canonical_bytes();
      if (!encoded) {
        failed(encoded.error().message());
        continue;
      }
      bytes = std::move(*encoded);
    }
    // An error means the check could not be done, false that the signature does not match; both
    // reject the vertex, with different log lines.
    auto valid = provider->verify(*vertex.agent, *bytes, vertex.signature->bytes());
    if (!valid) {
      failed(valid.error().message());
      continue;
    }
    if (!*valid) {
      invalid();
      continue;
    }
    accepted.push_back({std::move(vertex), true});
  }

  // The imported vertices are only kept for the provenance notice, which needs a provider.
  const bool notify = engine_->provenance_notifier().connection().connected();
  auto outcome = engine_->import_vertices(session_id, std::move(accepted), source_gate, notify);
  if (!outcome) return branch_ops_failure<FederateResult>(outcome.error());
  if (outcome->imported > 0) notify_federation(session_id, *outcome, source_gate);
  return FederateResult{outcome->imported, outcome->skipped, rejected + outcome->rejected,
                        std::move(outcome->frontier)};
}

void DravoLumenRpcServer::notify_federation(const core::SessionId& session, const core::DagEngine::ImportOutcome& outcome,
                                            const std::optional<std::string>& source_gate) const {
  // Both are best effort: without a provider they send nothing, and a failed send is a WARN of
  // their own, never a failure of the import already stored.
  engine_->provenance_notifier().notify_provenance_update(session, outcome.imported_vertices);
  // Stops at the 32-bit maximum: a plain cast would turn 4294967296 imports into 0.
  const auto imported = static_cast<std::uint32_t>(std::min<std::uint64_t>(outcome.imported, UINT32_MAX));
  engine_->gossip_emitter().emit(core::gossip_event::Federated{session.to_string(), imported, source_gate});
}

// Computes a Merkle root over chosen vertices of one walk. An empty vertex_ids selects the whole
// session, and an id the session does not hold is passed over without an error. With 5 distinct
// vertices and a request for two of them plus an unknown id, sealed_count is 2 and open_count is
// 3.
RpcResult<PartialDehydrateResult> DravoLumenRpcServer::partial_dehydrate(const RequestContext&,
                                                                         core::SessionId session_id,
                                                                         std::vector<core::VertexId> vertex_ids) {
  auto session = engine_->get_session(session_id);
  if (!session) return branch_ops_failure<PartialDehydrateResult>(session.error());
  const bool open = std::holds_alternative<core::session_state::Active>(session->state);
  if (auto refused = not_running()) return std::unexpected(std::move(*refused));
  auto walk = engine_->get_session_vertices(session_id);
  if (!walk) return branch_ops_failure<PartialDehydrateResult>(walk.error());

  std::vector<core::VertexId> selected;
  const BranchOpsIdSet wanted(vertex_ids.begin(), vertex_ids.end());
  BranchOpsIdSet taken;
  // Going through the walk and not the request puts the ids in walk order, so the root does not
  // depend on the order or repeats in vertex_ids.
  for (const core::Vertex& vertex : *walk) {
    auto id = vertex.id();
    if (!id) return branch_ops_failure<PartialDehydrateResult>(id.error());
    if (!wanted.empty() && !wanted.contains(*id)) continue;
    if (taken.insert(*id).second) selected.push_back(*id);
  }
  PartialDehydrateResult result;
  result.merkle_root = core::to_hex(core::compute_merkle_root_of_ids(selected));
  result.sealed_count = selected.size();
  result.open_count = walk->size() - selected.size();
  result.session_open = open;
  return result;
}

}  // namespace dravolumen::rpc
