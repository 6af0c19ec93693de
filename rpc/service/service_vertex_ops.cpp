// DravoLumenRpcServer: appends with delegated signing, batches, pipeline ingest, vertex reads,
// queries and the Merkle operations.
#include <utility>

#include <fmt/format.h>

#include "core/base/blake3_hash.hpp"
#include "core/base/hex.hpp"
#include "core/base/log.hpp"
#include "core/base/log_targets.hpp"
#include "core/model/forms/debug_text.hpp"
#include "rpc/service/dravolumen_rpc_server.hpp"

namespace dravolumen::rpc {

namespace {

// Turns RPC requests into engine calls that append, read and prove vertices. Appends share one
// path: the payload text becomes a reference, the request's fields are moved into a vertex, the
// signing provider signs it if it can, and the engine stores it. Signing is best effort, so a
// failure there does not fail the append. Single, batch and ingest calls differ in how many
// vertices reach the engine at once and in what stays after a failure. Reads and proofs pass on
// what the engine answers, with its errors converted.
template <class T>
RpcResult<T> vertex_ops_failure(const core::CoreError& error) {
  return std::unexpected(RpcError::from(error));
}

}  // namespace

// Reads the text as a hash or as content to be hashed. 64 hex digits are taken as the 32 bytes of
// a ready hash, and size keeps its default because the text does not tell it. Other text,
// including 64 characters that are not all hex, is hashed as it stands: "hello" gives its BLAKE3
// hash and size 5. Empty text means no payload.
std::optional<core::PayloadRef> payload_ref_from_text(std::string_view text) {
  if (text.empty()) return std::nullopt;
  core::PayloadRef ref;
  if (text.size() == 64) {
    if (auto bytes = core::from_hex(text)) {
      std::copy(bytes->begin(), bytes->end(), ref.hash.begin());
      return ref;
    }
  }
  ref.hash = core::blake3(core::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  ref.size = text.size();
  return ref;
}

// ---- building and signing ----------------------------------------------------------------

core::Vertex DravoLumenRpcServer::make_event_vertex(core::EventType&& event_type, std::vector<core::VertexId>&& parents,
                                                    std::optional<core::Did>&& agent, MetadataPairs&& metadata,
                                                    std::optional<core::PayloadRef> payload) {
  // The later of two pairs of a key stays, as the request's order has it.
  core::Metadata map =
      core::Metadata::from_pairs(metadata, [](std::string&& value) { return core::MetadataValue(std::move(value)); });
  return core::Vertex::make(std::move(event_type), std::move(parents), std::move(agent), payload, std::move(map),
                            std::nullopt);
}

// Uses up the request's fields but ignores session_id; each caller pairs the vertex with a session
// itself. An absent payload_ref and an empty one both give a vertex without a payload.
core::Vertex DravoLumenRpcServer::maybe_sign_vertex(AppendEventRequest&& request) const {
  std::optional<core::PayloadRef> payload;
  if (request.payload_ref) payload = payload_ref_from_text(*request.payload_ref);
  core::Vertex vertex = make_event_vertex(std::move(request.event_type), std::move(request.parents),
                                          std::move(request.agent), std::move(request.metadata), payload);
  sign_vertex_via_provider(vertex);
  return vertex;
}

// Returns nothing because no outcome stops the caller: without an agent, a provider, an encoding
// or the signer's answer, the vertex goes on without a new signature. The vertex must be complete
// before this call, since a later change to its encoded fields would no longer match the
// signature.
void DravoLumenRpcServer::sign_vertex_via_provider(core::Vertex& vertex) const {
  if (!vertex.agent) return;
  std::shared_ptr<const core::SigningClient> provider = engine_->signing_provider();
  if (!provider) return;
  // compute_id fills the canonical-bytes cache the engine's id computation then reuses; the
  // signature is not part of those bytes, so signing changes neither them nor the id.
  if (auto id = vertex.compute_id(); !id) {
    core::log::kRpcServiceVertexOps.warn("Failed to canonicalize vertex for signing — continuing unsigned", {{"agent", vertex.agent->view()}});
    return;
  }
  // The cache may be dereferenced because compute_id has succeeded and filled it.
  auto signature = provider->sign(*vertex.agent, *vertex.cached_canonical_bytes());
  if (!signature) {
    core::log::kRpcServiceVertexOps.warn("Failed to sign vertex — continuing unsigned",
                    {{"error", signature.error().message()}, {"agent", vertex.agent->view()}});
    return;
  }
  core::log::kRpcServiceVertexOps.trace("Vertex signed via delegated crypto provider", {{"agent", vertex.agent->view()}});
  vertex.signature = core::Signature(std::move(*signature));
}

// ---- appends -----------------------------------------------------------------------------

RpcResult<core::VertexId> DravoLumenRpcServer::append_event(const RequestContext&, AppendEventRequest request) {
  return append_request(request);
}

RpcResult<core::VertexId> DravoLumenRpcServer::append_request(AppendEventRequest& request) {
  // Copied out first, so that the arguments of the engine call do not read the request while its
  // fields are being moved.
  const core::SessionId session = request.session_id;
  auto id = engine_->append_vertex(session, maybe_sign_vertex(std::move(request)));
  if (!id) return vertex_ops_failure<core::VertexId>(id.error());
  return *id;
}

// Takes one of two paths. If the requests all name one session, every vertex is signed first and
// they reach the engine in one call; otherwise each is signed and appended in turn. An empty batch
// succeeds with no ids and does not touch the engine.
RpcResult<std::vector<core::VertexId>> DravoLumenRpcServer::append_batch(const RequestContext&,
                                                                        std::vector<AppendEventRequest> requests) {
  std::vector<core::VertexId> ids;
  if (requests.empty()) return ids;
  bool one_session = true;
  // Comparing neighbours is enough to prove all equal: sessions A, A, B end the loop after i = 2
  // with false, and a lone request leaves it true.
  for (std::size_t i = 1; i < requests.size() && one_session; ++i) {
    one_session = requests[i].session_id == requests[i - 1].session_id;
  }
  if (one_session) {
    const core::SessionId session = requests.front().session_id;
    std::vector<core::Vertex> vertices;
    vertices.reserve(requests.size());
    for (AppendEventRequest& request : requests) vertices.push_back(maybe_sign_vertex(std::move(request)));
    auto appended = engine_->append_batch(session, std::move(vertices));
    if (!appended) return vertex_ops_failure<std::vector<core::VertexId>>(appended.error());
    return std::move(*appended);
  }
  // Across sessions every session is checked before the first append, so a batch naming an
  // unknown session appends nothing; then each request is appended one by one, the first
  // failure (a session discarded meanwhile) ends the batch and what came before it stays.
  for (const AppendEventRequest& request : requests) {
    if (!engine_->has_session(request.session_id)) {
      return vertex_ops_failure<std::vector<core::VertexId>>(core::CoreError{core::error::SessionNotFound{request.session_id}});
    }
  }
  ids.reserve(requests.size());
  // If the third append fails, the first two stay stored, but the answer is the error alone,
  // without their ids.
  for (AppendEventRequest& request : requests) {
    const core::SessionId session = request.session_id;
    auto id = engine_->append_vertex(session, maybe_sign_vertex(std::move(request)));
    if (!id) return vertex_ops_failure<std::vector<core::VertexId>>(id.error());
    ids.push_back(*id);
  }
  return ids;
}

// Creates a session, signs the events and appends them in one batch, then dehydrates if asked. The
// last two steps fail differently: a failed append withdraws the session and fails the call, while
// a failed dehydration is only logged and leaves merkle_root unset in a successful answer.
RpcResult<PipelineIngestResult> DravoLumenRpcServer::pipeline_ingest(const RequestContext&,
                                                                     PipelineIngestRequest request) {
  core::SessionConfig config = core::SessionConfig::make(std::move(request.session_type));
  if (request.description) config.description = std::move(request.description);
  auto session = engine_->create_session(std::move(config));
  if (!session) return vertex_ops_failure<PipelineIngestResult>(session.error());
  // Every event goes to the new session, whatever session it names.
  std::vector<core::Vertex> vertices;
  vertices.reserve(request.events.size());
  for (AppendEventRequest& event : request.events) vertices.push_back(maybe_sign_vertex(std::move(event)));
  auto ids = engine_->append_batch(*session, std::move(vertices));
  if (!ids) {
    // The ingest is all or nothing: the session made for it goes again.
    (void)engine_->withdraw_session(*session);
    return vertex_ops_failure<PipelineIngestResult>(ids.error());
  }
  PipelineIngestResult result;
  result.session_id = *session;
  // The count must be taken before the ids are moved out.
  result.appended = ids->size();
  result.vertex_ids = std::move(*ids);
  if (request.dehydrate) {
    auto root = dehydrate_session(*session);
    if (root) {
      result.merkle_root = core::to_hex(*root);
    } else {
      core::log::kRpcServiceVertexOps.warn("pipeline_ingest: dehydration failed (vertices still committed)",
                      {{"error", root.error().message()}, {"session_id", session->to_string()}});
    }
  }
  return result;
}

// ---- reads -------------------------------------------------------------------------------

RpcResult<core::Vertex> DravoLumenRpcServer::get_vertex(const RequestContext&, core::SessionId session_id,
                                                        core::VertexId vertex_id) {
  // Read once, so both debug lines of a call follow the same decision and the text is formatted
  // only when it is wanted.
  const bool debug = core::log::enabled(core::log::Level::Debug);
  if (debug) {
    core::log::kRpcServiceVertexOps.debug(fmt::format("get_vertex called: session={}, vertex={}", core::debug_text(session_id),
                                 core::debug_text(vertex_id)));
  }
  // A stopped engine becomes an error value here and not an early return, so the refusal also
  // shows in the debug line below.
  auto vertex = engine_->running() ? engine_->get_vertex(session_id, vertex_id)
                                   : std::expected<core::Vertex, core::CoreError>(std::unexpected(core::engine_not_running()));
  if (debug) core::log::kRpcServiceVertexOps.debug(fmt::format("get_vertex result: {}", core::debug_text(vertex)));
  if (!vertex) return vertex_ops_failure<core::Vertex>(vertex.error());
  return std::move(*vertex);
}

RpcResult<std::vector<core::Vertex>> DravoLumenRpcServer::query_vertices(const RequestContext&,
                                                                        core::SessionId session_id, VertexQuery query) {
  if (auto refused = not_running()) return std::unexpected(std::move(*refused));
  core::VertexQuery filters;
  filters.event_types = std::move(query.event_types);
  filters.agent = std::move(query.agent);
  // The times and the limit overwrite the filter's defaults only when the request gives them; a
  // given limit of 0 is passed on as 0.
  if (query.start_time) filters.start_time = core::Timestamp{*query.start_time};
  if (query.end_time) filters.end_time = core::Timestamp{*query.end_time};
  if (query.limit) filters.limit = *query.limit;
  auto vertices = engine_->query_vertices(session_id, filters);
  if (!vertices) return vertex_ops_failure<std::vector<core::Vertex>>(vertices.error());
  return std::move(*vertices);
}

RpcResult<std::vector<core::VertexId>> DravoLumenRpcServer::get_children(const RequestContext&,
                                                                        core::SessionId session_id,
                                                                        core::VertexId vertex_id) {
  if (auto refused = not_running()) return std::unexpected(std::move(*refused));
  auto children = engine_->get_children(session_id, vertex_id);
  if (!children) return vertex_ops_failure<std::vector<core::VertexId>>(children.error());
  return std::move(*children);
}

// ---- Merkle ------------------------------------------------------------------------------

RpcResult<core::MerkleHash> DravoLumenRpcServer::get_merkle_root(const RequestContext&, core::SessionId session_id) {
  // The session is looked up before the running state.
  if (!engine_->has_session(session_id)) {
    return vertex_ops_failure<core::MerkleHash>(core::CoreError{core::error::SessionNotFound{session_id}});
  }
  // With this order an unknown session gives SessionNotFound even while the engine is not running.
  if (auto refused = not_running()) return std::unexpected(std::move(*refused));
  // The root kept until the session changes: the same walk's root, without a walk per call.
  auto root = engine_->session_tree_hash(session_id);
  if (!root) return vertex_ops_failure<core::MerkleHash>(root.error());
  return *root;
}

// Makes the same engine call as get_merkle_root, without the session lookup and running check made
// there.
RpcResult<core::MerkleHash> DravoLumenRpcServer::session_tree_hash(const RequestContext&, core::SessionId session_id) {
  auto root = engine_->session_tree_hash(session_id);
  if (!root) return vertex_ops_failure<core::MerkleHash>(root.error());
  return *root;
}

RpcResult<core::MerkleProof> DravoLumenRpcServer::get_merkle_proof(const RequestContext&, core::SessionId session_id,
                                                                   core::VertexId vertex_id) {
  if (auto refused = not_running()) return std::unexpected(std::move(*refused));
  auto proof = engine_->merkle_proof(session_id, vertex_id);
  if (!proof) return vertex_ops_failure<core::MerkleProof>(proof.error());
  return std::move(*proof);
}

// The request names no session, so it is looked up from the vertex id in the proof. A vertex the
// engine does not know is an RPC error, even while the engine is not running; a proof that does
// not hold is a successful answer of false.
RpcResult<bool> DravoLumenRpcServer::verify_proof(const RequestContext&, core::MerkleHash root,
                                                  core::MerkleProof proof) {
  const std::optional<core::SessionId> session = engine_->vertex_session(proof.vertex_id);
  if (!session) return std::unexpected(RpcError{RpcErrorKind::VertexNotFound, proof.vertex_id.short_hex()});
  if (auto refused = not_running()) return std::unexpected(std::move(*refused));
  auto vertex = engine_->get_vertex(*session, proof.vertex_id);
  if (!vertex) return vertex_ops_failure<bool>(vertex.error());
  // The stored vertex must still hash to the proven id; one that does not, or cannot be
  // encoded, proves nothing.
  auto id = vertex->id();
  if (!id || *id != proof.vertex_id) return false;
  // The id passed on was recomputed from the stored vertex, which ties the proof to stored content
  // and not just to the id the caller sent.
  return core::verify_merkle_proof(*id, proof, root);
}

}  // namespace dravolumen::rpc
