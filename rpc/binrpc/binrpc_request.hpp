#pragma once

// The request side of the binary RPC protocol as plain values: the argument records of the
// service operations, the 31 request variants of DravoLumenRpcRequest (variant index = wire
// tag = operation index = response index), the per-request context and the client message
// envelope. Layouts and codecs: binrpc_request_codec.hpp.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/model/event_type.hpp"
#include "core/model/ids.hpp"
#include "core/model/merkle.hpp"
#include "core/base/record_macros.hpp"
#include "core/base/reflect.hpp"
#include "core/records/session.hpp"
#include "core/records/slice_mode.hpp"
#include "core/model/vertex.hpp"

namespace dravolumen::rpc {

using core::reflect::field;

// Metadata of an appended or merged event as it arrives: (key, value) texts in list order.
using MetadataPairs = std::vector<std::pair<std::string, std::string>>;

struct CreateSessionRequest {
  static constexpr std::string_view kName = "CreateSessionRequest";
  core::SessionType session_type;
  std::optional<std::string> description;
  std::optional<core::SessionId> parent_session;
  std::optional<std::uint64_t> max_vertices;
  std::optional<std::uint64_t> ttl_seconds;
  static constexpr auto fields() {
    return std::tuple{field("session_type", &CreateSessionRequest::session_type),
                      field("description", &CreateSessionRequest::description),
                      field("parent_session", &CreateSessionRequest::parent_session),
                      field("max_vertices", &CreateSessionRequest::max_vertices),
                      field("ttl_seconds", &CreateSessionRequest::ttl_seconds)};
  }
  friend bool operator==(const CreateSessionRequest&, const CreateSessionRequest&) = default;
};

struct AppendEventRequest {
  static constexpr std::string_view kName = "AppendEventRequest";
  core::SessionId session_id;
  core::EventType event_type;
  std::optional<core::Did> agent;  // also the signer
  std::vector<core::VertexId> parents;
  MetadataPairs metadata;
  std::optional<std::string> payload_ref;  // payload reference text
  static constexpr auto fields() {
    return std::tuple{field("session_id", &AppendEventRequest::session_id),
                      field("event_type", &AppendEventRequest::event_type),
                      field("agent", &AppendEventRequest::agent),
                      field("parents", &AppendEventRequest::parents),
                      field("metadata", &AppendEventRequest::metadata),
                      field("payload_ref", &AppendEventRequest::payload_ref)};
  }
  friend bool operator==(const AppendEventRequest&, const AppendEventRequest&) = default;
};

struct CheckoutSliceRequest {
  static constexpr std::string_view kName = "CheckoutSliceRequest";
  std::string spine_id;
  std::string entry_hash;  // the 32-byte entry hash as hex text; the operation decodes it
  std::uint64_t entry_index = 0;
  core::SliceMode mode;
  core::Did owner;
  core::Did holder;
  core::SessionId session_id;
  core::VertexId checkout_vertex;
  std::optional<std::string> certificate_id;
  std::optional<std::uint64_t> duration_seconds;
  static constexpr auto fields() {
    return std::tuple{field("spine_id", &CheckoutSliceRequest::spine_id),
                      field("entry_hash", &CheckoutSliceRequest::entry_hash),
                      field("entry_index", &CheckoutSliceRequest::entry_index),
                      field("mode", &CheckoutSliceRequest::mode),
                      field("owner", &CheckoutSliceRequest::owner),
                      field("holder", &CheckoutSliceRequest::holder),
                      field("session_id", &CheckoutSliceRequest::session_id),
                      field("checkout_vertex", &CheckoutSliceRequest::checkout_vertex),
                      field("certificate_id", &CheckoutSliceRequest::certificate_id),
                      field("duration_seconds", &CheckoutSliceRequest::duration_seconds)};
  }
  friend bool operator==(const CheckoutSliceRequest&, const CheckoutSliceRequest&) = default;
};

struct MergeRequest {
  static constexpr std::string_view kName = "MergeRequest";
  core::SessionId session_id;
  std::vector<core::VertexId> parents;  // the frontier vertices to join
  core::EventType event_type;
  std::optional<core::Did> agent;
  MetadataPairs metadata;
  static constexpr auto fields() {
    return std::tuple{field("session_id", &MergeRequest::session_id),
                      field("parents", &MergeRequest::parents),
                      field("event_type", &MergeRequest::event_type),
                      field("agent", &MergeRequest::agent),
                      field("metadata", &MergeRequest::metadata)};
  }
  friend bool operator==(const MergeRequest&, const MergeRequest&) = default;
};

struct PipelineIngestRequest {
  static constexpr std::string_view kName = "PipelineIngestRequest";
  core::SessionType session_type;
  std::optional<std::string> description;
  std::vector<AppendEventRequest> events;
  bool dehydrate = false;
  static constexpr auto fields() {
    return std::tuple{field("session_type", &PipelineIngestRequest::session_type),
                      field("description", &PipelineIngestRequest::description),
                      field("events", &PipelineIngestRequest::events),
                      field("dehydrate", &PipelineIngestRequest::dehydrate)};
  }
  friend bool operator==(const PipelineIngestRequest&, const PipelineIngestRequest&) = default;
};

// The filters of query_vertices as a request carries them; times are nanoseconds since the
// Unix epoch.
struct VertexQuery {
  static constexpr std::string_view kName = "VertexQuery";
  std::optional<std::vector<core::EventType>> event_types;
  std::optional<core::Did> agent;
  std::optional<std::uint64_t> start_time;
  std::optional<std::uint64_t> end_time;
  std::optional<std::uint32_t> limit;
  static constexpr auto fields() {
    return std::tuple{field("event_types", &VertexQuery::event_types), field("agent", &VertexQuery::agent),
                      field("start_time", &VertexQuery::start_time),
                      field("end_time", &VertexQuery::end_time), field("limit", &VertexQuery::limit)};
  }
  friend bool operator==(const VertexQuery&, const VertexQuery&) = default;
};

// One struct per request variant, holding the operation's arguments in wire order.
namespace request {

DRAVOLUMEN_RECORD_1(CreateSession, CreateSessionRequest, request);
DRAVOLUMEN_RECORD_1(GetSession, core::SessionId, session_id);
DRAVOLUMEN_RECORD_UNIT(ListSessions);
DRAVOLUMEN_RECORD_1(DiscardSession, core::SessionId, session_id);
DRAVOLUMEN_RECORD_1(AppendEvent, AppendEventRequest, request);
DRAVOLUMEN_RECORD_1(AppendBatch, std::vector<AppendEventRequest>, requests);
DRAVOLUMEN_RECORD_2(GetVertex, core::SessionId, session_id, core::VertexId, vertex_id);
DRAVOLUMEN_RECORD_1(GetFrontier, core::SessionId, session_id);
DRAVOLUMEN_RECORD_1(GetGenesis, core::SessionId, session_id);
DRAVOLUMEN_RECORD_2(QueryVertices, core::SessionId, session_id, VertexQuery, query);
DRAVOLUMEN_RECORD_2(GetChildren, core::SessionId, session_id, core::VertexId, vertex_id);
DRAVOLUMEN_RECORD_1(GetMerkleRoot, core::SessionId, session_id);
DRAVOLUMEN_RECORD_1(SessionTreeHash, core::SessionId, session_id);
DRAVOLUMEN_RECORD_2(GetMerkleProof, core::SessionId, session_id, core::VertexId, vertex_id);
DRAVOLUMEN_RECORD_2(VerifyProof, core::MerkleHash, root, core::MerkleProof, proof);
DRAVOLUMEN_RECORD_1(CheckoutSlice, CheckoutSliceRequest, request);
DRAVOLUMEN_RECORD_1(GetSlice, core::SliceId, slice_id);
DRAVOLUMEN_RECORD_UNIT(ListSlices);
// The operation resolves slice_id only; session_id travels and is decoded like any field.
DRAVOLUMEN_RECORD_2(ResolveSlice, core::SliceId, slice_id, core::SessionId, session_id);
struct BranchSession {
  static constexpr std::string_view kName = "BranchSession";
  core::SessionId session_id;
  core::VertexId vertex_id;
  std::optional<std::string> name;
  std::optional<std::string> description;
  static constexpr auto fields() {
    return std::tuple{field("session_id", &BranchSession::session_id),
                      field("vertex_id", &BranchSession::vertex_id), field("name", &BranchSession::name),
                      field("description", &BranchSession::description)};
  }
  friend bool operator==(const BranchSession&, const BranchSession&) = default;
};
DRAVOLUMEN_RECORD_2(DiffSessions, core::SessionId, base_session_id, core::SessionId, other_session_id);
DRAVOLUMEN_RECORD_1(MergeBranches, MergeRequest, request);
struct Federate {
  static constexpr std::string_view kName = "Federate";
  core::SessionId session_id;
  std::vector<core::Vertex> vertices;
  std::optional<std::string> source_gate;
  bool verify_signatures = false;
  static constexpr auto fields() {
    return std::tuple{field("session_id", &Federate::session_id), field("vertices", &Federate::vertices),
                      field("source_gate", &Federate::source_gate),
                      field("verify_signatures", &Federate::verify_signatures)};
  }
  friend bool operator==(const Federate&, const Federate&) = default;
};
DRAVOLUMEN_RECORD_2(PartialDehydrate, core::SessionId, session_id, std::vector<core::VertexId>, vertex_ids);
DRAVOLUMEN_RECORD_1(Dehydrate, core::SessionId, session_id);
DRAVOLUMEN_RECORD_1(GetDehydrationStatus, core::SessionId, session_id);
DRAVOLUMEN_RECORD_1(DehydrateBatch, std::vector<core::SessionId>, session_ids);
DRAVOLUMEN_RECORD_1(PipelineIngest, PipelineIngestRequest, request);
DRAVOLUMEN_RECORD_UNIT(Health);
DRAVOLUMEN_RECORD_UNIT(Metrics);
DRAVOLUMEN_RECORD_UNIT(ListCapabilities);

}  // namespace request

using DravoLumenRpcRequest = std::variant<
    request::CreateSession, request::GetSession, request::ListSessions, request::DiscardSession,
    request::AppendEvent, request::AppendBatch, request::GetVertex, request::GetFrontier,
    request::GetGenesis, request::QueryVertices, request::GetChildren, request::GetMerkleRoot,
    request::SessionTreeHash, request::GetMerkleProof, request::VerifyProof,
    request::CheckoutSlice, request::GetSlice, request::ListSlices, request::ResolveSlice,
    request::BranchSession, request::DiffSessions, request::MergeBranches, request::Federate,
    request::PartialDehydrate, request::Dehydrate, request::GetDehydrationStatus,
    request::DehydrateBatch, request::PipelineIngest, request::Health, request::Metrics,
    request::ListCapabilities>;

inline constexpr std::size_t kRpcOperationCount = 31;
static_assert(std::variant_size_v<DravoLumenRpcRequest> == kRpcOperationCount);

namespace request_detail {
template <class Request, class... Alternatives>
constexpr std::size_t operation_index_in(const std::variant<Alternatives...>*) {
  constexpr bool same[] = {std::is_same_v<Request, Alternatives>...};
  for (std::size_t i = 0; i < sizeof...(Alternatives); ++i) {
    if (same[i]) return i;
  }
  return sizeof...(Alternatives);
}
}  // namespace request_detail

// The operation index of a request type (`kRpcOperationIndex<request::AppendEvent>` is 4), for
// code that names an operation without building its request.
template <class Request>
inline constexpr std::size_t kRpcOperationIndex =
    request_detail::operation_index_in<Request>(static_cast<const DravoLumenRpcRequest*>(nullptr));
static_assert(kRpcOperationIndex<request::AppendEvent> == 4 && kRpcOperationIndex<request::ListCapabilities> == 30);

// "DravoLumenRpc.<operation>" by operation index, the label of a request in trace records and
// logs; never on the wire.
inline constexpr std::array<std::string_view, kRpcOperationCount> kRpcMethodNames{
    "DravoLumenRpc.create_session",     "DravoLumenRpc.get_session",
    "DravoLumenRpc.list_sessions",      "DravoLumenRpc.discard_session",
    "DravoLumenRpc.append_event",       "DravoLumenRpc.append_batch",
    "DravoLumenRpc.get_vertex",         "DravoLumenRpc.get_frontier",
    "DravoLumenRpc.get_genesis",        "DravoLumenRpc.query_vertices",
    "DravoLumenRpc.get_children",       "DravoLumenRpc.get_merkle_root",
    "DravoLumenRpc.session_tree_hash",  "DravoLumenRpc.get_merkle_proof",
    "DravoLumenRpc.verify_proof",       "DravoLumenRpc.checkout_slice",
    "DravoLumenRpc.get_slice",          "DravoLumenRpc.list_slices",
    "DravoLumenRpc.resolve_slice",      "DravoLumenRpc.branch_session",
    "DravoLumenRpc.diff_sessions",      "DravoLumenRpc.merge_branches",
    "DravoLumenRpc.federate",           "DravoLumenRpc.partial_dehydrate",
    "DravoLumenRpc.dehydrate",          "DravoLumenRpc.get_dehydration_status",
    "DravoLumenRpc.dehydrate_batch",    "DravoLumenRpc.pipeline_ingest",
    "DravoLumenRpc.health",             "DravoLumenRpc.metrics",
    "DravoLumenRpc.list_capabilities"};

inline std::string_view rpc_method_name(const DravoLumenRpcRequest& request) {
  return kRpcMethodNames[request.index()];
}

// ---- envelope --------------------------------------------------------------------------------

// The two values of a request's sampling decision, by wire index. Whatever collects trace
// records gives them their meaning; the service only passes them on.
enum class SamplingDecision : std::uint8_t { Sampled = 0, Unsampled = 1 };

// Labels a request in trace records and logs; plays no part in the operation.
struct TraceContext {
  std::array<std::uint8_t, 16> trace_id{};  // a 128-bit number, least significant byte first
  std::uint64_t span_id = 0;
  SamplingDecision sampling_decision = SamplingDecision::Sampled;
  friend bool operator==(const TraceContext&, const TraceContext&) = default;
};

// Deadlines are points on the local monotonic clock: each side turns the remaining time on
// the wire into a point on its own clock, so the two clocks never need to agree.
using RpcClock = std::chrono::steady_clock;

struct RequestContext {
  RpcClock::time_point deadline{};
  TraceContext trace_context;
  friend bool operator==(const RequestContext&, const RequestContext&) = default;
};

namespace client_message {
struct Request {
  RequestContext context;
  std::uint64_t id = 0;  // unique among the client's requests in flight on the connection
  DravoLumenRpcRequest message;
  friend bool operator==(const Request&, const Request&) = default;
};
struct Cancel {
  TraceContext trace_context;
  std::uint64_t request_id = 0;
  friend bool operator==(const Cancel&, const Cancel&) = default;
};
}  // namespace client_message

// One frame's worth from client to server: index 0 Request, 1 Cancel.
using ClientMessage = std::variant<client_message::Request, client_message::Cancel>;

}  // namespace dravolumen::rpc
