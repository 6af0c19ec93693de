/*
 * Carries calls over one stream socket: caller threads build frames and block on a future, while
 * the loop's thread does the socket work and settles promises. A call first takes its places in
 * RpcChannelRoom, then posts its frame to the loop, which records the promise under the call's id
 * and queues the write. One chain of reads matches each reply to its promise by id. Except for the
 * room, the id counter and the open flag, connection state is touched only on the loop, so it
 * needs no lock. Every ending goes through shut_down, which fails the pending calls and gives back
 * the places of unsent frames.
 */
#include "rpc/binrpc/rpc_client_channel.hpp"

#include "core/clients/socket_address.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <deque>
#include <future>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "core/clients/transport/connect.hpp"
#include "core/codec/compact_codec.hpp"
#include "rpc/binrpc/binrpc_frame.hpp"

namespace dravolumen::rpc {

namespace asio = boost::asio;

// There is no default case, so a compiler can warn about an enumerator without a text; the final
// return covers values outside the enumeration.
std::string_view rpc_client_error_text(RpcClientError error) {
  switch (error) {
    case RpcClientError::AlreadyShutdown: return "the connection to the server was already shutdown";
    case RpcClientError::BufferFailed: return "the client failed to buffer the request in the underlying transport";
    case RpcClientError::Disconnected: return "the channel was disconnected due to a critical error";
    case RpcClientError::DeadlineExceeded: return "the request exceeded its deadline";
    case RpcClientError::ServerAborted: return "the server aborted request processing";
  }
  return "the channel was disconnected due to a critical error";
}

// A leading slash or "unix:" selects a socket path; other text goes to the IP parser.
// "unix:run/a.sock" gives the relative path "run/a.sock", "/run/a.sock" is kept whole, and a bare
// "unix:" leaves nothing and fails.
std::expected<RpcClientAddress, std::string> parse_rpc_client_address(std::string_view text) {
  if (text.starts_with("unix:")) {
    text.remove_prefix(5);
  } else if (!text.starts_with('/')) {
    auto address = core::parse_socket_address(text);
    if (!address) return std::unexpected(address.error());
    return TcpAddress{std::move(address->ip), address->port};
  }
  if (text.empty()) return std::unexpected(std::string("invalid socket address syntax"));
  return UnixAddress{std::filesystem::path(text)};
}

std::string rpc_client_address_text(const RpcClientAddress& address) {
  if (const auto* tcp = std::get_if<TcpAddress>(&address)) {
    // A colon in the host means IPv6, where brackets keep the address apart from the port: "::1"
    // and 9400 give "[::1]:9400".
    if (tcp->host.find(':') != std::string::npos) return fmt::format("[{}]:{}", tcp->host, tcp->port);
    return fmt::format("{}:{}", tcp->host, tcp->port);
  }
  return std::get<UnixAddress>(address).path.string();
}

namespace {

using ChannelOutcome = std::expected<core::Bytes, RpcClientError>;
using ChannelPromise = std::promise<ChannelOutcome>;

// Fills the length into the header bytes the caller reserved at the front, highest byte first and
// not counting the header. A payload of 300 bytes gives 00 00 01 2C. The buffer must already hold
// at least the header, or the subtraction wraps.
core::Bytes client_channel_frame(core::Bytes payload) {
  const auto length = static_cast<std::uint32_t>(payload.size() - kFrameHeaderSize);
  for (int i = 0; i < 4; ++i) payload[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
  return payload;
}

// Calls and cancellations share this so that both write the trace fields in the same order.
void client_channel_trace(core::CompactWriter& writer, const RpcCallTrace& trace) {
  writer.write_raw(core::ByteView(trace.trace_id.data(), trace.trace_id.size()));
  writer.write_varint(trace.span_id);
  writer.write_u32(trace.sampling);
}

}  // namespace

// The calls' room on one channel: places in flight and among those waiting to be sent. A call
// waits for both until its deadline, or until the channel shuts (the stop closes it), which
// ends every wait at once: no caller outlives the connection it waits on.
class RpcChannelRoom {
 public:
  enum class Entry { Entered, DeadlineExceeded, Shut };

  explicit RpcChannelRoom(RpcClientChannel::Limits limits) : limits_(limits) {}

  // Takes a place in flight and one waiting to be sent.
  Entry enter(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    // The condition is tested before the clock matters, so a call whose deadline has passed still
    // enters if there is room.
    const bool ready = changed_.wait_until(lock, deadline, [this] {
      return shut_ || (in_flight_ < limits_.max_in_flight && waiting_ < limits_.max_waiting);
    });
    // Shut is tested first because it also makes the wait's condition true; otherwise a closed
    // channel would hand out places.
    if (shut_) return Entry::Shut;
    if (!ready) return Entry::DeadlineExceeded;
    ++in_flight_;
    ++waiting_;
    return Entry::Entered;
  }
  // The call's frame has been written (or dropped).
  void sent() { leave(waiting_); }
  // The call has its outcome.
  void done() { leave(in_flight_); }
  void shut() {
    {
      std::lock_guard lock(mutex_);
      shut_ = true;
    }
    changed_.notify_all();
  }

 private:
  // Every successful enter must be matched by exactly one sent and one done; an extra one would
  // wrap the unsigned count and block later calls. All waiters are woken because each needs room
  // in both counts, and one woken alone might still lack the other.
  void leave(std::size_t& count) {
    {
      std::lock_guard lock(mutex_);
      --count;
    }
    changed_.notify_all();
  }

  const RpcClientChannel::Limits limits_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t in_flight_ = 0;
  std::size_t waiting_ = 0;
  bool shut_ = false;
};

// Must be owned by a shared_ptr: pending reads and writes hold one through shared_from_this, which
// keeps the buffers alive until their handlers have run.
struct RpcClientChannel::Impl : std::enable_shared_from_this<Impl> {
  Impl(Limits l, asio::io_context& context) : room(l), io(context), socket(io) {}

  struct Outgoing {
    core::Bytes frame;
    bool counted;  // holds a place among the calls waiting to be sent
  };

  RpcChannelRoom room;
  std::atomic<std::uint64_t> next_id{1};

  asio::io_context& io;  // the channel's loop, which the channel keeps alive
  asio::generic::stream_protocol::socket socket;

  // Set with `shut`, read by any thread.
  std::atomic<bool> open{true};

  // I/O thread only:
  bool shut = false;
  // True while a write is outstanding. Two overlapping async_write operations could mix the bytes
  // of two frames.
  bool writing = false;
  // The frame being written stays at the front. Appending to a deque does not move its elements,
  // so the buffer given to the write stays valid.
  std::deque<Outgoing> outgoing;
  // Whoever removes an entry decides the call's fate: a reply, a timeout or the shutdown. That
  // keeps each promise from being set twice.
  std::unordered_map<std::uint64_t, std::shared_ptr<ChannelPromise>> pending;
  std::array<std::uint8_t, 4> header{};
  core::Bytes body;

  void enqueue(Outgoing item) {
    outgoing.push_back(std::move(item));
    if (!writing) write_next();
  }

  void write_next() {
    if (outgoing.empty() || shut) {
      writing = false;
      return;
    }
    writing = true;
    asio::async_write(socket, asio::buffer(outgoing.front().frame),
                      [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                        if (self->outgoing.empty()) return;  // dropped by shut_down
                        // The place is given back even when the write failed. The item is popped
                        // before shut_down runs, so its place is not released a second time there.
                        if (self->outgoing.front().counted) self->room.sent();
                        self->outgoing.pop_front();
                        if (error) return self->shut_down(RpcClientError::Disconnected);
                        self->write_next();
                      });
  }

  void read_next() {
    asio::async_read(socket, asio::buffer(header), [self = shared_from_this()](boost::system::error_code error, std::size_t) {
      if (error) return self->shut_down(RpcClientError::Disconnected);
      // Reads the length highest byte first, so 00 00 01 2C is 300.
      const std::size_t size = (std::size_t{self->header[0]} << 24) | (std::size_t{self->header[1]} << 16) |
                               (std::size_t{self->header[2]} << 8) | std::size_t{self->header[3]};
      // Checked before the resize, since four bytes can announce almost 4 GiB.
      if (size > kMaxFramePayload) return self->shut_down(RpcClientError::Disconnected);
      self->body.resize(size);
      asio::async_read(self->socket, asio::buffer(self->body), [self](boost::system::error_code read_error, std::size_t) {
        if (read_error) return self->shut_down(RpcClientError::Disconnected);
        if (!self->deliver()) return self->shut_down(RpcClientError::Disconnected);
        // The next read starts only after delivery because header and body are reused for each
        // frame.
        self->read_next();
      });
    });
  }

  // Hands one reply to its call; false for a reply that does not decode.
  bool deliver() {
    core::CompactReader reader{body};
    auto id = reader.read_varint();
    if (!id) return false;
    auto outcome = reader.read_enum_index(2);
    if (!outcome) return false;
    const auto found = pending.find(*id);
    if (found == pending.end()) return true;  // cancelled or expired here already
    auto promise = std::move(found->second);
    pending.erase(found);
    if (*outcome == 1) {
      promise->set_value(std::unexpected(RpcClientError::ServerAborted));
    } else {
      const std::size_t at = reader.position();
      // The response bytes are copied out, as body is overwritten by the next frame.
      promise->set_value(core::Bytes(body.begin() + static_cast<std::ptrdiff_t>(at), body.end()));
    }
    return true;
  }

  // Runs on the loop. Only the first reason counts; later calls return at once, which lets a
  // failed read and a failed write both report. Closing the socket makes outstanding operations
  // complete with an error, and their handlers then find the queue empty or the channel shut.
  void shut_down(RpcClientError reason) {
    if (shut) return;
    shut = true;
    open.store(false, std::memory_order_release);
    room.shut();
    boost::system::error_code ignored;
    socket.close(ignored);
    for (auto& [id, promise] : pending) promise->set_value(std::unexpected(reason));
    pending.clear();
    // Cancellations took no waiting place, so only counted frames give one back.
    for (const auto& item : outgoing) {
      if (item.counted) room.sent();
    }
    outgoing.clear();
  }
};

std::expected<std::unique_ptr<RpcClientChannel>, std::string> RpcClientChannel::connect(
    const RpcClientAddress& address, std::chrono::milliseconds connect_timeout, Options options) {
  core::TransportEndpoint endpoint;
  int family = AF_UNIX;
  if (const auto* tcp = std::get_if<TcpAddress>(&address)) {
    boost::system::error_code error;
    // Only literal addresses are accepted; a host name fails here without any lookup.
    const auto ip = asio::ip::make_address(tcp->host, error);
    if (error) return std::unexpected(std::string("invalid socket address syntax"));
    family = ip.is_v6() ? AF_INET6 : AF_INET;
    endpoint = core::endpoint::Tcp{ip.is_v6() ? fmt::format("[{}]", tcp->host) : tcp->host, tcp->port};
  } else {
    endpoint = core::endpoint::Uds{std::get<UnixAddress>(address).path.native()};
  }
  auto stream = core::connect_endpoint(endpoint, connect_timeout, options.stop);
  if (!stream) {
    // A refused or missing endpoint keeps its own error text; every other kind of connect error is
    // reported as a timeout.
    if (const auto* failed = std::get_if<core::transport_error::ConnectionFailed>(&stream.error().value)) {
      return std::unexpected(failed->io_error);
    }
    return std::unexpected(asio::error::make_error_code(asio::error::timed_out).message());
  }
  if (family != AF_UNIX) {
    const int on = 1;
    (void)::setsockopt(stream->native_handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // only latency
  }
  // Noted before options.loop is filled in, because afterwards an own loop and a shared one look
  // the same.
  const bool own_loop = !options.loop;
  if (own_loop) {
    auto own = OutboundLoop::start();
    if (!own) return std::unexpected(own.error().message());
    options.loop = std::move(*own);
  }
  auto impl = std::make_shared<Impl>(options.limits, options.loop->io());
  boost::system::error_code adopted;
  // After release the descriptor belongs to this function until the assign succeeds, so the
  // failure path must close it by hand.
  const int fd = stream->release();
  impl->socket.assign(asio::generic::stream_protocol(family, family == AF_UNIX ? 0 : IPPROTO_TCP), fd, adopted);
  if (adopted) {
    ::close(fd);
    return std::unexpected(adopted.message());
  }
  // Posted rather than called, so that reading starts on the loop like all other work on Impl.
  asio::post(impl->io, [impl] { impl->read_next(); });
  auto channel = std::unique_ptr<RpcClientChannel>(new RpcClientChannel(std::move(options.loop), own_loop, std::move(impl)));
  if (options.stop != nullptr) {
    // The weak pointer keeps the callback from prolonging the connection's life; if Impl is
    // already gone, the stop does nothing.
    channel->on_stop_ = std::make_unique<core::StopSignal::Callback>(*options.stop, [weak = std::weak_ptr<Impl>(channel->impl_)] {
      if (auto impl = weak.lock()) asio::post(impl->io, [impl] { impl->shut_down(RpcClientError::AlreadyShutdown); });
    });
  }
  return channel;
}

RpcClientChannel::~RpcClientChannel() {
  // The callback goes first, so a stop can no longer reach for the connection while it is being
  // taken apart.
  on_stop_.reset();
  // Read before the capture moves impl_ out: the order in which post's arguments are made is
  // unspecified.
  asio::io_context& io = impl_->io;
  asio::post(io, [impl = std::move(impl_)] { impl->shut_down(RpcClientError::AlreadyShutdown); });
  // A shared loop keeps running for its other users, and the posted shutdown, which owns Impl,
  // completes there later.
  if (own_loop_) loop_->finish();
}

// The answer may be outdated at once, so callers must still handle a failing call.
bool RpcClientChannel::is_open() const { return impl_->open.load(std::memory_order_acquire); }

// Returns before the socket is closed, as the shutdown is only queued on the loop.
void RpcClientChannel::close() {
  asio::post(impl_->io, [impl = impl_] { impl->shut_down(RpcClientError::AlreadyShutdown); });
}

std::expected<core::Bytes, RpcClientError> RpcClientChannel::call(std::chrono::steady_clock::time_point deadline,
                                                                  const RpcCallTrace& trace, core::ByteView message) {
  const auto now = std::chrono::steady_clock::now();
  // An expired deadline is sent as zero time left; a negative value would become a huge unsigned
  // number.
  const auto remaining = deadline > now ? deadline - now : std::chrono::steady_clock::duration::zero();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(remaining);
  // Only the part below one second remains, so it fits 32 bits: 2.5 s is sent as 2 and 500000000.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(remaining - seconds);
  const std::uint64_t id = impl_->next_id.fetch_add(1, std::memory_order_relaxed);

  // The zero bytes hold the header's place until the length is known.
  core::Bytes frame(kFrameHeaderSize, 0);
  frame.reserve(kFrameHeaderSize + 48 + message.size());
  core::CompactWriter writer{frame};
  writer.write_enum_index(0);
  writer.write_varint(static_cast<std::uint64_t>(seconds.count()));
  writer.write_u32(static_cast<std::uint32_t>(nanos.count()));
  client_channel_trace(writer, trace);
  writer.write_varint(id);
  writer.write_raw(message);
  // Tested before entering the room, so this return has no places to give back.
  if (frame.size() - kFrameHeaderSize > kMaxFramePayload) return std::unexpected(RpcClientError::BufferFailed);
  frame = client_channel_frame(std::move(frame));

  switch (impl_->room.enter(deadline)) {
    case RpcChannelRoom::Entry::Entered: break;
    case RpcChannelRoom::Entry::DeadlineExceeded: return std::unexpected(RpcClientError::DeadlineExceeded);
    case RpcChannelRoom::Entry::Shut: return std::unexpected(RpcClientError::AlreadyShutdown);
  }
  auto promise = std::make_shared<ChannelPromise>();
  auto future = promise->get_future();
  asio::post(impl_->io, [impl = impl_, id, promise, frame = std::move(frame)]() mutable {
    // The channel may shut between enter and this point. shut_down has then already emptied the
    // queue, so the waiting place must be released here; the caller releases the one in flight.
    if (impl->shut) {
      impl->room.sent();
      promise->set_value(std::unexpected(RpcClientError::AlreadyShutdown));
      return;
    }
    // Registered before the frame is queued, so the reply cannot arrive for an unknown id.
    impl->pending.emplace(id, std::move(promise));
    impl->enqueue({std::move(frame), true});
  });

  if (future.wait_until(deadline) == std::future_status::timeout) {
    asio::post(impl_->io, [impl = impl_, id, trace] {
      // If the entry is gone, a reply or the shutdown settled the call just after the timeout, and
      // no cancellation is needed. Otherwise erasing it makes deliver drop a late reply.
      if (impl->pending.erase(id) == 0 || impl->shut) return;
      core::Bytes cancel(kFrameHeaderSize, 0);
      core::CompactWriter cancel_writer{cancel};
      cancel_writer.write_enum_index(1);
      client_channel_trace(cancel_writer, trace);
      cancel_writer.write_varint(id);
      impl->enqueue({client_channel_frame(std::move(cancel)), false});
    });
    // The place in flight is freed without waiting for the cancellation to be written.
    impl_->room.done();
    return std::unexpected(RpcClientError::DeadlineExceeded);
  }
  impl_->room.done();
  // Does not block: the wait above ended because the outcome was set.
  return future.get();
}

}  // namespace dravolumen::rpc
