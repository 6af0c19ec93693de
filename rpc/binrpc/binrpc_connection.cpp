/*
 * Gives the two socket types ordinary overloads over one connection template, so their callers
 * need only the plain header and not the coroutine bodies.
 */
#include "rpc/binrpc/binrpc_connection.hpp"

#include "rpc/binrpc/binrpc_connection_impl.hpp"

namespace dravolumen::rpc {

boost::asio::awaitable<void> serve_rpc_connection(UnixStream stream, RpcConnectionServices services,
                                                  core::Bytes already_read, RpcConnectionOptions options, bool input_ended) {
  // Not a coroutine itself: the arguments move into the template's coroutine frame, which outlives
  // this call, and nothing runs until the returned awaitable is awaited.
  return serve_rpc_connection_on(std::move(stream), std::move(services), std::move(already_read), options,
                                 input_ended);
}

boost::asio::awaitable<void> serve_rpc_connection(TcpStream stream, RpcConnectionServices services,
                                                  core::Bytes already_read, RpcConnectionOptions options, bool input_ended) {
  return serve_rpc_connection_on(std::move(stream), std::move(services), std::move(already_read), options,
                                 input_ended);
}

}  // namespace dravolumen::rpc
