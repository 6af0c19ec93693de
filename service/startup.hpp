#pragma once

// `dravolumen server`: installs the logger, checks the handshake mode, starts the engine (in
// memory), binds every listener, publishes the capability manifest, reports ready, serves
// until SIGTERM or SIGINT (or until a TCP server ends by itself) and stops everything it
// started.
//
// "Ready" comes only after every listener is bound: a bind that fails ends the run with
// RpcServer (exit 3) after removing what was already bound. Every exit after the first bind
// asks each server still running to stop accepting, waits for their tasks (a bounded time in
// all), drains the open connections (they stop reading, answer what they have read and end;
// after 10 s the rest are cut, WARN "connections cut at shutdown"), and removes the manifest
// if it is still ours, so an orderly exit leaves nothing behind. "dravoLumen service shutdown
// cleanly" comes only when nothing was cut.

#include <chrono>
#include <expected>
#include <string_view>

#include "service/cli.hpp"
#include "service/runtime.hpp"
#include "service/service_error.hpp"
#include "service/shutdown_signal.hpp"

namespace dravolumen::service {

// Seams for tests; the command line uses the defaults.
struct ServiceHooks {
  SignalRegistrationHook signals;
  // How long the server tasks together get to end after being asked to stop.
  std::chrono::milliseconds stop_bound{5000};
  // How long the open connections get, once reading has stopped, to answer what they read.
  std::chrono::milliseconds drain_bound{10'000};
};

// The DEBUG lines of a TCP server found stopped when the run asks it to stop. A listener ends
// only when its acceptor is closed, and only the stop closes it (a failed accept never ends
// it), so no client can bring these lines about; the server group's test shows them.
inline constexpr std::string_view kBinRpcTcpClosedText = "binrpc shutdown channel already closed";
inline constexpr std::string_view kJsonRpcTcpClosedText = "JSON-RPC shutdown channel already closed";

std::expected<void, ServiceError> run_service(Runtime& runtime, const cli_command::Server& options,
                                              const ServiceHooks& hooks = {});

}  // namespace dravolumen::service
