#pragma once

// serve_rpc_connection over any Asio stream whose lowest layer is a socket (see
// binrpc_connection.hpp for the behaviour). Included by binrpc_connection.cpp, which
// instantiates it for the Unix and TCP sockets, and by whoever needs another stream type.

#include <array>
#include <deque>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/log.hpp"
#include "rpc/binrpc/binrpc_connection.hpp"
#include "rpc/binrpc/binrpc_dispatch.hpp"
#include "rpc/binrpc/binrpc_request_stream.hpp"
#include "rpc/net/blocking_call.hpp"
#include "rpc/net/stall_io.hpp"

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

// A wake-up between the two coroutines of a connection, which share its loop: a waiter tests
// its condition again after each wake-up, so a wake-up that finds nobody waiting is kept (one)
// for the next wait and none is lost. A channel rather than a timer: nothing is armed or
// cancelled per call, and a wait still pending when the loop goes is destroyed with it.
class ConnectionSignal {
 public:
  explicit ConnectionSignal(const asio::any_io_executor& executor) : channel_(executor, 1) {}
  asio::awaitable<void> wait() { co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable)); }
  void notify() { channel_.try_send(boost::system::error_code{}); }

 private:
  asio::experimental::channel<void(boost::system::error_code)> channel_;
};

template <class Stream>
struct ConnectionState {
  ConnectionState(Stream s, RpcConnectionServices svc, RpcConnectionOptions opts, const asio::any_io_executor& ex)
      : stream(std::move(s)),
        services(std::move(svc)),
        options(opts),
        wake_executor(ex),
        wake_reader(ex),
        read_timer(ex),
        write_timer(ex) {}

  Stream stream;
  RpcConnectionServices services;
  RpcConnectionOptions options;
  FrameReader frames;
  RequestStream requests;
  std::deque<std::pair<AcceptedRequest, std::size_t>> waiting;  // with each call's frame size
  std::size_t waiting_bytes = 0;
  ConnectionSignal wake_executor;
  ConnectionSignal wake_reader;
  asio::steady_timer read_timer;   // the message deadline of a begun frame
  asio::steady_timer write_timer;  // the stall time of a reply the socket does not take at once
  MessageDeadline frame_deadline;
  std::uint64_t frame_deadline_taken = 0;  // frames handed out when the deadline started
  bool reader_done = false;    // no further call will be queued
  bool peer_closed = false;    // the peer ended its side: there is no input left to discard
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
    if (!*admitted) continue;  // a cancellation (a running call then answers nothing) or a duplicate
    if (core::log::enabled(core::log::Level::Debug)) {
      core::log::debug("ReceiveRequest", {{"request_id", (*admitted)->id},
                                         {"otel.name", kRpcMethodNames[(*admitted)->request.index()]},
                                         {"rpc.trace_id", trace_id_text((*admitted)->context.trace_context)}});
    }
    state.waiting.emplace_back(std::move(**admitted), size);
    state.waiting_bytes += size;
    state.wake_executor.notify();
  }
  return true;
}

// The end of the stream: a frame left half-read is a bad frame. Either way nothing more will
// come to discard.
template <class Stream>
void end_of_input(ConnectionState<Stream>& state) {
  if (auto finished = state.frames.finish(); !finished) state.requests.fail(finished.error().message);
  state.peer_closed = true;
}

// The clock of the frame being read counts only while this side reads: a pause for waiting
// calls restarts it, and a frame handed out since it started means the bytes held begin
// another frame.
template <class Stream>
std::optional<MessageDeadline::Clock::time_point> frame_read_deadline(ConnectionState<Stream>& state, bool paused) {
  if (paused || state.frames.held() == 0 || state.frames.taken() != state.frame_deadline_taken) {
    state.frame_deadline.finished();
  }
  if (state.frames.held() == 0) return std::nullopt;
  if (!state.frame_deadline.running()) state.frame_deadline_taken = state.frames.taken();
  return state.frame_deadline.begun(state.options.message_deadline);
}

template <class Stream>
asio::awaitable<void> read_calls_to_end(ConnectionState<Stream>& state, core::Bytes already_read, bool input_ended) {
  std::vector<std::uint8_t> buffer(64 * 1024);
  bool going = true;
  if (!already_read.empty()) {
    state.frames.feed(already_read);
    going = take_frames(state);
  }
  while (going) {
    bool paused = false;
    while (going && state.waiting_full() && !state.write_failed) {
      paused = true;
      co_await state.wake_reader.wait();
      if (!take_frames(state)) going = false;
    }
    if (!going || state.write_failed) break;
    if (input_ended) {
      // The end was read before this connection began: what was read is all there is (a read
      // now would wait for a readiness edge that already came, and hold the slot for ever).
      end_of_input(state);
      break;
    }
    std::tuple<boost::system::error_code, std::size_t> outcome;
    if (const auto deadline = frame_read_deadline(state, paused)) {
      outcome = co_await read_some_until(state.stream, state.read_timer, asio::buffer(buffer), *deadline);
    } else {
      outcome = co_await state.stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    }
    const auto [error, read] = outcome;
    if (state.write_failed) break;
    if (error) {
      if (error == asio::error::eof) {
        end_of_input(state);
      } else if (error == asio::error::timed_out) {
        state.requests.fail(unfinished_request_text(state.options.message_deadline));
      } else {
        state.requests.fail("could not read from the transport");
      }
      break;
    }
    state.frames.feed(core::ByteView(buffer.data(), read));
    going = take_frames(state);
  }
}

// Reading ends however it ends, a fault included: the executor is told, so the connection
// answers what it admitted and closes instead of waiting for a reader that is gone.
template <class Stream>
asio::awaitable<void> read_calls(std::shared_ptr<ConnectionState<Stream>> state, core::Bytes already_read,
                                 bool input_ended) {
  try {
    co_await read_calls_to_end(*state, std::move(already_read), input_ended);
  } catch (const std::exception& error) {
    state->requests.fail(error.what());
  } catch (...) {
    state->requests.fail("unknown fault of the reader");
  }
  state->reader_done = true;
  state->wake_executor.notify();
}

// Writes a whole reply: first offered to a Unix or TCP socket without waiting, so that only a
// full send buffer arms the stall timer (a peer that stops reading then holds the connection
// for at most the stall time per step). The failure's text, or nothing.
template <class Stream>
asio::awaitable<std::optional<std::string>> write_reply(ConnectionState<Stream>& state, const core::Bytes& frame) {
  asio::const_buffer rest = asio::buffer(frame);
  if constexpr (std::is_same_v<Stream, UnixStream> || std::is_same_v<Stream, TcpStream>) {
    boost::system::error_code ec;
    const std::size_t sent = state.stream.write_some(rest, ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      co_return std::string{"could not write to the transport"};
    }
    rest += sent;
    if (rest.size() == 0) co_return std::nullopt;
  }
  auto written = co_await write_rest_within(state.stream, state.write_timer, rest, state.options.write_stall);
  if (written) co_return std::nullopt;
  const bool stalled = written.error() == stalled_write_text(state.options.write_stall);
  co_return stalled ? written.error() : std::string{"could not write to the transport"};
}

// One call at a time, in arrival order. A call the service places on the loop runs here, at
// once; any other runs on the pool of its place while this coroutine waits, and its result
// comes back to the loop. The job encodes the reply where it ran (a big answer is encoded off
// the loop too). Only the loop writes the socket, and only a reply whose call is still in
// flight when it is back (complete): a call cancelled or past its deadline meanwhile has run
// but answers nothing. A reply is always written whole, so the stream stays framed, and the
// next call starts after that. A connection holds its loop for at most the calls waiting
// (100) before its reader takes a turn.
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
    const std::uint64_t id = call.id;
    log_call(core::log::Level::Debug, "BeginRequest", id, index);
    // The job is named first: GCC 12 destroys temporaries of a co_await expression twice.
    auto job = [rpc = state.services.rpc, context = call.context, request = std::move(call.request), id]() mutable {
      return encode_reply_frame(id, serve_rpc_request(*rpc, context, std::move(request)));
    };
    core::Bytes frame;
    const CallPlace place = state.services.rpc->placement(index);
    if (place == CallPlace::Loop) {
      frame = job();  // never waits: the hand-off to a pool and back would cost more than the call
    } else {
      auto running = run_blocking(state.services.pools.at(place), std::move(job));
      frame = co_await std::move(running);
    }
    log_call(core::log::Level::Debug, "CompleteRequest", id, index);
    const auto now = RpcClock::now();
    in_flight.expire(now);  // a deadline that passed meanwhile is found and logged now
    if (!in_flight.complete(id, now)) continue;
    log_call(core::log::Level::Debug, "BufferResponse", id, index);
    log_call(core::log::Level::Debug, "SendResponse", id, index);
    if (auto failure = co_await write_reply(state, frame)) {
      state.requests.fail(*failure);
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
                                                     core::Bytes already_read, RpcConnectionOptions options,
                                                     bool input_ended = false) {
  namespace asio = boost::asio;
  using State = connection_detail::ConnectionState<Stream>;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<State>(std::move(stream), std::move(services), options, executor);
  if constexpr (std::is_same_v<Stream, UnixStream> || std::is_same_v<Stream, TcpStream>) {
    boost::system::error_code ignored_mode;
    state->stream.non_blocking(true, ignored_mode);  // replies are first offered without waiting
  }
  asio::co_spawn(executor, connection_detail::read_calls(state, std::move(already_read), input_ended), asio::detached);
  try {
    co_await connection_detail::run_calls(*state);
  } catch (const std::exception& error) {
    state->requests.fail(error.what());
    state->write_failed = true;  // nothing more can be answered in order
  }
  boost::system::error_code ignored;
  if (state->write_failed) {
    state->stream.lowest_layer().close(ignored);  // ends a read in progress
    state->wake_reader.notify();
  }
  while (!state->reader_done) co_await state->wake_executor.wait();
  try {
    co_await connection_detail::linger_and_close(state);
  } catch (const std::exception&) {
    state->stream.lowest_layer().close(ignored);  // the slot goes with the caller's frame
  }
}

}  // namespace dravolumen::rpc
