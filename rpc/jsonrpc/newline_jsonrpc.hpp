#pragma once

// Newline-delimited JSON-RPC on one stream: each line carries one message or one batch and is
// answered by exactly one line, in order. Lines end at "\n", and one "\r" before it goes with
// it; a last line that no "\n" closes keeps all its bytes. Blank lines (Unicode White_Space
// only) get no answer. A line over the limit is counted and discarded as it arrives (at most
// limit + 1 of its bytes are held) and answered "Request too large"; the next line is served.
// Once a line or an answer of more than 64 KiB is done with, the buffers it grew are given back.
// The answers of the lines read at once are written together, in order, before the next read.
//
// Included by the transports only: it brings in the Asio socket types.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/json/value.hpp>

#include "rpc/jsonrpc/request_processing.hpp"
#include "rpc/net/answer_budget.hpp"

namespace dravolumen::rpc {

struct NewlineOptions {
  std::size_t max_line_bytes = 16 * 1024 * 1024;
  // A begun line (bytes of it held) or an answer being written that makes no progress for this
  // long ends the connection. Idle time between lines is unlimited.
  std::chrono::milliseconds stall_timeout{30'000};
  // A begun line must have arrived whole this long after its first byte was read, else the
  // connection ends: a client trickling bytes in cannot hold a growing buffer for ever.
  std::chrono::milliseconds message_deadline{60'000};
  // The process's budget of answers in flight; an answer that finds no room within the stall
  // time is answered with the refusal error in its place. None: answers are not counted.
  AnswerBudget* answers = nullptr;
  // The process's budget of begun requests: a line being read takes room in it, and a
  // connection that finds none is not read until there is. None: lines are not counted.
  AnswerBudget* begun_requests = nullptr;
};

// Why a connection ended other than by its peer closing: "stream did not contain valid UTF-8",
// "no progress for {n} ms while a request was being read", "… while an answer was being
// written", "request not received whole within {n} ms of its first byte", or a socket error's
// message.
using NewlineResult = std::expected<void, std::string>;

// Serves the socket until its peer ends its input (success, after every line has been
// answered), a read or write fails, a line is not UTF-8, or a begun request stalls. `prefix`
// holds bytes already taken from the socket; they are read first. `input_ended` says that the
// caller already read the end of the stream: the prefix is then all there is, and the socket
// is not read again (a read after the end waits for a readiness edge that already came, so it
// would hold the connection and its slot forever). `options` and `scope` are referred to until
// the loop ends (no defaulted temporary: the coroutine outlives the call). The socket's
// executor must serialize its handlers (a strand, or a single-threaded context).
boost::asio::awaitable<NewlineResult> serve_newline_jsonrpc(boost::asio::local::stream_protocol::socket& socket,
                                                            std::string prefix, const JsonRpcScope& scope,
                                                            const NewlineOptions& options,
                                                            bool input_ended = false);
boost::asio::awaitable<NewlineResult> serve_newline_jsonrpc(boost::asio::ip::tcp::socket& socket,
                                                            std::string prefix, const JsonRpcScope& scope,
                                                            const NewlineOptions& options,
                                                            bool input_ended = false);

// The line written in place of a response that cannot be serialized.
inline constexpr std::string_view kSerializationFailedLine =
    "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32603,\"message\":\"serialization failed\"},\"id\":null}\n";

}  // namespace dravolumen::rpc
