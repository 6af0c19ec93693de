/*
 * Serves Merkle roots, tree hashes, proofs and their verification. Each handler checks its params
 * in a fixed order, stops at the first refusal, and only then awaits one facade operation through
 * call_facade. The lambdas capture ids, hashes and proofs by value, because the job may run on
 * another thread and outlive the handler's frame. Verification takes its root and proof from the
 * params and reads no session id.
 */
#include "rpc/jsonrpc/handler/merkle.hpp"

#include <fmt/format.h>

#include "core/model/forms/merkle_json.hpp"

namespace dravolumen::rpc {

namespace bj = boost::json;

namespace {

// Refuses params that are no object before looking for the id; shared by the two handlers that
// need nothing else.
ParamResult<core::SessionId> merkle_session_param(const bj::value& params) {
  auto object = require_params_object(params);
  if (!object) return std::unexpected(std::move(object.error()));
  return require_session_id(**object);
}

}  // namespace

HandlerTask handle_merkle_root(const HandlerContext& context, bj::value params) {
  auto id = merkle_session_param(params);
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto root_op = [id = *id](DravoLumenRpcServer& server, const RequestContext& rc) {
    return server.get_merkle_root(rc, id);
  };
  auto root = co_await call_facade(context, kRpcOperationIndex<request::GetMerkleRoot>, std::move(root_op));
  if (!root) co_return std::unexpected(std::move(root.error()));
  co_return hash32_to_json_hex(*root);
}

// Same params and answer form as the root handler, but an operation index of its own, so the
// facade may place it elsewhere.
HandlerTask handle_tree_hash(const HandlerContext& context, bj::value params) {
  auto id = merkle_session_param(params);
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto root_op = [id = *id](DravoLumenRpcServer& server, const RequestContext& rc) {
    return server.session_tree_hash(rc, id);
  };
  auto root = co_await call_facade(context, kRpcOperationIndex<request::SessionTreeHash>, std::move(root_op));
  if (!root) co_return std::unexpected(std::move(root.error()));
  co_return hash32_to_json_hex(*root);
}

HandlerTask handle_merkle_proof(const HandlerContext& context, bj::value params) {
  auto object = require_params_object(params);
  if (!object) co_return std::unexpected(std::move(object.error()));
  auto session_id = require_session_id(**object);
  if (!session_id) co_return std::unexpected(std::move(session_id.error()));
  const bj::value* member = (*object)->if_contains("vertex_id");
  // Absence is refused here with its own text; parse_hash32 is given the member's name for a value
  // that does not read. A bad session id is reported before either.
  if (member == nullptr) co_return std::unexpected(invalid_params("missing 'vertex_id'"));
  auto vertex_id = parse_hash32(*member, "vertex_id");
  if (!vertex_id) co_return std::unexpected(std::move(vertex_id.error()));
  auto proof_op = [id = *session_id, vertex = core::VertexId{*vertex_id}](DravoLumenRpcServer& server,
                                                                       const RequestContext& rc) {
        return server.get_merkle_proof(rc, id, vertex);
      };
  auto proof = co_await call_facade(context, kRpcOperationIndex<request::GetMerkleProof>, std::move(proof_op));
  if (!proof) co_return std::unexpected(std::move(proof.error()));
  co_return core::merkle_proof_to_json_value(*proof);
}

HandlerTask handle_merkle_verify(const HandlerContext& context, bj::value params) {
  auto object = require_params_object(params);
  if (!object) co_return std::unexpected(std::move(object.error()));
  const bj::value* root_member = (*object)->if_contains("root");
  if (root_member == nullptr) co_return std::unexpected(invalid_params("missing 'root'"));
  auto root = parse_hash32(*root_member, "root");
  if (!root) co_return std::unexpected(std::move(root.error()));
  // An absent proof is handed to the reader as null, so unlike "root" it has no "missing" text of
  // its own.
  static const bj::value kAbsent;
  const bj::value* proof_member = (*object)->if_contains("proof");
  auto proof = core::merkle_proof_from_json_value(proof_member ? *proof_member : kAbsent);
  if (!proof) co_return std::unexpected(invalid_params(fmt::format("proof: {}", proof.error().message)));
  // `mutable` lets the proof be moved out of the capture, so this op can be run only once.
  auto valid_op = [root = *root, proof = std::move(*proof)](DravoLumenRpcServer& server, const RequestContext& rc) mutable {
        return server.verify_proof(rc, root, std::move(proof));
      };
  auto valid = co_await call_facade(context, kRpcOperationIndex<request::VerifyProof>, std::move(valid_op));
  if (!valid) co_return std::unexpected(std::move(valid.error()));
  // A verdict of false is a result just like true; an error means the operation itself failed.
  co_return bj::value(*valid);
}

}  // namespace dravolumen::rpc
