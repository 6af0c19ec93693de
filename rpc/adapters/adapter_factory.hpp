#pragma once

// The factory the engine's provider clients make their adapters with, built above the engine
// because the binary RPC channel lives here and the engine knows no transport:
//  - Unix socket, strict handshake mode off (zelq_strict_mode_enabled, read anew for every
//    adapter): UnixSocketAdapter on "/rpc";
//  - Unix socket, strict mode on: ZelqUnixAdapter, the family handshake before every request,
//    so nothing reaches a handshake-only provider in plain text;
//  - Tcp: BinaryRpcAdapter. "{host}:{port}" loses one "binrpc://" or "tcp://" prefix and is
//    read as a numeric socket address, else resolved (within `resolve_timeout`) and its first
//    address kept for the adapter's life. Failures: "Invalid binrpc endpoint: {}. Expected
//    format: host:port or binrpc://host:port. Error: {}" (the resolver's text, "timed out"
//    past the limit) and "Could not resolve binrpc endpoint: {}", both with the address text
//    prefix included; INFO "Created binrpc adapter" (endpoint) on success;
//  - MeshRelay: refused, as core::create_adapter refuses it.
// No adapter connects when it is made. The notifications of every adapter it makes are
// delivered on one worker the factory owns.

#include <chrono>

#include "core/clients/adapters/notification_worker.hpp"
#include "core/clients/adapters/protocol_adapter.hpp"
#include "core/config/env_config.hpp"
#include "rpc/adapters/binary_rpc_adapter.hpp"

namespace dravolumen::rpc {

struct AdapterFactoryOptions {
  core::EnvLookup env = core::process_env;
  std::chrono::milliseconds resolve_timeout{5000};
  std::chrono::milliseconds unix_timeout{30000};
  BinaryRpcAdapter::Limits binrpc;
  core::NotificationWorker::Limits notifications;
  // The loop the binary RPC adapters' connections run on (none: each its own), and the stop
  // that ends their connects and the name lookups at once.
  std::shared_ptr<OutboundLoop> outbound_loop;
  const core::StopSignal* stop = nullptr;
};

core::AdapterFactory make_adapter_factory(AdapterFactoryOptions options = {});

}  // namespace dravolumen::rpc
