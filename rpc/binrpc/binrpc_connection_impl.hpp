#pragma once

// serve_rpc_connection over any Asio stream whose lowest layer is a socket (see
// binrpc_connection.hpp for the behaviour). Included by binrpc_connection.cpp, which
// instantiates it for the Unix and TCP sockets, and by whoever needs another stream type.

#include <array>
#include <deque>
#include <limits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/base/log.hpp"
#include "rpc/binrpc/binrpc_connection.hpp"
#include "rpc/binrpc/binrpc_dispatch.hpp"
#include "rpc/binrpc/binrpc_request_stream.hpp"
#include "rpc/net/blocking_call.hpp"

namespace dravolumen::rpc {

namespace connection_detail {

namespace asio = boost::asio;

// A lifecycle line of one call; fields are only rendered when the level is on.
inline void log_call(core::log::Level level, std::string_view text, std::uint64_t id, std::size_t index) {
  if (!core::log::enabled(level)) return;
  core::log::write(level, text, {{"request_id", id}, {"otel.name", kRpcMethodNames[index]}});
}

inline std::string trace_id_text(const TraceContext& trace) {
  std::string text;
  text.reserve(32);
  for (auto it = trace.trace_id.rbegin(); it != trace.trace_id.rend(); ++it) text += fmt::format("{:02x}", *it);
  return text;
}

// A wake-up between the two coroutines of a connection. Both run on one strand, and a waiter
// tests its condition before it waits, so no notification is lost.
class ConnectionSignal {
 public:
  explicit ConnectionSignal(const asio::any_io_executor& executor) : timer_(executor) {}
  asio::awaitable<void> wait() {
    timer_.expires_at(asio::steady_timer::time_point::max());
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

template <class Stream>
struct ConnectionState {
  ConnectionState(Stream s, RpcConnectionServices svc, RpcConnectionOptions opts, const asio::any_io_executor& ex)
      : stream(std::move(s)), services(std::move(svc)), options(opts), wake_executor(ex), wake_reader(ex) {}

  Stream stream;
  RpcConnectionServices services;
  RpcConnectionOptions options;
  FrameReader frames;
  RequestStream requests;
  std::deque<std::pair<AcceptedRequest, std::size_t>> waiting;  // with each call's frame size
  std::size_t waiting_bytes = 0;
  ConnectionSignal wake_executor;
  ConnectionSignal wake_reader;
  bool reader_done = false;    // no further call will be queued
  bool peer_closed = false;    // the peer ended its side cleanly
  bool write_failed = false;   // the connection is being torn down

  bool waiting_full() const {
    return waiting.size() >= options.max_waiting_calls || waiting_bytes >= options.max_waiting_bytes;
  }
};

// Takes whole frames out of the reader while there is room for another call. False once the
// stream has ended on a bad frame.
template <class Stream>
bool take_frames(ConnectionState<Stream>& state) {
  while (!state.waiting_full()) {
    auto next = state.frames.next();
    if (!next) {
      state.requests.fail(next.error().message);
      return false;
    }
    if (!*next) return true;
    const std::size_t size = (*next)->size();
    auto admitted = state.requests.on_frame(**next, RpcClock::now());
    if (!admitted) return false;
    if (!*admitted) continue;  // a cancellation or a duplicate
    if (core::log::enabled(core::log::Level::Info)) {
      core::log::info("ReceiveRequest", {{"request_id", (*admitted)->id},
                                         {"otel.name", kRpcMethodNames[(*admitted)->request.index()]},
                                         {"rpc.trace_id", trace_id_text((*admitted)->context.trace_context)}});
    }
    state.waiting.emplace_back(std::move(**admitted), size);
    state.waiting_bytes += size;
    state.wake_executor.notify();
  }
  return true;
}

template <class Stream>
asio::awaitable<void> read_calls(std::shared_ptr<ConnectionState<Stream>> state, core::Bytes already_read) {
  std::vector<std::uint8_t> buffer(64 * 1024);
  bool going = true;
  if (!already_read.empty()) {
    state->frames.feed(already_read);
    going = take_frames(*state);
  }
  while (going) {
    while (going && state->waiting_full() && !state->write_failed) {
      co_await state->wake_reader.wait();
      if (!take_frames(*state)) going = false;
    }
    if (!going || state->write_failed) break;
    auto [error, read] = co_await state->stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (state->write_failed) break;
    if (error) {
      if (error == asio::error::eof) {
        if (auto finished = state->frames.finish(); !finished) {
          state->requests.fail(finished.error().message);
        } else {
          state->peer_closed = true;
        }
      } else {
        state->requests.fail("could not read from the transport");
      }
      break;
    }
    state->frames.feed(core::ByteView(buffer.data(), read));
    going = take_frames(*state);
  }
  state->reader_done = true;
  state->wake_executor.notify();
}

template <class Stream>
asio::awaitable<void> run_calls(ConnectionState<Stream>& state) {
  InFlightRequests& in_flight = state.requests.in_flight();
  while (true) {
    while (state.waiting.empty() && !state.reader_done) co_await state.wake_executor.wait();
    if (state.waiting.empty()) co_return;
    auto [call, size] = std::move(state.waiting.front());
    state.waiting.pop_front();
    state.waiting_bytes -= size;
    state.wake_reader.notify();
    if (!in_flight.in_flight(call.id, RpcClock::now())) continue;  // cancelled or expired: never runs

    const std::size_t index = call.request.index();
    log_call(core::log::Level::Info, "BeginRequest", call.id, index);
    // The job is named first: GCC 12 destroys temporaries of a co_await expression twice.
    auto job = [rpc = state.services.rpc, context = call.context, request = std::move(call.request)]() mutable {
      return serve_rpc_request(*rpc, context, std::move(request));
    };
    auto running = run_blocking(*state.services.pool, std::move(job));
    DravoLumenRpcResponse response = co_await std::move(running);
    log_call(core::log::Level::Info, "CompleteRequest", call.id, index);
    if (!in_flight.complete(call.id, RpcClock::now())) continue;  // cancelled or expired meanwhile

    const core::Bytes frame = encode_reply_frame(call.id, response);
    log_call(core::log::Level::Info, "BufferResponse", call.id, index);
    log_call(core::log::Level::Info, "SendResponse", call.id, index);
    auto [error, written] = co_await asio::async_write(state.stream, asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
    if (error) {
      state.requests.fail("could not write to the transport");
      state.write_failed = true;
      co_return;
    }
  }
}

// After the last reply: shut the sending side, then take and drop what the peer still sends,
// for up to the linger time, so the close does not turn into a reset that destroys replies
// the peer has not read yet.
template <class Stream>
asio::awaitable<void> linger_and_close(std::shared_ptr<ConnectionState<Stream>> state) {
  auto& socket = state->stream.lowest_layer();
  boost::system::error_code ignored;
  if (!state->write_failed) {
    socket.shutdown(asio::socket_base::shutdown_send, ignored);
    if (!state->peer_closed) {
      asio::steady_timer limit(co_await asio::this_coro::executor);
      limit.expires_after(state->options.linger);
      limit.async_wait([state](boost::system::error_code error) {
        boost::system::error_code ignored_cancel;
        if (!error) state->stream.lowest_layer().cancel(ignored_cancel);
      });
      std::array<std::uint8_t, 4096> sink;
      while (true) {
        auto [error, read] = co_await state->stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (error) break;
      }
      limit.cancel();
    }
  }
  socket.close(ignored);
}

}  // namespace connection_detail

template <class Stream>
boost::asio::awaitable<void> serve_rpc_connection_on(Stream stream, RpcConnectionServices services,
                                                     core::Bytes already_read, RpcConnectionOptions options) {
  namespace asio = boost::asio;
  using State = connection_detail::ConnectionState<Stream>;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<State>(std::move(stream), std::move(services), options, executor);
  asio::co_spawn(executor, connection_detail::read_calls(state, std::move(already_read)), asio::detached);
  co_await connection_detail::run_calls(*state);
  if (state->write_failed) {
    boost::system::error_code ignored;
    state->stream.lowest_layer().close(ignored);  // ends a read in progress
    state->wake_reader.notify();
  }
  while (!state->reader_done) co_await state->wake_executor.wait();
  co_await connection_detail::linger_and_close(state);
}

}  // namespace dravolumen::rpc
