/*
 * Maps an operation index to the place it runs and to the provider shares it takes, both read from
 * the operation's row in kOperationTable. The row names a rule, and the engine's storage backend
 * and discovery source settle the rules that depend on them.
 */
#include "rpc/service/call_placement.hpp"

#include "core/engine/dag_engine.hpp"
#include "rpc/service/operation_table.hpp"

namespace dravolumen::rpc {

CallPlace call_place(std::size_t operation, const core::DagEngine& engine) {
  // Must precede the table access below, which has no bound check of its own.
  if (operation >= kOperationTable.size()) return CallPlace::ProviderPool;
  const bool in_memory = engine.config().storage_backend == core::StorageBackend::Memory;
  const bool may_sign = engine.discovery_registry()->has_source();
  switch (kOperationTable[operation].place) {
    case PlaceRule::Loop:
      return CallPlace::Loop;
    case PlaceRule::LoopInMemory:
      return in_memory ? CallPlace::Loop : CallPlace::RequestPool;
    case PlaceRule::SignsWhenAsked:
      // A source outranks the backend: the append may then wait on a signer, even when the store
      // is in memory.
      if (may_sign) return CallPlace::ProviderPool;
      return in_memory ? CallPlace::Loop : CallPlace::RequestPool;
    case PlaceRule::BatchSigns:
      return may_sign ? CallPlace::ProviderPool : CallPlace::RequestPool;
    case PlaceRule::ProviderPool:
      return CallPlace::ProviderPool;
    case PlaceRule::RequestPool:
      break;
  }
  return CallPlace::RequestPool;
}

ShareNeed call_shares(std::size_t operation) {
  if (operation < kOperationTable.size()) return kOperationTable[operation].shares;
  return ShareNeed{kinds_of<ProviderKind::Signing, ProviderKind::Storage, ProviderKind::Provenance,
                            ProviderKind::Gossip>,
                   operation_limits::kProviderCall};
}

}  // namespace dravolumen::rpc
