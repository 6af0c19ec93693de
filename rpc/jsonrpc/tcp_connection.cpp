/*
 * Serves one accepted TCP connection as newline JSON-RPC or HTTP, chosen by a first byte that is
 * looked at but not taken. The task coroutine owns the socket, the peer text and the connection
 * slot, and lends the first two to the handler, which sets the socket option, waits, peeks and
 * then runs a single serving loop to its end. Errors travel upwards as text, and the task closes
 * the socket before it logs them.
 */
#include "rpc/jsonrpc/tcp_connection.hpp"

#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/base/log_targets.hpp"
#include "rpc/net/peer_origin.hpp"
#include "rpc/net/stall_io.hpp"

namespace dravolumen::rpc {

namespace asio = boost::asio;

TcpWireForm tcp_wire_form(std::optional<unsigned char> first_byte) {
  // Setting bit 0x20 folds "[" (0x5B) onto "{" (0x7B), so one comparison covers both openings. An
  // absent byte fails the first test and falls through to HTTP.
  if (first_byte && (*first_byte | 0x20) == 0x7B) return TcpWireForm::Newline;
  return TcpWireForm::Http;
}

CallerOrigin tcp_caller_origin(int fd) {
  return peer_info_of(fd).origin == PeerOrigin::Loopback ? CallerOrigin::Loopback : CallerOrigin::Remote;
}

asio::awaitable<std::expected<void, std::string>> handle_tcp_connection(asio::ip::tcp::socket& socket,
                                                                      const std::string& peer,
                                                                      const TcpConnectionShared& shared) {
  boost::system::error_code ec;
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) co_return std::unexpected(ec.message());

  // Waiting for the first byte has no time limit: a pre-connected client may stay silent.
  auto [wait_ec] = co_await socket.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
  if (wait_ec) co_return std::unexpected(wait_ec.message());
  unsigned char byte = 0;
  // Peeking leaves the byte queued, so the chosen loop still reads its input from the beginning. A
  // peer that closed without sending gives eof and a count of 0, which becomes an empty optional
  // below instead of an error.
  const std::size_t peeked = socket.receive(asio::buffer(&byte, 1), asio::socket_base::message_peek, ec);
  if (ec && ec != asio::error::eof) co_return std::unexpected(ec.message());
  const std::optional<unsigned char> first = peeked == 1 ? std::optional{byte} : std::nullopt;
  const CallerOrigin origin = tcp_caller_origin(socket.native_handle());

  if (tcp_wire_form(first) == TcpWireForm::Newline) {
    core::log::kJsonRpcTcp.debug("detected newline JSON-RPC", {{"peer", peer}});
    const MethodGate gate = shared.make_gate(auth_mode_from_env(shared.env));
    // The gate, the caller and the scope are locals of this coroutine, so they stay alive while
    // the serving loop is suspended.
    const CallerContext caller{std::nullopt, std::nullopt, std::nullopt, origin};
    const JsonRpcScope scope{*shared.dispatcher, shared.server, gate, caller};
    auto serving = serve_newline_jsonrpc(socket, std::string{}, scope, shared.newline);
    auto served = co_await std::move(serving);
    co_return served;
  }
  core::log::kJsonRpcTcp.debug("detected HTTP", {{"peer", peer}});
  // Named: GCC 12 destroys a temporary handed to a coroutine's by-value parameter twice.
  std::string nothing_read;
  auto serving = serve_http_connection(socket, std::move(nothing_read), *shared.router, origin, shared.http);
  auto served = co_await std::move(serving);
  // Only errors of the HTTP side get this prefix; those of the newline form are returned
  // unchanged.
  if (!served) co_return std::unexpected(fmt::format("httpserv error: {}", served.error()));
  co_return served;
}

asio::awaitable<void> tcp_connection_task(asio::ip::tcp::socket socket, std::string peer, ConnectionSlot slot,
                                          std::shared_ptr<const TcpConnectionShared> shared) {
  std::expected<void, std::string> result;
  try {
    auto handling = handle_tcp_connection(socket, peer, *shared);
    result = co_await std::move(handling);
  } catch (const std::exception& error) {
    // An exception becomes an ordinary error text here, so the close and the log line below are
    // reached on this path too.
    result = std::unexpected(std::string{error.what()});
  }
  boost::system::error_code ignored;
  // The overload with an error code does not throw, and a failed close must not replace the result
  // of serving.
  socket.close(ignored);
  if (!result) {
    // A cut for a time limit is a WARN, as on every transport; a peer that went away is not.
    const auto level = is_time_limit_text(result.error()) ? core::log::Level::Warn : core::log::Level::Debug;
    core::log::write(level, core::log::kJsonRpcTcp.target(), "TCP connection ended",
                     {{"peer", peer}, {"error", result.error()}});
  }
  (void)slot;  // returned as the task's frame goes
}

}  // namespace dravolumen::rpc
