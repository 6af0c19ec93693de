// DravoLumenRpcServer: branching, diff, merge and federation.
#include "rpc/service/dravolumen_rpc_server.hpp"

namespace dravolumen::rpc {

namespace {

RpcError branch_ops_pending() { return RpcError{RpcErrorKind::Internal, "not implemented yet"}; }

}  // namespace

RpcResult<BranchResult> DravoLumenRpcServer::branch_session(const RequestContext&, core::SessionId, core::VertexId,
                                                            std::optional<std::string>, std::optional<std::string>) {
  return std::unexpected(branch_ops_pending());
}

RpcResult<DiffResult> DravoLumenRpcServer::diff_sessions(const RequestContext&, core::SessionId, core::SessionId) {
  return std::unexpected(branch_ops_pending());
}

RpcResult<core::VertexId> DravoLumenRpcServer::merge_branches(const RequestContext&, MergeRequest) {
  return std::unexpected(branch_ops_pending());
}

RpcResult<FederateResult> DravoLumenRpcServer::federate(const RequestContext&, core::SessionId, std::vector<core::Vertex>,
                                                        std::optional<std::string>, bool) {
  return std::unexpected(branch_ops_pending());
}

RpcResult<PartialDehydrateResult> DravoLumenRpcServer::partial_dehydrate(const RequestContext&, core::SessionId,
                                                                         std::vector<core::VertexId>) {
  return std::unexpected(branch_ops_pending());
}

}  // namespace dravolumen::rpc
