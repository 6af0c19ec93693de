#pragma once

// Reads and writes of the line and HTTP transports under the stall deadline: a begun request
// or an answer being written that makes no progress for `limit` ends the connection. Idle time
// (waiting for a first byte) is never limited; the caller simply reads without a deadline.
// Asio: include from server sources only.

#include <chrono>
#include <cstddef>
#include <expected>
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

// "no progress for {n} ms while a request was being read"
inline std::string stalled_read_text(std::chrono::milliseconds limit) {
  return fmt::format("no progress for {} ms while a request was being read", limit.count());
}

// One read_some that gives up after `limit`; a stall gives error::timed_out and 0 bytes.
template <class Socket>
boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some_within(
    Socket& socket, boost::asio::steady_timer& timer, boost::asio::mutable_buffer buffer,
    std::chrono::milliseconds limit) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  timer.expires_after(limit);
  auto outcome = co_await (socket.async_read_some(buffer, asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) co_return std::tuple{boost::system::error_code{asio::error::timed_out}, std::size_t{0}};
  co_return std::get<0>(outcome);
}

// Writes all of `bytes`: first offered to the kernel without waiting (the socket must be in
// non-blocking mode), so only a full send buffer makes the write wait, under `limit` per step.
// Fails with the socket error's message or "no progress for {n} ms while an answer was being
// written".
template <class Socket>
boost::asio::awaitable<std::expected<void, std::string>> write_all_within(Socket& socket,
                                                                          boost::asio::steady_timer& timer,
                                                                          std::string_view bytes,
                                                                          std::chrono::milliseconds limit) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code ec;
  std::size_t done = socket.write_some(asio::buffer(bytes), ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return std::unexpected(ec.message());
  while (done < bytes.size()) {
    timer.expires_after(limit);
    auto outcome = co_await (
        socket.async_write_some(asio::buffer(bytes.substr(done)), asio::as_tuple(asio::use_awaitable)) ||
        timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 1) {
      co_return std::unexpected(fmt::format("no progress for {} ms while an answer was being written", limit.count()));
    }
    auto [write_ec, n] = std::get<0>(outcome);
    if (write_ec) co_return std::unexpected(write_ec.message());
    if (n == 0) co_return std::unexpected(std::string{"failed to write whole buffer"});
    done += n;
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace dravolumen::rpc
