#pragma once

// The HTTP/1.0 and 1.1 side of a JSON-RPC TCP connection: requests are parsed one after another
// and handed to the router; the connection stays open as long as each request allows
// (keep-alive, the 1.0 and 1.1 defaults). Every response carries a Date header.
//   - A connection that opens with the HTTP/2 client preface is closed with nothing written
//     ("HTTP/2 is not supported"); only the bytes that agree with it are read before deciding.
//   - A request that cannot be parsed gets "400 Bad Request" with an empty body; a body longer
//     than kHttpBodyLimit (declared or counted) gets the router's 413; either then closes.
//   - "Expect: 100-continue" gets "100 Continue" when the declared length fits.
//   - Waiting for a request is unlimited; a begun request or an answer being written that makes
//     no progress for the stall time, or a request not received whole by the message deadline
//     (counted from its first byte), closes the connection with nothing more written.
//   - A read buffer grown past 64 KiB by a request is given back once that request is read.
// Included by the transports only: it brings in the Asio socket types. The HTTP library stays
// in the source.

#include <chrono>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "rpc/http/http_router.hpp"
#include "rpc/net/answer_budget.hpp"

namespace dravolumen::rpc {

struct HttpConnectionOptions {
  std::chrono::milliseconds stall_timeout{30'000};
  std::chrono::milliseconds message_deadline{60'000};
  // The process's budget of answers in flight: a large JSON-RPC answer waits for room, and one
  // that finds none within the stall time is answered with the refusal error. None: not counted.
  AnswerBudget* answers = nullptr;
};

// Success when the peer closes between requests or a response ends persistence; otherwise the
// HTTP side's error text ("HTTP/2 is not supported", the parser's message, a socket error's
// message, a stall). `prefix` holds bytes already taken from the socket; they are read first.
// `router` and `options` are referred to until the connection ends (no defaulted temporary: the
// coroutine outlives the call). The socket's executor must serialize its handlers (a strand).
boost::asio::awaitable<std::expected<void, std::string>> serve_http_connection(boost::asio::ip::tcp::socket& socket,
                                                                             std::string prefix,
                                                                             const HttpRouter& router,
                                                                             CallerOrigin origin,
                                                                             const HttpConnectionOptions& options);

// An HTTP date (IMF-fixdate) of a Unix time: "Tue, 15 Dec 2026 14:07:35 GMT".
std::string http_date(std::int64_t unix_seconds);

}  // namespace dravolumen::rpc
