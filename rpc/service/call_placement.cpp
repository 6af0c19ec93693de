#include "rpc/service/call_placement.hpp"

#include <array>

#include "core/engine/dag_engine.hpp"
#include "rpc/binrpc/binrpc_request.hpp"

namespace dravolumen::rpc {

namespace {

// What decides an operation's place besides its kind.
enum class PlaceRule : std::uint8_t {
  Loop,             // bounded, memory only
  LoopInMemory,     // bounded on the in-memory store; the file store reads disk
  RequestPool,      // grows with the data
  SignsWhenAsked,   // an append: bounded while no signer can be asked, else waits on one
  BatchSigns,       // many appends: grows with the request, and waits on a signer once there is one
  ProviderPool,     // waits on a sibling service
};

constexpr std::array<PlaceRule, kRpcOperationCount> kPlaceRules = [] {
  std::array<PlaceRule, kRpcOperationCount> rules{};
  rules.fill(PlaceRule::RequestPool);
  auto set = [&rules]<class... Requests>(PlaceRule rule) { ((rules[kRpcOperationIndex<Requests>] = rule), ...); };
  set.template operator()<request::CreateSession, request::GetSession, request::GetSlice, request::ResolveSlice,
                          request::GetDehydrationStatus, request::VerifyProof, request::Health, request::Metrics,
                          request::ListCapabilities>(PlaceRule::Loop);
  set.template operator()<request::GetVertex, request::GetChildren, request::CheckoutSlice>(PlaceRule::LoopInMemory);
  set.template operator()<request::AppendEvent>(PlaceRule::SignsWhenAsked);
  set.template operator()<request::AppendBatch, request::PipelineIngest>(PlaceRule::BatchSigns);
  set.template operator()<request::MergeBranches, request::Federate, request::Dehydrate, request::DehydrateBatch>(
      PlaceRule::ProviderPool);
  return rules;
}();

}  // namespace

CallPlace call_place(std::size_t operation, const core::DagEngine& engine) {
  if (operation >= kPlaceRules.size()) return CallPlace::ProviderPool;
  const bool in_memory = engine.config().storage_backend == core::StorageBackend::Memory;
  const bool may_sign = engine.discovery_registry()->has_source();
  switch (kPlaceRules[operation]) {
    case PlaceRule::Loop:
      return CallPlace::Loop;
    case PlaceRule::LoopInMemory:
      return in_memory ? CallPlace::Loop : CallPlace::RequestPool;
    case PlaceRule::SignsWhenAsked:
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

}  // namespace dravolumen::rpc
