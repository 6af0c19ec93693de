#pragma once

// serve_rpc_connection over any Asio stream whose lowest layer is a socket (see
// binrpc_connection.hpp for the behaviour). Included by binrpc_connection.cpp, which
// instantiates it for the Unix and TCP sockets, and by whoever needs another stream type.

#include <array>
#include <deque>
#include <exception>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/log.hpp"
#include "core/base/log_targets.hpp"
#include "rpc/binrpc/binrpc_connection.hpp"
#include "rpc/binrpc/binrpc_dispatch.hpp"
#include "rpc/binrpc/binrpc_request_stream.hpp"
#include "rpc/net/provider_share.hpp"
#include "rpc/net/stall_io.hpp"
#include "rpc/service/call_placement.hpp"
#include "rpc/net/worker_pool.hpp"

namespace dravolumen::rpc {

namespace connection_detail {

namespace asio = boost::asio;

// A lifecycle line of one call; fields are only rendered when the level is on.
inline void log_call(core::log::Level level, std::string_view text, std::uint64_t id, std::size_t index) {
  if (!core::log::enabled(level)) return;
  core::log::write(level, core::log::kBinRpcServer.target(), text, {{"request_id", id}, {"otel.name", kRpcMethodNames[index]}});
}

inline std::string trace_id_text(const TraceContext& trace) {
  std::string text;
  text.reserve(32);
  for (auto it = trace.trace_id.rbegin(); it != trace.trace_id.rend(); ++it) text += fmt::format("{:02x}", *it);
  return text;
}

// A wake-up of the connection's coroutine by a pooled call that is back: the waiter tests its
// condition again after each wake-up, so a wake-up that finds nobody waiting is kept (one)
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

// The call running on a pool while the connection reads on; its reply frame (or fault) is
// set on the loop when the pool is done with it.
struct PooledCall {
  std::uint64_t id = 0;
  std::size_t index = 0;
  bool back = false;
  core::Bytes frame;
  std::exception_ptr fault;
};

template <class Stream>
struct ConnectionState {
  ConnectionState(Stream s, RpcConnectionServices svc, RpcConnectionOptions opts, const asio::any_io_executor& ex)
      : stream(std::move(s)),
        services(std::move(svc)),
        options(opts),
        executor(ex),
        pooled_back(ex),
        read_timer(ex),
        write_timer(ex) {}

  Stream stream;
  RpcConnectionServices services;
  RpcConnectionOptions options;
  asio::any_io_executor executor;
  FrameReader frames;
  RequestStream requests;
  std::deque<std::pair<AcceptedRequest, std::size_t>> waiting;  // with each call's frame size
  std::size_t waiting_bytes = 0;
  std::optional<PooledCall> pooled;
  ConnectionSignal pooled_back;
  // A read in progress is cut short (operation_aborted, or its bytes if it had already taken
  // them) by a pooled call coming back or by the message deadline of the frame being read.
  asio::cancellation_signal cut_read;
  bool reading = false;
  std::optional<MessageDeadline::Clock::time_point> read_deadline;  // of the read in progress
  bool deadline_passed = false;
  asio::steady_timer read_timer;   // the message deadline of a begun frame
  asio::steady_timer write_timer;  // the stall time of a reply the socket does not take at once
  MessageDeadline frame_deadline;
  std::uint64_t frame_deadline_taken = 0;  // frames handed out when the deadline started
  bool reader_done = false;    // no further call will be queued
  bool peer_closed = false;    // the peer ended its side: there is no input left to discard
  bool write_failed = false;   // the connection is being torn down
  std::size_t ran_since_read = 0;  // calls run on the loop since the stream was last read
  // The room of the frame being read in the budget of begun requests, taken as it grows.
  std::vector<AnswerBudget::Lease> frame_leases;
  std::uint64_t frame_leased = 0;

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
    state.frame_leases.clear();  // the frame is whole: its room goes back
    state.frame_leased = 0;
    const std::size_t size = (*next)->size();
    auto admitted = state.requests.on_frame(**next, RpcClock::now());
    if (!admitted) return false;
    if (!*admitted) continue;  // a cancellation (a running call then answers nothing) or a duplicate
    if (core::log::enabled(core::log::Level::Debug)) {
      core::log::kBinRpcServer.debug("ReceiveRequest", {{"request_id", (*admitted)->id},
                                         {"otel.name", kRpcMethodNames[(*admitted)->request.index()]},
                                         {"rpc.trace_id", trace_id_text((*admitted)->context.trace_context)}});
    }
    state.waiting.emplace_back(std::move(**admitted), size);
    state.waiting_bytes += size;
  }
  return true;
}

// Reading ends however it ends, a fault included: the calls admitted before it are still
// answered, and the connection then closes instead of waiting for input that will not come.
template <class Stream>
void end_reading(ConnectionState<Stream>& state, std::string_view failure) {
  state.requests.fail(failure);
  state.reader_done = true;
}

// Takes the frames there is room for; a fault inside is a fault of the reader.
template <class Stream>
void take_frames_guarded(ConnectionState<Stream>& state) {
  try {
    if (!take_frames(state)) state.reader_done = true;
  } catch (const std::exception& error) {
    end_reading(state, error.what());
  } catch (...) {
    end_reading(state, "unknown fault of the reader");
  }
}

// The end of the stream: a frame left half-read is a bad frame. Either way nothing more will
// come to discard.
template <class Stream>
void end_of_input(ConnectionState<Stream>& state) {
  if (auto finished = state.frames.finish(); !finished) state.requests.fail(finished.error().message);
  state.peer_closed = true;
  state.reader_done = true;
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

// Cuts the read in progress short, if there is one.
template <class Stream>
void cut_read(ConnectionState<Stream>& state) {
  if (state.reading) state.cut_read.emit(asio::cancellation_type::total);
}

// One read of the stream into the frame reader's buffer, cut short when a begun frame makes no
// progress for the stall time or passes its message deadline (the timer is armed only then: a
// frame that arrives whole never arms it) or when a pooled call comes back. A read that ends
// the input ends reading.
template <class Stream>
asio::awaitable<void> read_once(std::shared_ptr<ConnectionState<Stream>> shared, bool paused) {
  ConnectionState<Stream>& state = *shared;
  const auto whole_by = frame_read_deadline(state, paused);
  std::optional<MessageDeadline::Clock::time_point> deadline;
  if (whole_by) deadline = std::min(*whole_by, MessageDeadline::Clock::now() + state.options.stall);
  state.read_deadline = deadline;
  if (deadline) {
    state.read_timer.expires_at(*deadline);
    state.read_timer.async_wait([shared, at = *deadline](boost::system::error_code error) {
      // A wait that ended by being cancelled, or whose deadline is no longer that of the read
      // in progress (it expired as its frame came whole), cuts nothing.
      if (error || !shared->reading || shared->read_deadline != at) return;
      shared->deadline_passed = true;
      cut_read(*shared);
    });
  }
  std::tuple<boost::system::error_code, std::size_t> outcome;
  state.deadline_passed = false;
  state.reading = true;
  const std::span<char> room = state.frames.room();
  try {
    outcome = co_await state.stream.async_read_some(
        asio::buffer(room.data(), room.size()),
        asio::bind_cancellation_slot(state.cut_read.slot(), asio::as_tuple(asio::use_awaitable)));
  } catch (const std::exception& error) {
    state.reading = false;
    end_reading(state, error.what());
  } catch (...) {
    state.reading = false;
    end_reading(state, "unknown fault of the reader");
  }
  state.reading = false;
  if (deadline) state.read_timer.cancel();
  if (state.reader_done) co_return;
  const auto [error, read] = outcome;
  if (!error) {
    state.frames.commit(read);
  } else if (error == asio::error::operation_aborted) {
    if (state.deadline_passed) {
      // A timer never fires early: reaching the message deadline is telling.
      const bool late = MessageDeadline::Clock::now() >= *whole_by;
      end_reading(state, late ? unfinished_request_text(state.options.message_deadline)
                              : stalled_read_text(state.options.stall));
    }
  } else if (error == asio::error::eof) {
    end_of_input(state);
  } else {
    end_reading(state, "could not read from the transport");
  }
}

// Room in the budget of begun requests for the storage the next read of a begun frame needs.
// False while a pooled call is away: its reply goes first, so the connection does not wait for
// room with a reply in hand. A frame that finds no room within the message deadline ends
// reading as one not received whole.
template <class Stream>
asio::awaitable<bool> take_frame_room(ConnectionState<Stream>& state) {
  AnswerBudget* const budget = state.options.begun_requests;
  if (budget == nullptr || state.frames.held() == 0) co_return true;
  const std::uint64_t bytes = state.frames.grown_size();
  if (bytes <= state.frame_leased) co_return true;
  if (state.pooled) co_return false;
  auto acquiring = budget->acquire(bytes - state.frame_leased, state.options.message_deadline);
  auto room = co_await std::move(acquiring);
  if (!room) {
    end_reading(state, unfinished_request_text(state.options.message_deadline));
    co_return true;
  }
  state.frame_leases.push_back(std::move(*room));
  state.frame_leased = bytes;
  co_return true;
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
  auto written = co_await write_rest_within(state.stream, state.write_timer, rest, state.options.stall);
  if (written) co_return std::nullopt;
  const bool stalled = written.error() == stalled_write_text(state.options.stall);
  co_return stalled ? written.error() : std::string{"could not write to the transport"};
}

// A call has run: its reply is written only if the call is still in flight (complete); a
// call cancelled or past its deadline meanwhile has run but answers nothing. A reply is
// always written whole, so the stream stays framed.
template <class Stream>
asio::awaitable<void> answer(ConnectionState<Stream>& state, std::uint64_t id, std::size_t index,
                             const core::Bytes& frame) {
  log_call(core::log::Level::Debug, "CompleteRequest", id, index);
  InFlightRequests& in_flight = state.requests.in_flight();
  const auto now = RpcClock::now();
  in_flight.expire(now);  // a deadline that passed meanwhile is found and logged now
  if (!in_flight.complete(id, now)) co_return;
  log_call(core::log::Level::Debug, "BufferResponse", id, index);
  log_call(core::log::Level::Debug, "SendResponse", id, index);
  if (auto failure = co_await write_reply(state, frame)) {
    state.requests.fail(*failure);
    state.write_failed = true;
  }
}

// The reply frame (or the fault) of the pooled call, back on the connection's loop: it wakes
// the connection and cuts its read short.
template <class Stream>
void pooled_call_back(const std::shared_ptr<ConnectionState<Stream>>& shared, core::Bytes frame,
                      std::exception_ptr fault) {
  PooledCall& call = *shared->pooled;
  call.frame = std::move(frame);
  call.fault = fault;
  call.back = true;
  cut_read(*shared);
  shared->pooled_back.notify();
}

// Runs the job on the pool of `place` holding `places`, which go back when it has run; its
// reply comes back to the connection's loop. The loop counts the call as outstanding work, so
// it does not run out of work while the call is away.
template <class Stream, class Job>
void submit_pooled(const std::shared_ptr<ConnectionState<Stream>>& shared, CallPlace place, Job job,
                   ShareLeases places) {
  auto work = asio::make_work_guard(shared->executor);
  shared->services.pools.at(place).submit(
      [shared, job = std::move(job), work = std::move(work), places = std::move(places)]() mutable {
        core::Bytes frame;
        std::exception_ptr fault;
        try {
          frame = job();
        } catch (...) {
          fault = std::current_exception();
        }
        places.clear();
        asio::post(work.get_executor(), [shared, frame = std::move(frame), fault]() mutable {
          pooled_call_back(shared, std::move(frame), fault);
        });
        work.reset();
      });
}

// A provider-pool call first takes its places in the shares of the siblings it waits on,
// suspended while the connection reads on; a wait past their limit is answered as RpcError
// Timeout with the refusal's text, and the call never runs.
template <class Stream, class Job>
asio::awaitable<void> enter_shares_then_submit(std::shared_ptr<ConnectionState<Stream>> shared, std::uint64_t id,
                                               std::size_t index, Job job) {
  auto entering = shared->services.pools.shares->enter(call_shares(index));
  auto entered = co_await std::move(entering);
  if (!entered) {
    pooled_call_back(shared,
                     encode_reply_frame(id, rpc_error_response(index, RpcError{RpcErrorKind::Timeout,
                                                                                std::move(entered.error())})),
                     nullptr);
    co_return;
  }
  submit_pooled(shared, CallPlace::ProviderPool, std::move(job), std::move(*entered));
}

// Hands a call to the pool of its place (call_placement.hpp).
template <class Stream, class Job>
void run_pooled(const std::shared_ptr<ConnectionState<Stream>>& shared, CallPlace place, std::uint64_t id,
                std::size_t index, Job job) {
  if (place != CallPlace::ProviderPool || shared->services.pools.shares == nullptr) {
    submit_pooled(shared, place, std::move(job), ShareLeases{});
    return;
  }
  asio::co_spawn(shared->executor, enter_shares_then_submit(shared, id, index, std::move(job)), asio::detached);
}

// Starts the waiting calls in arrival order: a call the service places on the loop runs here,
// at once, and is answered; the first call of another place goes to its pool, and the
// connection reads on while it runs. A call no longer in flight when its turn comes
// (cancelled or expired) never runs. A connection holds its loop for at most the calls
// waiting (100) before it reads again.
template <class Stream>
asio::awaitable<void> start_waiting_calls(const std::shared_ptr<ConnectionState<Stream>>& shared) {
  ConnectionState<Stream>& state = *shared;
  InFlightRequests& in_flight = state.requests.in_flight();
  while (!state.pooled && !state.waiting.empty() && !state.write_failed) {
    auto [call, size] = std::move(state.waiting.front());
    state.waiting.pop_front();
    state.waiting_bytes -= size;
    if (!in_flight.in_flight(call.id, RpcClock::now())) continue;  // cancelled or expired: never runs

    const std::size_t index = call.request.index();
    const std::uint64_t id = call.id;
    log_call(core::log::Level::Debug, "BeginRequest", id, index);
    // The job encodes the reply where it ran (a big answer is encoded off the loop too).
    auto job = [rpc = state.services.rpc, access = state.services.access, context = call.context,
                request = std::move(call.request), id]() mutable {
      return encode_reply_frame(id, serve_rpc_request(*rpc, context, std::move(request), access));
    };
    const CallPlace place = state.services.rpc->placement(index);
    if (place == CallPlace::Loop) {
      // Never waits: the hand-off to a pool and back would cost more than the call.
      const core::Bytes frame = job();
      ++state.ran_since_read;
      co_await answer(state, id, index, frame);
    } else {
      state.pooled.emplace(PooledCall{.id = id, .index = index});
      run_pooled(shared, place, id, index, std::move(job));
    }
  }
}

// The connection's one coroutine: it reads, runs the calls placed on the loop and writes
// every reply; a pooled call runs while it reads on (a cancellation then still applies to it),
// and its reply is written when it is back, before the next call starts.
template <class Stream>
asio::awaitable<void> serve_calls(std::shared_ptr<ConnectionState<Stream>> shared, core::Bytes already_read,
                                  bool input_ended) {
  ConnectionState<Stream>& state = *shared;
  if (!already_read.empty()) state.frames.feed(already_read);
  bool paused = false;
  while (true) {
    if (state.ran_since_read >= state.options.max_waiting_calls) {
      // Frames read at once keep coming out of the buffer: the other connections of the loop
      // get a turn before the next batch, as they would at a read.
      state.ran_since_read = 0;
      co_await asio::post(state.executor, asio::use_awaitable);
    }
    if (!state.reader_done && !state.waiting_full()) take_frames_guarded(state);
    if (!state.pooled && !state.waiting.empty()) {
      co_await start_waiting_calls(shared);
      if (state.write_failed) co_return;
      continue;  // the frames still held may make further calls
    }
    if (state.pooled && state.pooled->back) {
      PooledCall call = std::move(*state.pooled);
      state.pooled.reset();
      if (call.fault) std::rethrow_exception(call.fault);
      co_await answer(state, call.id, call.index, call.frame);
      if (state.write_failed) co_return;  // as on the loop: closed at once, its slot freed
      continue;
    }
    if (state.reader_done || state.waiting_full()) {
      // Nothing to read now; what is left is the pooled call (if any) and the calls after it.
      if (!state.reader_done) paused = true;
      if (!state.pooled) co_return;  // nothing waits either: every admitted call is answered
      co_await state.pooled_back.wait();
      continue;
    }
    if (input_ended) {
      // The end was read before this connection began: what was read is all there is (a read
      // now would wait for a readiness edge that already came, and hold the slot for ever).
      end_of_input(state);
      continue;
    }
    if (!co_await take_frame_room(state)) {
      co_await state.pooled_back.wait();
      continue;
    }
    if (state.reader_done) continue;
    co_await read_once(shared, paused);
    paused = false;
    state.ran_since_read = 0;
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
  try {
    co_await connection_detail::serve_calls(state, std::move(already_read), input_ended);
  } catch (const std::exception& error) {
    state->requests.fail(error.what());
    state->write_failed = true;  // nothing more can be answered in order
  }
  // A pooled call still away holds a share of the connection until it is back.
  while (state->pooled && !state->pooled->back) co_await state->pooled_back.wait();
  boost::system::error_code ignored;
  try {
    co_await connection_detail::linger_and_close(state);
  } catch (const std::exception&) {
    state->stream.lowest_layer().close(ignored);  // the slot goes with the caller's frame
  }
}

}  // namespace dravolumen::rpc
