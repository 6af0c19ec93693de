#pragma once

// Outbound connections to sibling services: opening a stream to a TransportEndpoint, and the
// connect-and-call routine that carries exactly one newline-terminated JSON-RPC exchange over a
// fresh connection.
//
// Blocking and thread-safe: any number of calls may run at once, they share nothing. The
// engine calls these from the threads its callers lend it, never from an event loop.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "core/clients/discovery_registry.hpp"
#include "core/clients/transport/stream_io.hpp"
#include "core/clients/transport/transport_endpoint.hpp"
#include "core/clients/transport_error.hpp"
#include "core/config/env_config.hpp"

namespace dravolumen::core {

// A connected stream socket, Unix-domain or TCP. Owns its descriptor and closes it when
// destroyed; move-only. Holds no buffer: reads and writes go straight to the socket.
class TransportStream {
 public:
  enum class Kind { Unix, Tcp };

  TransportStream(Kind kind, int fd) : kind_(kind), fd_(fd) {}
  TransportStream(TransportStream&& other) noexcept : kind_(other.kind_), fd_(other.fd_) { other.fd_ = -1; }
  TransportStream& operator=(TransportStream&& other) noexcept;
  TransportStream(const TransportStream&) = delete;
  TransportStream& operator=(const TransportStream&) = delete;
  ~TransportStream();

  Kind kind() const { return kind_; }
  int native_handle() const { return fd_; }
  // Hands the descriptor over (still non-blocking): the caller closes it from now on.
  int release() { return std::exchange(fd_, -1); }

 private:
  Kind kind_;
  int fd_;
};

// Opens a stream to `endpoint`; nothing is logged, no socket option is set.
//  - Tcp: "{host}:{port}" used directly when it is a numeric socket address ("[::1]:80"
//    included); otherwise the host is resolved and the addresses tried in the resolver's order,
//    the first that connects wins, the last failure is reported; no address at all gives
//    "could not resolve to any address".
//  - Uds: a path beginning with NUL names an abstract socket (the bytes after the NUL; 108 or
//    more fail with "abstract socket name must be shorter than SUN_LEN"); any other path is a
//    file path ("paths must not contain interior null bytes", "path must be shorter than
//    SUN_LEN" for 108 bytes or more).
//  - MeshRelay: "mesh relay ({peer_id}/{capability}) requires discovery routing", no socket.
// With a `timeout`, the whole of it (resolution and every attempt) is bounded: passing it gives
// ConnectionTimedOut. A requested `stop` ends it at once. Every other failure is
// ConnectionFailed with the error's text.
std::expected<TransportStream, TransportError> connect_endpoint(
    const TransportEndpoint& endpoint, std::optional<std::chrono::milliseconds> timeout = std::nullopt,
    const StopSignal* stop = nullptr);

// An address the system's resolver found: the IP in its standard text (IPv6 without brackets).
struct ResolvedAddress {
  std::string ip;
  std::uint16_t port = 0;
  friend bool operator==(const ResolvedAddress&, const ResolvedAddress&) = default;
};

// The IP addresses `host` resolves to with `port`, in the resolver's order (an empty list when
// it finds none). The lookup runs on the process's resolver pool (resolver_pool.hpp), so
// `deadline` holds even though the resolver has no bound (TimedOut, "timed out"; the lookup
// then finishes unobserved); the resolver's own failure is Failed with its text, and so is a
// lookup refused while the pool's bound is outstanding.
std::expected<std::vector<ResolvedAddress>, StreamIoError> resolve_stream_addresses(std::string host, std::string port,
                                                                                   const StreamDeadline& deadline);

// One exchange on a fresh connection, closed before returning, in every outcome:
//  1. connect within `connect_timeout` (ConnectionTimedOut / ConnectionFailed); TCP_NODELAY on
//     TCP;
//  2. in strict handshake mode (zelq_strict_mode_enabled(env)) on a Unix socket the family
//     handshake's client side runs first (core/clients/transport/zelq_client.hpp), within
//     `response_timeout`, with the seed read from `env`; its failure is "connection failed:
//     ZELQ handshake failed: {the handshake's error}", and no request is written. TCP peers
//     get no handshake;
//  3. write the request as compact JSON with sorted keys and one "\n", within
//     `response_timeout` (else "write failed: timed out");
//  4. read up to and including the first "\n" (at most kMaxAnswerLineBytes, else "read failed:
//     answer line exceeds 16 MiB"), or to the end of the stream, within
//     `response_timeout` from the end of the write (ResponseTimedOut); not UTF-8 gives "read
//     failed: stream did not contain valid UTF-8". Whatever follows the first line is dropped.
// The answer is returned as read; it is neither parsed nor checked. A requested `stop` ends
// every step at once ("the service is stopping" as the step's failure text), and an exchange
// begun after it fails before it connects.
std::expected<std::string, TransportError> connect_with_zelq(const TransportEndpoint& endpoint,
                                                             const boost::json::value& request,
                                                             std::chrono::milliseconds connect_timeout,
                                                             std::chrono::milliseconds response_timeout,
                                                             const EnvLookup& env = process_env,
                                                             const StopSignal* stop = nullptr);

// connect_with_zelq with the request already written as one JSON text (no line feed): sent as
// it is, followed by "\n".
std::expected<std::string, TransportError> connect_with_zelq_line(const TransportEndpoint& endpoint,
                                                                  std::string request_text,
                                                                  std::chrono::milliseconds connect_timeout,
                                                                  std::chrono::milliseconds response_timeout,
                                                                  const EnvLookup& env = process_env,
                                                                  const StopSignal* stop = nullptr);

}  // namespace dravolumen::core
