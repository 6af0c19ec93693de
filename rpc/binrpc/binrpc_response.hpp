#pragma once

// The response side of the binary RPC protocol as plain values: the 31 response variants of
// DravoLumenRpcResponse (variant index = the request's index), each holding the result of its
// operation, and the envelope that carries one response or a framework failure back to the
// client under the request's id. Layouts and codecs: binrpc_response_codec.hpp.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "core/records/dehydration_status.hpp"
#include "core/engine/engine_metrics.hpp"
#include "core/model/ids.hpp"
#include "core/model/merkle.hpp"
#include "rpc/method_table.hpp"
#include "core/base/reflect.hpp"
#include "core/records/session.hpp"
#include "core/records/slice.hpp"
#include "core/model/vertex.hpp"
#include "rpc/binrpc/binrpc_codec.hpp"
#include "rpc/binrpc/binrpc_request.hpp"
#include "rpc/binrpc/binrpc_results.hpp"

namespace dravolumen::rpc {

// One struct per response variant; `result` is Ok with the operation's value (nothing for
// discard_session and resolve_slice) or Err with the operation's RpcError.
namespace response {
#define DRAVOLUMEN_RESPONSE(Type, T)                                                        \
  struct Type {                                                                            \
    static constexpr std::string_view kName = #Type;                                       \
    RpcResult<T> result{};                                                                 \
    static constexpr auto fields() { return std::tuple{field("result", &Type::result)}; }  \
    friend bool operator==(const Type&, const Type&) = default;                            \
  }

DRAVOLUMEN_RESPONSE(CreateSession, core::SessionId);
DRAVOLUMEN_RESPONSE(GetSession, core::SessionInfo);
DRAVOLUMEN_RESPONSE(ListSessions, std::vector<core::SessionInfo>);
DRAVOLUMEN_RESPONSE(DiscardSession, void);
DRAVOLUMEN_RESPONSE(AppendEvent, core::VertexId);
DRAVOLUMEN_RESPONSE(AppendBatch, std::vector<core::VertexId>);
DRAVOLUMEN_RESPONSE(GetVertex, core::Vertex);
DRAVOLUMEN_RESPONSE(GetFrontier, std::vector<core::VertexId>);
DRAVOLUMEN_RESPONSE(GetGenesis, std::vector<core::VertexId>);
DRAVOLUMEN_RESPONSE(QueryVertices, std::vector<core::Vertex>);
DRAVOLUMEN_RESPONSE(GetChildren, std::vector<core::VertexId>);
DRAVOLUMEN_RESPONSE(GetMerkleRoot, core::MerkleHash);
DRAVOLUMEN_RESPONSE(SessionTreeHash, core::MerkleHash);
DRAVOLUMEN_RESPONSE(GetMerkleProof, core::MerkleProof);
DRAVOLUMEN_RESPONSE(VerifyProof, bool);
DRAVOLUMEN_RESPONSE(CheckoutSlice, core::SliceId);
DRAVOLUMEN_RESPONSE(GetSlice, core::Slice);
DRAVOLUMEN_RESPONSE(ListSlices, std::vector<core::Slice>);
DRAVOLUMEN_RESPONSE(ResolveSlice, void);
DRAVOLUMEN_RESPONSE(BranchSession, BranchResult);
DRAVOLUMEN_RESPONSE(DiffSessions, DiffResult);
DRAVOLUMEN_RESPONSE(MergeBranches, core::VertexId);
DRAVOLUMEN_RESPONSE(Federate, FederateResult);
DRAVOLUMEN_RESPONSE(PartialDehydrate, PartialDehydrateResult);
DRAVOLUMEN_RESPONSE(Dehydrate, core::MerkleHash);
DRAVOLUMEN_RESPONSE(GetDehydrationStatus, core::DehydrationStatus);
DRAVOLUMEN_RESPONSE(DehydrateBatch, std::vector<BatchDehydrationEntry>);
DRAVOLUMEN_RESPONSE(PipelineIngest, PipelineIngestResult);
DRAVOLUMEN_RESPONSE(Health, HealthStatus);
DRAVOLUMEN_RESPONSE(Metrics, core::ServiceMetrics);
DRAVOLUMEN_RESPONSE(ListCapabilities, std::vector<core::MethodDescriptor>);

#undef DRAVOLUMEN_RESPONSE
}  // namespace response

using DravoLumenRpcResponse = std::variant<
    response::CreateSession, response::GetSession, response::ListSessions,
    response::DiscardSession, response::AppendEvent, response::AppendBatch, response::GetVertex,
    response::GetFrontier, response::GetGenesis, response::QueryVertices, response::GetChildren,
    response::GetMerkleRoot, response::SessionTreeHash, response::GetMerkleProof,
    response::VerifyProof, response::CheckoutSlice, response::GetSlice, response::ListSlices,
    response::ResolveSlice, response::BranchSession, response::DiffSessions,
    response::MergeBranches, response::Federate, response::PartialDehydrate, response::Dehydrate,
    response::GetDehydrationStatus, response::DehydrateBatch, response::PipelineIngest,
    response::Health, response::Metrics, response::ListCapabilities>;

static_assert(std::variant_size_v<DravoLumenRpcResponse> == kRpcOperationCount);

// The I/O error kinds a framework failure names, by their wire code. The service's own
// dispatch never sends a framework failure; a client may still receive one from a peer.
enum class FrameworkFailureKind : std::int64_t {
  NotFound = 0,
  PermissionDenied = 1,
  ConnectionRefused = 2,
  ConnectionReset = 3,
  ConnectionAborted = 4,
  NotConnected = 5,
  AddrInUse = 6,
  AddrNotAvailable = 7,
  BrokenPipe = 8,
  AlreadyExists = 9,
  WouldBlock = 10,
  InvalidInput = 11,
  InvalidData = 12,
  TimedOut = 13,
  WriteZero = 14,
  Interrupted = 15,
  Other = 16,  // every kind not listed, and every code a reader does not know
  UnexpectedEof = 17,
};

struct FrameworkFailure {
  FrameworkFailureKind kind = FrameworkFailureKind::Other;
  std::string detail;
  friend bool operator==(const FrameworkFailure&, const FrameworkFailure&) = default;
};

// One frame's worth from server to client: index 0 a response, 1 a framework failure.
using ResponseOutcome = std::variant<DravoLumenRpcResponse, FrameworkFailure>;

struct ResponseEnvelope {
  std::uint64_t request_id = 0;
  ResponseOutcome outcome;
  friend bool operator==(const ResponseEnvelope&, const ResponseEnvelope&) = default;
};

}  // namespace dravolumen::rpc
