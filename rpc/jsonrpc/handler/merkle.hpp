#pragma once

// "dag.merkle.root", "dag.session.tree_hash" (roots as 64-digit hex texts), "dag.merkle.proof"
// (the proof object, hashes as arrays of 32 integers) and "dag.merkle.verify" (true or false).
// Asio: include from handler sources only.

#include "rpc/jsonrpc/handler/handler_context.hpp"

namespace dravolumen::rpc {

HandlerTask handle_merkle_root(const HandlerContext& context, boost::json::value params);
HandlerTask handle_tree_hash(const HandlerContext& context, boost::json::value params);
HandlerTask handle_merkle_proof(const HandlerContext& context, boost::json::value params);
// "root" (required, hex or integers) is read before "proof" (the object or the five-element
// array; a refusal is "proof: {reader text}").
HandlerTask handle_merkle_verify(const HandlerContext& context, boost::json::value params);

}  // namespace dravolumen::rpc
