#pragma once

// The module paths the service logs under, one row each: a line is filtered by its module
// ("dravo_lumen_rpc::jsonrpc::method_gate=error" silences the gate's per-call warning alone),
// and the filter refuses a word that is no level and covers none of these paths, so a typo is
// said instead of silencing the log. The crates' roots ("dravo_lumen_core", "dravo_lumen_rpc",
// "dravolumen_service") cover every path below them. The README's "Logs" lists them.

#include <array>
#include <string_view>

#include "core/base/log.hpp"

namespace dravolumen::core::log {

// X(constant, module path)
#define DRAVOLUMEN_LOG_TARGETS(X)                                                        \
  /* the engine library */                                                              \
  X(kSafeEnv, "dravo_lumen_core::safe_env")                                             \
  X(kEngine, "dravo_lumen_core::dravolumen")                                            \
  X(kEngineLifecycle, "dravo_lumen_core::dravolumen::lifecycle")                        \
  X(kEngineBranchOps, "dravo_lumen_core::dravolumen::branch_ops")                       \
  X(kEngineDehydration, "dravo_lumen_core::dravolumen::dehydration_ops")                \
  X(kDiscoveryRegistry, "dravo_lumen_core::discovery::registry")                        \
  X(kAdapters, "dravo_lumen_core::clients::adapters")                                   \
  X(kSigningClient, "dravo_lumen_core::clients::capabilities::signing")                 \
  X(kPermanentClient, "dravo_lumen_core::clients::capabilities::permanent")             \
  X(kProvenanceClient, "dravo_lumen_core::clients::provenance")                         \
  X(kGossipClient, "dravo_lumen_core::clients::gossip")                                 \
  X(kMeshClient, "dravo_lumen_core::clients::mesh")                                     \
  X(kVelkromeDiscovery, "dravo_lumen_core::clients::velkrome::discovery")               \
  X(kVelkromeConnection, "dravo_lumen_core::clients::velkrome::connection")             \
  X(kVelkromeClient, "dravo_lumen_core::clients::velkrome::client")                     \
  X(kZelqClient, "dravo_lumen_core::zelq_client")                                       \
  X(kLogOutput, "dravo_lumen_core::log")                                                \
  X(kThreads, "dravo_lumen_core::threads")                                              \
  /* the service and its servers */                                                     \
  X(kRpcService, "dravo_lumen_rpc::service")                                            \
  X(kRpcServiceVertexOps, "dravo_lumen_rpc::service_vertex_ops")                        \
  X(kRpcServiceBranchOps, "dravo_lumen_rpc::service_branch_ops")                        \
  X(kRpcNet, "dravo_lumen_rpc::net")                                                    \
  X(kBinRpcServer, "dravo_lumen_rpc::server")                                           \
  X(kBinRpcUds, "dravo_lumen_rpc::binrpc_uds")                                          \
  X(kRpcClient, "dravo_lumen_rpc::client")                                              \
  X(kJsonRpc, "dravo_lumen_rpc::jsonrpc")                                               \
  X(kJsonRpcHandler, "dravo_lumen_rpc::jsonrpc::handler")                               \
  X(kJsonRpcNewline, "dravo_lumen_rpc::jsonrpc::newline")                               \
  X(kMethodGate, "dravo_lumen_rpc::jsonrpc::method_gate")                               \
  X(kMethodGateVerifier, "dravo_lumen_rpc::jsonrpc::method_gate_verifier")              \
  X(kJsonRpcUds, "dravo_lumen_rpc::jsonrpc::uds")                                       \
  X(kJsonRpcUdsConnection, "dravo_lumen_rpc::jsonrpc::uds::connection")                 \
  X(kJsonRpcUdsSymlinks, "dravo_lumen_rpc::jsonrpc::uds::symlinks")                     \
  X(kJsonRpcTcp, "dravo_lumen_rpc::jsonrpc::tcp")                                       \
  X(kJsonRpcHttp, "dravo_lumen_rpc::jsonrpc::http")                                     \
  X(kZelqServer, "dravo_lumen_rpc::zelq::server")                                       \
  X(kZelqPhase3, "dravo_lumen_rpc::zelq::phase3")                                       \
  /* the executable */                                                                  \
  X(kStartup, "dravolumen_service::startup")                                            \
  X(kUds, "dravolumen_service::uds")                                                    \
  X(kServiceDiscovery, "dravolumen_service::discovery")                                 \
  X(kShutdown, "dravolumen_service::shutdown")                                          \
  X(kOrvaneApi, "dravolumen_service::orvane_api")

#define DRAVOLUMEN_LOG_TARGET_SOURCE(name, path) inline constexpr Source name{path};
DRAVOLUMEN_LOG_TARGETS(DRAVOLUMEN_LOG_TARGET_SOURCE)
#undef DRAVOLUMEN_LOG_TARGET_SOURCE

#define DRAVOLUMEN_LOG_TARGET_PATH(name, path) std::string_view{path},
inline constexpr std::array kKnownTargets = {DRAVOLUMEN_LOG_TARGETS(DRAVOLUMEN_LOG_TARGET_PATH)};
#undef DRAVOLUMEN_LOG_TARGET_PATH

// Whether `word` names a module path above or of a known target: "dravo_lumen_rpc" and
// "dravo_lumen_rpc::jsonrpc" are known, "dravo_lumen_rpc::json" is not.
bool known_target(std::string_view word);

}  // namespace dravolumen::core::log
