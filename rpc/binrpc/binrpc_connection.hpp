#pragma once

// One binary RPC connection, served from its first byte to its close. Asio: include from
// server sources only (the servers, the JSON-RPC socket's negotiated connections).
//
// Per connection one coroutine runs on the connection's I/O loop; it alone reads and writes:
//   frames in   each call is admitted to the in-flight table (a duplicate id is dropped) and
//               queued; a cancellation applies at once, also to a queued or running call.
//               Reading pauses while 100 calls, or 8 MiB of their frames, wait.
//   calls       one at a time, in arrival order, where the service places it: on the loop,
//               at once, or on a pool while the connection reads on (so cancellations and
//               further calls still arrive) until its result is back on the loop. A call no
//               longer in flight when its turn comes (cancelled, or past its deadline, also on
//               arrival) is not run; a call's reply is written only if the call is still in
//               flight when it returns. A reply too big for a frame becomes a Serialization
//               error.
// A bad frame, a read error, a fault of the reader, a begun frame that makes no progress for
// the stall time or is not received whole by the message deadline (counted from its first byte
// read; waiting between frames is unlimited) or the end of the stream ends reading; every call admitted before it is still run and answered, then
// the sending side is shut and input is discarded for up to 1 s (so a reset does not destroy
// the replies) before the connection closes. A write error, a reply that makes no progress
// for the write stall time, or a fault while running a call ends the connection at once (a
// reply waiting on a full send buffer is written before anything more is read), on the loop
// and for a pooled call's reply alike. Lifecycle
// lines: "ReceiveRequest", "BeginRequest", "CompleteRequest", "BufferResponse",
// "SendResponse" (debug), "DuplicateRequest" (trace),
// "DeadlineExceeded" (error), "Requests stream errored out: {}" (warn).

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "core/base/bytes.hpp"
#include "rpc/binrpc/binrpc_dispatch.hpp"
#include "rpc/binrpc/binrpc_frame.hpp"
#include "rpc/net/answer_budget.hpp"
#include "rpc/net/call_pools.hpp"
#include "rpc/service/dravolumen_rpc.hpp"

namespace dravolumen::rpc {

struct RpcConnectionOptions {
  std::size_t max_waiting_calls = 100;
  std::size_t max_waiting_bytes = kMaxFramePayload;
  std::chrono::milliseconds linger{1000};  // input discarded after the last reply, at most
  std::chrono::milliseconds message_deadline{60'000};  // a begun frame, from its first byte read
  std::chrono::milliseconds stall{30'000};             // no progress reading a begun frame or writing a reply
  // The process's budget of begun requests: a frame being read takes room in it as it grows, and
  // a connection that finds none is not read until there is. None: frames are not counted.
  AnswerBudget* begun_requests = nullptr;
};

// What every connection of a server shares: the service (each running call holds a share of
// it), the pools its calls that leave the loop run on, which outlive the I/O loops, and the
// access rule its calls are served under.
struct RpcConnectionServices {
  std::shared_ptr<DravoLumenRpc> rpc;
  CallPools pools;
  BinaryRpcAccess access;
};

using UnixStream = boost::asio::local::stream_protocol::socket;
using TcpStream = boost::asio::ip::tcp::socket;

// Serves the connection until it ends, then closes it. `already_read` holds bytes taken from
// the stream before (a negotiating server's look-ahead); they come first. `input_ended` says
// the caller already read the end of the stream: `already_read` is then all there is, its
// whole frames are answered as before a half-close, and the stream is not read again. The
// stream's executor must serialize its handlers (its own I/O loop, or a strand): the
// connection's coroutine and the hand-back of its pooled calls run on it. Other stream types: binrpc_connection_impl.hpp.
boost::asio::awaitable<void> serve_rpc_connection(UnixStream stream, RpcConnectionServices services,
                                                  core::Bytes already_read = {}, RpcConnectionOptions options = {},
                                                  bool input_ended = false);
boost::asio::awaitable<void> serve_rpc_connection(TcpStream stream, RpcConnectionServices services,
                                                  core::Bytes already_read = {}, RpcConnectionOptions options = {},
                                                  bool input_ended = false);

}  // namespace dravolumen::rpc
