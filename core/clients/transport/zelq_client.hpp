#pragma once

// The client side of the family handshake, JSON-line form, run on a freshly connected Unix
// stream before the first JSON-RPC line goes to a provider in strict mode. The client proves
// the family seed with HMAC-SHA256 keyed with the seed text over the server's challenge; it
// derives no keys and encrypts nothing: after HandshakeComplete the same stream carries plain
// newline JSON-RPC.
//
// Blocking, on the caller's thread, like every outbound exchange. Concurrent handshakes on
// different streams share nothing; the seed is read from the environment on every run.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "core/clients/transport/stream_io.hpp"
#include "core/config/env_config.hpp"

namespace dravolumen::core {

// What the server told, as received (the callers of this system discard it).
struct ZelqClientSession {
  std::string session_id;
  std::string cipher;
  std::string server_ephemeral_pub;  // not decoded
};

struct ZelqClientError {
  enum class Kind : std::uint8_t { FamilySeedMissing, Io, ServerRejected, MalformedResponse, HmacFailed };
  Kind kind = Kind::Io;
  std::string detail;  // the I/O text, the server's reason or the description

  // "FAMILY_SEED not available — cannot perform ZELQ handshake", "I/O error during ZELQ
  // handshake: {}", "Server rejected handshake: {}", "Malformed server response: {}",
  // "HMAC computation failed".
  std::string message() const;
};

// The longest reply line the client reads, its "\n" included: a handshake reply is under 300
// bytes, and a peer that never ends its line must not grow the caller's memory.
inline constexpr std::size_t kMaxZelqReplyLineBytes = 65536;

// Runs the handshake on `fd` (connected, non-blocking), reading through `lines` so that bytes
// the server sends after HandshakeComplete stay there for the caller's own reading. Every wait
// is bounded by `deadline` (passing it is Io "timed out"). In order:
//   1. the seed (read_family_seed_env); none: FamilySeedMissing, nothing written;
//   2. ClientHello {"protocol":"zelq","version":1,"client_ephemeral_pub":"<Base64 of 32 random
//      bytes>"} and "\n" (DEBUG "ZELQ client: sent ClientHello");
//   3. the ServerHello line, trimmed: empty is MalformedResponse "empty response from server";
//      a line holding both `"error"` and `"reason"` is the server's failure object (WARN "ZELQ
//      client: server rejected handshake" with error and reason, then ServerRejected with the
//      reason; unreadable: "parse error response: {}"); otherwise "parse ServerHello: {}",
//      "unsupported ZELQ version: expected 1, got {}", DEBUG "ZELQ client: received
//      ServerHello" (session_id), "decode challenge: {}" (any length of challenge is taken);
//   4. ChallengeResponse {"response":"<Base64 HMAC-SHA256(trimmed seed, challenge)>",
//      "preferred_cipher":"chacha20_poly1305"} and "\n" (DEBUG "ZELQ client: sent
//      ChallengeResponse");
//   5. the HandshakeComplete line: the failure object as in 3, else "parse HandshakeComplete:
//      {}"; DEBUG "ZELQ client: handshake COMPLETE" (session_id, cipher).
// A reply that is not UTF-8, or longer than kMaxZelqReplyLineBytes, is Io. Nothing is closed;
// the seed, the challenge and the MAC are wiped before returning.
std::expected<ZelqClientSession, ZelqClientError> zelq_client_handshake(int fd, StreamLineReader& lines,
                                                                        const StreamDeadline& deadline,
                                                                        const EnvLookup& env = process_env);

}  // namespace dravolumen::core
