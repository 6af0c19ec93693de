#pragma once

// Where each operation of the facade runs: the one rule every transport follows.
//
//   A call that may wait on a sibling service runs on the provider pool: an append, a batch
//   or an ingest that may sign, a merge (it signs its vertex), a federation (its checks), a
//   dehydration of any kind that commits and notifies.
//   Otherwise a call bounded in time and in the size of its answer runs on the connection's
//   loop: a session's or a slice's record, an append with no signer to ask, a vertex or its
//   children read from memory, a proof check, health, metrics, the catalogue.
//   Everything else runs on the request pool: work that grows with a session (its frontier,
//   genesis, walks, queries, roots and proofs, diffs, branches, a discard), the list of every
//   session or slice, and anything that reads or writes the file store.

#include <cstddef>

#include "rpc/net/call_pools.hpp"

namespace dravolumen::core {
class DagEngine;
}  // namespace dravolumen::core

namespace dravolumen::rpc {

// The place of the operation of index `operation` (kRpcOperationIndex) on `engine` now: an
// append's place follows whether a signer could be asked at this moment. Cheap: a table and,
// for the calls that may sign, one look at the discovery registry. An index out of range
// gives ProviderPool.
CallPlace call_place(std::size_t operation, const core::DagEngine& engine);

}  // namespace dravolumen::rpc
