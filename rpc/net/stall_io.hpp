#pragma once

// Reads and writes of the server transports under their two time limits:
//   stall   a begun request or an answer being written that makes no progress for this long
//           ends the connection (30 s by default);
//   whole   a begun request must have arrived whole this long after its first byte was read,
//           however steadily it trickles in (60 s by default).
// Idle time (waiting for the first byte of a request) is never limited; the caller simply
// reads without a deadline. Asio: include from server sources only.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace dravolumen::rpc {

inline constexpr std::chrono::milliseconds kDefaultStallTimeout{30'000};
inline constexpr std::chrono::milliseconds kDefaultMessageDeadline{60'000};

// "no progress for {n} ms while a request was being read"
inline std::string stalled_read_text(std::chrono::milliseconds limit) {
  return fmt::format("no progress for {} ms while a request was being read", limit.count());
}

// "request not received whole within {n} ms of its first byte"
inline std::string unfinished_request_text(std::chrono::milliseconds limit) {
  return fmt::format("request not received whole within {} ms of its first byte", limit.count());
}

// "no progress for {n} ms while an answer was being written"
inline std::string stalled_write_text(std::chrono::milliseconds limit) {
  return fmt::format("no progress for {} ms while an answer was being written", limit.count());
}

// How long one read or write of a connection may wait. With a deadline (a handshake's whole
// time, counted from the accept) every wait ends there, failing with `deadline_text`. Without
// one, waiting for the first byte of a message is unlimited; a begun message or a write that
// makes no progress for `stall` fails ("no progress for {n} ms while a request was being
// read"), and so does a message not whole `whole` after its first byte ("request not received
// whole within {n} ms of its first byte"). One rule for every reader of every transport.
struct ReadWait {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::string deadline_text;
  std::chrono::milliseconds stall = kDefaultStallTimeout;
  std::chrono::milliseconds whole = kDefaultMessageDeadline;
};

// Whether a connection's error `text` tells of a cut for a time limit (one of the texts above,
// perhaps inside a transport's own wording): such a cut is one WARN on every transport.
inline bool is_time_limit_text(std::string_view text) {
  return text.find("no progress for ") != std::string_view::npos ||
         text.find("request not received whole within ") != std::string_view::npos ||
         text.find("handshake not completed within ") != std::string_view::npos;
}

// The whole-message clock of one connection: it starts at the first read of a begun request
// and stops when that request is complete, so time spent serving earlier requests (while the
// next one's first bytes wait in the buffer) is not counted against it.
class MessageDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  // The moment the begun request must be complete by; the first call for a request starts it.
  Clock::time_point begun(std::chrono::milliseconds whole) {
    if (!deadline_) deadline_ = Clock::now() + whole;
    return *deadline_;
  }
  void finished() { deadline_.reset(); }
  bool running() const { return deadline_.has_value(); }

 private:
  std::optional<Clock::time_point> deadline_;
};

// One read_some that gives up at `expiry` with error::timed_out and 0 bytes.
template <class Socket>
boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some_until(
    Socket& socket, boost::asio::steady_timer& timer, boost::asio::mutable_buffer buffer,
    std::chrono::steady_clock::time_point expiry) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  timer.expires_at(expiry);
  auto outcome = co_await (socket.async_read_some(buffer, asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) co_return std::tuple{boost::system::error_code{asio::error::timed_out}, std::size_t{0}};
  co_return std::get<0>(outcome);
}

// One read_some of a begun request: it gives up with error::timed_out after `stall` without
// progress or at `deadline`, whichever comes first. `*limit_text` is then the reason.
template <class Socket>
boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some_of_begun(
    Socket& socket, boost::asio::steady_timer& timer, boost::asio::mutable_buffer buffer,
    std::chrono::milliseconds stall, std::chrono::milliseconds whole, std::chrono::steady_clock::time_point deadline,
    std::string& limit_text) {
  const auto stall_expiry = std::chrono::steady_clock::now() + stall;
  auto outcome = co_await read_some_until(socket, timer, buffer, std::min(stall_expiry, deadline));
  if (std::get<0>(outcome) == boost::asio::error::timed_out) {
    // A timer never fires early: reaching the deadline is telling.
    limit_text = std::chrono::steady_clock::now() >= deadline ? unfinished_request_text(whole) : stalled_read_text(stall);
  }
  co_return outcome;
}

// Writes `bytes` under `limit` per step of progress (the socket may be in either mode: every
// write waits through the socket's executor). Fails with the socket error's message or the
// stalled-write text.
template <class Socket>
boost::asio::awaitable<std::expected<void, std::string>> write_rest_within(Socket& socket,
                                                                           boost::asio::steady_timer& timer,
                                                                           boost::asio::const_buffer bytes,
                                                                           std::chrono::milliseconds limit) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  while (bytes.size() > 0) {
    timer.expires_after(limit);
    auto outcome = co_await (socket.async_write_some(bytes, asio::as_tuple(asio::use_awaitable)) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 1) co_return std::unexpected(stalled_write_text(limit));
    auto [write_ec, n] = std::get<0>(outcome);
    if (write_ec) co_return std::unexpected(write_ec.message());
    if (n == 0) co_return std::unexpected(std::string{"failed to write whole buffer"});
    bytes += n;
  }
  co_return std::expected<void, std::string>{};
}

// Offers `bytes` to the kernel once, without waiting (the socket must be in non-blocking
// mode): how many it took (none when the send buffer is full), or the socket error's message.
// The usual answer goes out whole here, with no operation of the loop's.
template <class Socket>
std::expected<std::size_t, std::string> offer_without_waiting(Socket& socket, std::string_view bytes) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  const std::size_t done = socket.write_some(asio::buffer(bytes), ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return std::unexpected(ec.message());
  return ec ? 0 : done;
}

// Writes all of `bytes`: first offered to the kernel without waiting (the socket must be in
// non-blocking mode), so only a full send buffer makes the write wait, under `limit` per step.
template <class Socket>
boost::asio::awaitable<std::expected<void, std::string>> write_all_within(Socket& socket,
                                                                          boost::asio::steady_timer& timer,
                                                                          std::string_view bytes,
                                                                          std::chrono::milliseconds limit) {
  const auto offered = offer_without_waiting(socket, bytes);
  if (!offered) co_return std::unexpected(offered.error());
  if (*offered == bytes.size()) co_return std::expected<void, std::string>{};
  co_return co_await write_rest_within(socket, timer, boost::asio::buffer(bytes.substr(*offered)), limit);
}

}  // namespace dravolumen::rpc
