#pragma once

// serve_rpc_connection over any Asio stream whose lowest layer is a socket (see
// binrpc_connection.hpp for the behaviour). Included by binrpc_connection.cpp, which
// instantiates it for the Unix and TCP sockets, and by whoever needs another stream type.

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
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

// Who decided the fate of the call on the pool: its job, by taking its reply for the writer
// (Replying), or the strand, by a cancellation, or the job, by its deadline (Abandoned). The
// first to move it from Running wins.
enum class RunningCall : std::uint8_t { Running, Replying, Abandoned };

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
  asio::steady_timer write_timer;  // the stall time of a reply's rest
  MessageDeadline frame_deadline;
  std::uint64_t frame_deadline_taken = 0;  // frames handed out when the deadline started
  // The call on the worker pool, until its outcome is settled in the in-flight table.
  std::optional<std::uint64_t> running;
  std::shared_ptr<std::atomic<RunningCall>> running_state = std::make_shared<std::atomic<RunningCall>>();
  bool reader_done = false;    // no further call will be queued
  bool peer_closed = false;    // the peer ended its side: there is no input left to discard
  bool write_failed = false;   // the connection is being torn down

  bool waiting_full() const {
    return waiting.size() >= options.max_waiting_calls || waiting_bytes >= options.max_waiting_bytes;
  }
};

// A running call whose reply its job has taken leaves the in-flight table (on the strand, which
// owns the table), before any further frame is read: a client that reuses the id once it has
// the reply is not taken for a duplicate.
template <class Stream>
void settle_replying_call(ConnectionState<Stream>& state) {
  if (state.running && state.running_state->load(std::memory_order_acquire) == RunningCall::Replying) {
    state.requests.in_flight().release(*state.running);
    state.running.reset();
  }
}

// Takes whole frames out of the reader while there is room for another call. False once the
// stream has ended on a bad frame.
template <class Stream>
bool take_frames(ConnectionState<Stream>& state) {
  while (!state.waiting_full()) {
    settle_replying_call(state);
    auto next = state.frames.next();
    if (!next) {
      state.requests.fail(next.error().message);
      return false;
    }
    if (!*next) return true;
    const std::size_t size = (*next)->size();
    auto admitted = state.requests.on_frame(**next, RpcClock::now());
    if (!admitted) return false;
    if (!*admitted) {  // a cancellation or a duplicate
      if (state.running && !state.requests.in_flight().contains(*state.running)) {
        auto expected = RunningCall::Running;  // cancelled: its job sends nothing, unless it already began
        state.running_state->compare_exchange_strong(expected, RunningCall::Abandoned, std::memory_order_acq_rel);
      }
      continue;
    }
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

// The sockets whose replies the job that made them sends itself (see run_calls).
template <class Stream>
inline constexpr bool kRepliesFromPool = std::is_same_v<Stream, UnixStream> || std::is_same_v<Stream, TcpStream>;

// What a call's job hands back to the executor.
struct FinishedCall {
  core::Bytes frame;         // the reply; empty when the call was abandoned
  std::size_t sent = 0;      // bytes of `frame` the job has written already
  bool send_failed = false;  // the job's write failed: the connection is broken
};

// Writes what the socket takes at once, without waiting: the bytes written, or nothing on an
// error that breaks the connection.
inline std::optional<std::size_t> send_without_waiting(int fd, core::ByteView bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      return std::nullopt;
    }
  }
  return sent;
}

// One call at a time, in arrival order. The job runs the operation on the pool, encodes the
// reply there and, on a Unix or TCP socket, writes as much of it as the socket takes at once:
// the round trip then costs one thread hand-over fewer than resuming the strand to write. An
// operation the service calls inline-safe runs the same job on the strand instead, with no
// hand-over at all; a connection then holds its I/O thread for at most the waiting calls
// (100) before its reader takes a turn. The
// strand stays the only reader and the only other writer: it writes what the job could not,
// and the next call starts only after that. The socket stays open while a job runs (it is
// closed only once this loop has ended, or with the I/O context, which outlives the pool's
// jobs). A job sends nothing once its call is cancelled or past its deadline; a reply it has
// taken is always sent whole, so the stream stays framed.
template <class Stream>
asio::awaitable<void> run_calls(ConnectionState<Stream>& state) {
  InFlightRequests& in_flight = state.requests.in_flight();
  int fd = -1;
  if constexpr (kRepliesFromPool<Stream>) fd = state.stream.native_handle();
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
    state.running = call.id;
    state.running_state->store(RunningCall::Running, std::memory_order_relaxed);
    // The job is named first: GCC 12 destroys temporaries of a co_await expression twice.
    auto job = [rpc = state.services.rpc, access = state.services.access, context = call.context,
                request = std::move(call.request), id = call.id, index, decision = state.running_state, fd]() mutable {
      const DravoLumenRpcResponse response = serve_rpc_request(*rpc, context, std::move(request), access);
      log_call(core::log::Level::Info, "CompleteRequest", id, index);
      FinishedCall finished;
      auto expected = RunningCall::Running;
      const auto outcome = context.deadline <= RpcClock::now() ? RunningCall::Abandoned : RunningCall::Replying;
      if (!decision->compare_exchange_strong(expected, outcome, std::memory_order_acq_rel) ||
          outcome == RunningCall::Abandoned) {
        return finished;
      }
      finished.frame = encode_reply_frame(id, response);
      log_call(core::log::Level::Info, "BufferResponse", id, index);
      log_call(core::log::Level::Info, "SendResponse", id, index);
      if (fd >= 0) {
        const auto sent = send_without_waiting(fd, finished.frame);
        finished.send_failed = !sent;
        finished.sent = sent.value_or(0);
      }
      return finished;
    };
    FinishedCall finished;
    if (state.services.rpc->inline_safe(index)) {
      finished = job();  // never waits: the hand-off to the pool and back would cost more than the call
    } else {
      auto running = run_blocking(*state.services.pool, std::move(job));
      finished = co_await std::move(running);
    }
    settle_replying_call(state);
    if (state.running) {  // abandoned: a deadline that passed is found and logged now
      state.running.reset();
      in_flight.expire(RpcClock::now());
    }
    std::optional<std::string> failure;
    if (finished.send_failed) failure = "could not write to the transport";
    if (!failure && finished.sent < finished.frame.size()) {
      // A peer that stops reading holds the connection for at most the stall time per step.
      const auto rest = asio::buffer(finished.frame.data() + finished.sent, finished.frame.size() - finished.sent);
      auto written = co_await write_rest_within(state.stream, state.write_timer, rest, state.options.write_stall);
      if (!written) {
        const bool stalled = written.error() == stalled_write_text(state.options.write_stall);
        failure = stalled ? written.error() : std::string{"could not write to the transport"};
      }
    }
    if (failure) {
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
