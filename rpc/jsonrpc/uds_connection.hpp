#pragma once

// One connection of the Unix JSON-RPC socket, from its first byte to its close. Asio: include
// from server sources only.
//
// The peer's credentials are read from the kernel, the connection gets its own method gate
// (mode read now from DRAVOLUMEN_AUTH_MODE, a token verifier over the engine's discovery
// registry), and the first bytes decide the wire form (rpc/jsonrpc/uds_routing.hpp):
// newline JSON-RPC with origin Unix, an offer answered "PROTOCOL: jsonrpc\n" or
// "PROTOCOL: binrpc\n" (then binary RPC, served as on the binary RPC socket), or, with a
// family id, the family handshake. Bytes read to decide are handed on, never lost.
//
// Idle time before the first byte is unlimited. A begun request (the second byte of a
// possible signal, an offer line) that makes no progress for the newline loop's stall time, or
// is not whole by its message deadline, ends the connection. An ending with an error logs WARN
// "UDS connection error" (error).

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "rpc/binrpc/binrpc_connection.hpp"
#include "rpc/handshake/family_seed.hpp"
#include "rpc/jsonrpc/newline_jsonrpc.hpp"
#include "rpc/net/connection_limiter.hpp"
#include "rpc/net/call_pools.hpp"

namespace dravolumen::rpc {

class DravoLumenRpcServer;
class MethodDispatcher;

// What every connection of one Unix JSON-RPC server shares, read-only.
struct UdsConnectionShared {
  std::shared_ptr<DravoLumenRpcServer> server;
  std::shared_ptr<MethodDispatcher> dispatcher;
  CallPools pools;  // binary RPC calls and token verification; outlive the I/O loops
  NewlineOptions newline;
  RpcConnectionOptions binrpc;
  bool handshake_required = false;
  FamilySeed seed;  // null when none is configured
};

// Serves the connection until it ends; the stream is closed and the slot returned at the end.
boost::asio::awaitable<void> uds_connection_task(UnixStream stream, ConnectionSlot slot,
                                                 std::shared_ptr<const UdsConnectionShared> shared);

// The connection itself; its error is the connection's.
boost::asio::awaitable<NewlineResult> handle_uds_connection(UnixStream stream, const UdsConnectionShared& shared);

}  // namespace dravolumen::rpc
