#pragma once

// DravoLumenRpcServer: the one implementation of the 31 operations over the DAG engine. It
// owns nothing but the engine reference and the instant it was made (health's uptime counts
// from it); every table, cache and counter lives in the engine, which synchronises them. Each
// server makes its own value when it starts; copies share the engine and keep the instant.
//
// Every member is blocking and thread-safe (the engine is synchronous); servers call them off
// their I/O threads. Engine failures pass through RpcError::from unchanged.
//
// Sources: dravolumen_rpc_server.cpp (sessions, frontier, genesis, slices, dehydration entry
// points, health, metrics, capabilities), service_vertex_ops.cpp (appends, batch, pipeline
// ingest, vertex reads, queries, Merkle), service_branch_ops.cpp (branch, diff, merge, federate).

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/dag_engine.hpp"
#include "rpc/service/dravolumen_rpc.hpp"

namespace dravolumen::rpc {

class DravoLumenRpcServer final : public DravoLumenRpc {
 public:
  using Clock = std::chrono::steady_clock;

  explicit DravoLumenRpcServer(std::shared_ptr<core::DagEngine> engine, Clock::time_point started_at = Clock::now());

  const std::shared_ptr<core::DagEngine>& engine() const { return engine_; }
  Clock::time_point started_at() const { return started_at_; }

  // Decided once, from the engine's configuration, when the server is made. Always: the
  // operations on the engine's tables alone (create, get a session, its frontier and genesis,
  // get and resolve a slice, a dehydration status, proof verification, health, metrics,
  // capabilities). With the in-memory store, besides: reading a vertex or its children,
  // checking a slice out, and an append when no discovery source is set (without one, no
  // signing provider is ever asked). Never: whatever writes the file store (it may wait on a
  // disk flush), asks a provider, waits for other appends to drain (discard), or walks a whole
  // session or table (queries, Merkle roots and proofs, listings, batches, branches and the
  // rest).
  CallPlace placement(std::size_t operation) const override;

  // 0–3
  RpcResult<core::SessionId> create_session(const RequestContext& context, CreateSessionRequest request) override;
  RpcResult<core::SessionInfo> get_session(const RequestContext& context, core::SessionId session_id) override;
  RpcResult<std::vector<core::SessionInfo>> list_sessions(const RequestContext& context) override;
  RpcResult<void> discard_session(const RequestContext& context, core::SessionId session_id) override;

  // 4–14
  RpcResult<core::VertexId> append_event(const RequestContext& context, AppendEventRequest request) override;
  // The same append of a request the caller keeps: its fields are taken out of it, while its
  // containers keep their room (the metadata pairs' array), for a caller that reads its next
  // request into the same one.
  RpcResult<core::VertexId> append_request(AppendEventRequest& request);
  RpcResult<std::vector<core::VertexId>> append_batch(const RequestContext& context,
                                                     std::vector<AppendEventRequest> requests) override;
  RpcResult<core::Vertex> get_vertex(const RequestContext& context, core::SessionId session_id,
                                     core::VertexId vertex_id) override;
  RpcResult<std::vector<core::VertexId>> get_frontier(const RequestContext& context,
                                                     core::SessionId session_id) override;
  RpcResult<std::vector<core::VertexId>> get_genesis(const RequestContext& context, core::SessionId session_id) override;
  RpcResult<std::vector<core::Vertex>> query_vertices(const RequestContext& context, core::SessionId session_id,
                                                     VertexQuery query) override;
  RpcResult<std::vector<core::VertexId>> get_children(const RequestContext& context, core::SessionId session_id,
                                                     core::VertexId vertex_id) override;
  RpcResult<core::MerkleHash> get_merkle_root(const RequestContext& context, core::SessionId session_id) override;
  RpcResult<core::MerkleHash> session_tree_hash(const RequestContext& context, core::SessionId session_id) override;
  RpcResult<core::MerkleProof> get_merkle_proof(const RequestContext& context, core::SessionId session_id,
                                                core::VertexId vertex_id) override;
  RpcResult<bool> verify_proof(const RequestContext& context, core::MerkleHash root, core::MerkleProof proof) override;

  // 15–18
  RpcResult<core::SliceId> checkout_slice(const RequestContext& context, CheckoutSliceRequest request) override;
  RpcResult<core::Slice> get_slice(const RequestContext& context, core::SliceId slice_id) override;
  RpcResult<std::vector<core::Slice>> list_slices(const RequestContext& context) override;
  RpcResult<void> resolve_slice(const RequestContext& context, core::SliceId slice_id,
                                core::SessionId session_id) override;

  // 19–22
  RpcResult<BranchResult> branch_session(const RequestContext& context, core::SessionId session_id,
                                         core::VertexId vertex_id, std::optional<std::string> name,
                                         std::optional<std::string> description) override;
  RpcResult<DiffResult> diff_sessions(const RequestContext& context, core::SessionId base_session_id,
                                      core::SessionId other_session_id) override;
  RpcResult<core::VertexId> merge_branches(const RequestContext& context, MergeRequest request) override;
  RpcResult<FederateResult> federate(const RequestContext& context, core::SessionId session_id,
                                     std::vector<core::Vertex> vertices, std::optional<std::string> source_gate,
                                     bool verify_signatures) override;

  // 23–27
  RpcResult<PartialDehydrateResult> partial_dehydrate(const RequestContext& context, core::SessionId session_id,
                                                      std::vector<core::VertexId> vertex_ids) override;
  RpcResult<core::MerkleHash> dehydrate(const RequestContext& context, core::SessionId session_id) override;
  RpcResult<core::DehydrationStatus> get_dehydration_status(const RequestContext& context,
                                                            core::SessionId session_id) override;
  RpcResult<std::vector<BatchDehydrationEntry>> dehydrate_batch(const RequestContext& context,
                                                                std::vector<core::SessionId> session_ids) override;
  RpcResult<PipelineIngestResult> pipeline_ingest(const RequestContext& context,
                                                  PipelineIngestRequest request) override;

  // 28–30
  RpcResult<HealthStatus> health(const RequestContext& context) override;
  RpcResult<core::ServiceMetrics> metrics(const RequestContext& context) override;
  RpcResult<std::vector<core::MethodDescriptor>> list_capabilities(const RequestContext& context) override;

  // The vertex of one append request, signed in its agent's name when a signing provider
  // answers (see sign_vertex_via_provider). Never fails: signing is best effort.
  core::Vertex maybe_sign_vertex(AppendEventRequest&& request) const;
  // Sets the vertex's signature when it has an agent and the provider signs its canonical
  // bytes; on any failure logs WARN and leaves the vertex unsigned. Fills the vertex's
  // canonical-bytes cache, which the engine's id computation then reuses.
  void sign_vertex_via_provider(core::Vertex& vertex) const;

 private:
  // A vertex built from an event's fields: parents as given, metadata pairs as texts (a later
  // pair with the same key wins), timestamp now, unsigned. The fields are taken from the
  // caller's request, which keeps them moved from.
  static core::Vertex make_event_vertex(core::EventType&& event_type, std::vector<core::VertexId>&& parents,
                                        std::optional<core::Did>&& agent, MetadataPairs&& metadata,
                                        std::optional<core::PayloadRef> payload);
  // The engine's dehydration of one session, its Merkle root.
  std::expected<core::MerkleHash, core::CoreError> dehydrate_session(const core::SessionId& session) const;
  // Tells the provenance provider and the gossip relay of a federation that imported vertices.
  void notify_federation(const core::SessionId& session, const core::DagEngine::ImportOutcome& outcome,
                         const std::optional<std::string>& source_gate) const;

  // The engine's "tarvel not running" as every store-reaching operation answers it outside the
  // running state (the engine itself only asks for an installed store); nothing when running.
  std::optional<RpcError> not_running() const;

  std::shared_ptr<core::DagEngine> engine_;
  Clock::time_point started_at_;
};

// The payload reference of an append request's text: none for the empty text; 64 hex digits
// give those 32 bytes with size 0; any other text its BLAKE3 digest and its byte length.
std::optional<core::PayloadRef> payload_ref_from_text(std::string_view text);

}  // namespace dravolumen::rpc
