#pragma once

// The one entry for connections of the Unix JSON-RPC socket when a family id is configured:
// the family handshake, then JSON-RPC as a caller of origin ZelqAuthenticated, plain or
// sealed. Nothing is served to a client that has not proven the seed. Asio: include from
// server sources only.
//
// Without a seed every connection is refused: WARN "ZELQ required but no FAMILY_SEED —
// rejecting connection", closed unanswered, error "ZELQ: no family seed". With one, the first
// byte (after a signal, one more is read; the end of the stream there is a quiet end):
//   "{"    the first line (at most 64 KiB) is read; a JSON object whose "protocol" is "zelq"
//          starts the JSON-line handshake (DEBUG "detected ZELQ JSON-line handshake
//          (protocol:zelq)"); any other line is refused as below, with the -32001 line
//   "["    refused: its first line is read and answered with the -32001 line
//   "P"    refused unanswered
//   other  the framed handshake, the bytes read being the start of its first frame
// A refusal logs WARN "ZELQ required — rejecting connection", shuts the sending side and ends
// with "ZELQ: handshake required"; the -32001 line is
//   {"error":{"code":-32001,"message":"ZELQ handshake required"},"id":null,"jsonrpc":"2.0"}
//
// The handshake must complete within the server's handshake time (10 s) of the accept, else it
// fails as Io "handshake not completed within {n} s", answered as below (a connection silent
// all that time as a failed framed handshake). A failed JSON-line handshake:
// WARN "ZELQ JSON-line handshake failed" (error), the failure object with the error's text as
// its reason, one line (DEBUG "failed to send ZELQ JSON-line error" when that fails), the
// sending side shut, error "ZELQ JSON-line handshake failed: {}". A failed framed one: WARN
// "ZELQ handshake failed, dropping connection", the failure frame ("family_verification"),
// DEBUG "failed to send ZELQ handshake error to client", the sending side shut, error "ZELQ
// handshake failed: {}". Success: DEBUG "ZELQ JSON-line handshake complete" or "ZELQ handshake
// complete" (cipher), then serve_after_zelq.

#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "rpc/handshake/zelq_framing.hpp"
#include "rpc/handshake/zelq_server.hpp"
#include "rpc/jsonrpc/request_processing.hpp"
#include "rpc/jsonrpc/uds_connection.hpp"
#include "rpc/net/peer_origin.hpp"

namespace dravolumen::rpc {

inline constexpr std::string_view kZelqRequiredLine =
    "{\"error\":{\"code\":-32001,\"message\":\"ZELQ handshake required\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n";

// "handshake not completed within {n} s" ("… {n} ms" for a limit of no whole seconds).
std::string zelq_handshake_limit_text(std::chrono::milliseconds limit);

// `already_read` holds the bytes the router took (after a signal, without it); `at_end`
// whether it read the end of the stream; `accepted` when the connection was accepted (the
// handshake's time runs from there; none: from now).
boost::asio::awaitable<NewlineResult> serve_zelq_connection(
    UnixStream& stream, std::string already_read, bool at_end, std::optional<PeerCredentials> peer,
    const UdsConnectionShared& shared, std::optional<std::chrono::steady_clock::time_point> accepted = std::nullopt);

// After either handshake, with `stream` right behind the client's last handshake message. The
// first line decides: a JSON object whose "method" is exactly "zelq.negotiate" runs the
// negotiation (accepted: DEBUG "ZELQ Phase 3 active, serving encrypted JSON-RPC" and sealed
// frames from then on, anything else ending the connection; declined: DEBUG "ZELQ Phase 3
// declined (null cipher), serving plaintext JSON-RPC"; failed: WARN "ZELQ Phase 3 negotiate
// failed" (error)); other JSON (DEBUG "no Phase 3 negotiate, serving plaintext JSON-RPC") and
// text that is not JSON are served as the first plain request. The end of the stream before the
// first line ends quietly. Every request is processed as origin ZelqAuthenticated.
boost::asio::awaitable<NewlineResult> serve_after_zelq(ZelqStream& stream, std::optional<PeerCredentials> peer,
                                                       const UdsConnectionShared& shared,
                                                       const HandshakeOutcome& outcome);

// The plaintext answer of one sealed request, `plain` (valid UTF-8), as the sealed loop seals
// it, written to `text` (cleared first). The usual append is answered without a tree, as on
// the line transports (answer_append_line), and gives an empty response: its answer is small,
// never counted. Anything else is parsed in `arena` (released before this returns) and
// processed under `scope`; `memory` is the connection's (what its last append named). Text that is no JSON is answered -32700, with WARN "Phase 3
// encrypted JSON-RPC parse error". The response is handed back for the id a refusal of the
// answer budget names. Fails with "serialize: {}" when the response cannot be written.
boost::asio::awaitable<std::expected<JsonRpcResponse, std::string>> zelq_sealed_answer(std::string_view plain,
                                                                                       const JsonRpcScope& scope,
                                                                                       std::span<unsigned char> arena,
                                                                                       AppendLineMemory& memory,
                                                                                       std::string& text);

}  // namespace dravolumen::rpc
