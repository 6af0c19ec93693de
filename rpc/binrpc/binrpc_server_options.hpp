#pragma once

// What the binary RPC servers (Unix socket and TCP) are built from, besides their address.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "rpc/binrpc/binrpc_frame.hpp"
#include "rpc/jsonrpc/method_gate.hpp"
#include "rpc/net/connection_limiter.hpp"
#include "rpc/net/peer_origin.hpp"
#include "rpc/net/call_pools.hpp"
#include "rpc/service/dravolumen_rpc.hpp"

namespace dravolumen::rpc {

// Makes the service a server answers with, called once when the server listens (the facade
// over the shared engine, whose uptime counts from then; a fake in tests).
using RpcServiceFactory = std::function<std::shared_ptr<DravoLumenRpc>()>;

// Decides, before anything is read, whether an accepted connection is served; a refusal
// closes it unanswered. Called on an I/O thread: it must not block.
using AdmissionCheck = std::function<bool(const PeerInfo&)>;

struct BinaryRpcServerOptions {
  RpcServiceFactory make_service;
  CallPools pools;             // run the calls that leave the loop; must outlive the I/O loops
  AdmissionCheck admit;        // empty: everything is admitted
  std::size_t max_connections = kMaxConnectionsPerListener;
  // Per-connection limits; the defaults are the protocol's.
  std::size_t max_waiting_calls = 100;
  std::size_t max_waiting_bytes = kMaxFramePayload;
  std::chrono::milliseconds message_deadline{60'000};
  std::chrono::milliseconds stall{30'000};
  // The method gate's mode every connection's calls are served under.
  AuthMode auth_mode = AuthMode::Permissive;
};

}  // namespace dravolumen::rpc
