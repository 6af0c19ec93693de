#pragma once

// One connection of the JSON-RPC TCP port, which carries two wire forms. The first byte,
// peeked and left in the stream, decides once for the connection's whole life: "{" or "["
// is newline JSON-RPC (the Unix socket's line form, with a gate of the connection's own, the
// auth mode read as it starts); anything else, and an end of stream before any byte, is HTTP
// with the listener's shared router. Both forms see the origin of the peer's address: Loopback
// for 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104, Remote otherwise; no peer credentials.
// TCP_NODELAY is set on every connection. Included by the TCP listener and tests only: it brings
// in the Asio socket types.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "rpc/http/http_connection.hpp"
#include "rpc/http/http_router.hpp"
#include "rpc/jsonrpc/newline_jsonrpc.hpp"
#include "rpc/net/connection_limiter.hpp"

namespace dravolumen::rpc {

// What every connection of one listener shares, read-only.
struct TcpConnectionShared {
  std::shared_ptr<MethodDispatcher> dispatcher;  // before the router, which refers to it
  std::shared_ptr<DravoLumenRpcServer> server;  // the listener's facade value
  std::shared_ptr<const HttpRouter> router;
  GateFactory make_gate;                        // a newline connection's gate
  core::EnvLookup env;                          // where the newline connections read the auth mode
  NewlineOptions newline;
  HttpConnectionOptions http;
};

enum class TcpWireForm : std::uint8_t { Newline, Http };

// Newline exactly when a first byte was seen and (byte | 0x20) is "{": "{" and "[" only.
TcpWireForm tcp_wire_form(std::optional<unsigned char> first_byte);

// Loopback or Remote by the peer's address (the socket's descriptor).
CallerOrigin tcp_caller_origin(int fd);

// Serves the connection in its form to its end: success at the peer's end, else the error's text
// (an HTTP-side one as "httpserv error: {}"). The socket's executor must serialize its handlers
// (its own I/O loop, or a strand).
boost::asio::awaitable<std::expected<void, std::string>> handle_tcp_connection(boost::asio::ip::tcp::socket& socket,
                                                                             const std::string& peer,
                                                                             const TcpConnectionShared& shared);

// The connection's task: handle_tcp_connection, then the socket closed, then DEBUG "TCP
// connection ended" (peer, error) when it ended in error, then the slot returned.
boost::asio::awaitable<void> tcp_connection_task(boost::asio::ip::tcp::socket socket, std::string peer,
                                                 ConnectionSlot slot, std::shared_ptr<const TcpConnectionShared> shared);

}  // namespace dravolumen::rpc
