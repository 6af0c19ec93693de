#pragma once

// The one entry for connections of the Unix JSON-RPC socket when a family id is configured:
// the family handshake, then JSON-RPC as an authenticated caller. Asio: include from server
// sources only.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "rpc/jsonrpc/uds_connection.hpp"
#include "rpc/net/peer_origin.hpp"

namespace dravolumen::rpc {

// `already_read` holds the bytes taken from the stream to route it (after a signal, without
// it). The handshake is not available yet: every connection is refused with WARN "ZELQ
// required — rejecting connection", closed unanswered, and ends with the error "ZELQ:
// handshake not available".
boost::asio::awaitable<NewlineResult> serve_zelq_connection(UnixStream& stream, std::string already_read,
                                                            std::optional<PeerCredentials> peer,
                                                            const UdsConnectionShared& shared);

}  // namespace dravolumen::rpc
