#include "service/endpoint_probe.hpp"

#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

namespace dravolumen::service {
namespace {

namespace asio = boost::asio;

// Runs `io` until the connect finished or `timeout` passed; the socket is closed either way.
template <class Socket, class Start>
std::expected<void, std::string> probe_run(asio::io_context& io, Socket& socket, std::chrono::milliseconds timeout,
                                           Start start) {
  std::optional<boost::system::error_code> result;
  asio::steady_timer timer(io, timeout);
  timer.async_wait([&](const boost::system::error_code& ec) {
    if (!ec && !result) {
      result = asio::error::timed_out;
      boost::system::error_code ignored;
      socket.close(ignored);
    }
  });
  start([&](const boost::system::error_code& ec) {
    if (!result) result = ec;
    timer.cancel();
  });
  io.run();
  boost::system::error_code ignored;
  socket.close(ignored);
  if (result && *result) return std::unexpected(result->message());
  return {};
}

}  // namespace

std::expected<void, std::string> probe_endpoint(const core::TransportEndpoint& endpoint,
                                                std::chrono::milliseconds timeout) {
  asio::io_context io;
  if (const auto* uds = std::get_if<core::endpoint::Uds>(&endpoint)) {
    asio::local::stream_protocol::socket socket(io);
    return probe_run(io, socket, timeout, [&](auto done) {
      socket.async_connect(asio::local::stream_protocol::endpoint(uds->path), done);
    });
  }
  if (const auto* tcp = std::get_if<core::endpoint::Tcp>(&endpoint)) {
    boost::system::error_code ec;
    asio::ip::tcp::resolver resolver(io);
    auto targets = resolver.resolve(tcp->host, std::to_string(tcp->port), ec);
    if (ec) return std::unexpected(ec.message());
    asio::ip::tcp::socket socket(io);
    return probe_run(io, socket, timeout, [&](auto done) {
      asio::async_connect(socket, targets, [done](const boost::system::error_code& e, const auto&) { done(e); });
    });
  }
  return std::unexpected(std::string("unsupported endpoint"));
}

}  // namespace dravolumen::service
