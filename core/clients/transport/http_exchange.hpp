#pragma once

// One HTTP/1.1 POST exchange on a connected stream: the request head and body out, the whole
// response in, split at its header boundary. Shared by the HTTP adapter of Unix-socket
// providers and the registry's query of the discovery service; each words the failures in its
// own messages and decides what a status means.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/clients/transport/stream_io.hpp"
#include "core/clients/transport/transport_endpoint.hpp"

namespace dravolumen::core {

// The Host header value for a peer at `endpoint`: Tcp "{host}:{port}", Uds the socket path
// unchanged, MeshRelay "mesh-relay".
std::string http_host_value(const TransportEndpoint& endpoint);

// "POST {target} HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\n
//  Content-Length: {body_size}\r\nConnection: close\r\n\r\n"
std::string http_post_head(std::string_view target, std::string_view host, std::size_t body_size);

// How the end of the response is found.
enum class HttpFraming {
  // Everything until the peer closes; header fields are not looked at.
  ToEnd,
  // After the header boundary, a Content-Length (name in any case) ends the read once that
  // many body bytes are in (bytes beyond are dropped); "Transfer-Encoding: chunked" is decoded
  // as the chunks arrive and ends at the last chunk; with neither, the body runs to the end of
  // the stream. A peer that keeps the connection open after a framed answer is answered at once.
  Message,
};

struct HttpExchangeLimits {
  // Both writes end by then; none: unbounded.
  std::optional<StreamClock::time_point> write_deadline;
  // The whole read, counted from the moment reading starts; none: unbounded.
  std::optional<std::chrono::milliseconds> read_timeout;
  // The most bytes the response may hold, head included; more fail with TooLong.
  std::size_t max_response_bytes = 16u << 20;
  HttpFraming framing = HttpFraming::Message;
  // Ends both writes and the read at once (Stopped, "the service is stopping"); none: only the
  // time limits.
  const StopSignal* stop = nullptr;
};

struct HttpExchangeError {
  enum class Stage {
    HeadWrite,        // writing the head failed or timed out (`io`)
    BodyWrite,        // writing the body failed or timed out (`io`)
    Read,             // reading failed, timed out, or passed the cap (`io`, kind TooLong)
    MalformedChunked  // a chunked body that does not decode, or ends before its last chunk
  };
  Stage stage = Stage::Read;
  StreamIoError io;
};

struct HttpResponse {
  // Whether the response holds CR LF CR LF. Without it `head` is empty and `body` holds
  // everything read.
  bool has_boundary = false;
  std::string head;  // the status line and header fields, before the boundary
  std::string body;  // after the boundary; decoded when it was chunked
};

// Writes the head (for `host` and the body's length) and then the body, as two writes; reads
// the response as `limits.framing` says. The stream stays open; the caller closes it.
std::expected<HttpResponse, HttpExchangeError> http_post_exchange(int fd, std::string_view target,
                                                                  std::string_view host, std::string_view body,
                                                                  const HttpExchangeLimits& limits);

// The status of a response head: its first line (up to the first LF, a CR before it removed)
// split at runs of white space, the second piece read as an unsigned 16-bit decimal number
// with an optional leading "+". 0 when there is no such piece or it does not read.
std::uint16_t http_status_of(std::string_view head);

}  // namespace dravolumen::core
