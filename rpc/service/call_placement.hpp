#pragma once

// Where each operation of the facade runs: the one rule every transport follows, read from
// each operation's row (operation_table.hpp). A call is classed by how large its work and its
// answer can grow, and by whether it may wait on another process.
//
//   A call that may wait on a sibling service runs on the provider pool, in the shares of the
//   siblings it waits on: an append, a batch or an ingest that may sign, a merge (it signs its
//   vertex), a federation (its checks and notices), a dehydration of any kind (it commits and
//   notifies).
//   Otherwise a call bounded in time and in the size of its answer runs on the connection's
//   loop: a session's creation, a slice's record, an append with no signer to ask, a vertex
//   read from memory, a proof check, health, metrics, the catalogue.
//   Everything else runs on the request pool: every read whose answer grows with a session (its
//   record with genesis and frontier, its frontier, genesis, a vertex's children, walks,
//   queries, roots and proofs, diffs, branches), a discard, the list of every session or
//   slice, and anything that reads or writes the file store. Its answer is built and encoded
//   in the same pooled job, so the loop only writes it.

#include <cstddef>

#include "rpc/net/call_pools.hpp"
#include "rpc/net/provider_share.hpp"

namespace dravolumen::core {
class DagEngine;
}  // namespace dravolumen::core

namespace dravolumen::rpc {

// The place of the operation of index `operation` (kRpcOperationIndex) on `engine` now: an
// append's place follows whether a signer could be asked at this moment. Cheap: a table and,
// for the calls that may sign, one look at the discovery registry. An index out of range
// gives ProviderPool.
CallPlace call_place(std::size_t operation, const core::DagEngine& engine);

// The shares of the provider pool the operation takes when it runs there; an index out of
// range needs every sibling kind's.
ShareNeed call_shares(std::size_t operation);

}  // namespace dravolumen::rpc
