#pragma once

// The accept side shared by the two binary RPC servers: each accepted connection is checked
// for admission and served on the I/O loop it is dealt to, holding its limiter slot until it
// ends.
// Asio: included by the server sources only.

#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "rpc/binrpc/binrpc_connection.hpp"
#include "rpc/binrpc/binrpc_server_options.hpp"
#include "rpc/net/accept_loop.hpp"
#include "rpc/net/listener_task.hpp"
#include "rpc/net/peer_origin.hpp"

namespace dravolumen::rpc {

template <class Socket>
boost::asio::awaitable<void> serve_admitted_rpc_connection(Socket socket, ConnectionSlot slot,
                                                          RpcConnectionServices services, AdmissionCheck admit,
                                                          RpcConnectionOptions options) {
  if (admit && !admit(peer_info_of(socket.native_handle()))) {
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return;
  }
  // Named first: GCC 12 destroys temporaries of a co_await expression twice.
  auto connection = serve_rpc_connection(std::move(socket), std::move(services), core::Bytes{}, options);
  co_await std::move(connection);
  (void)slot;  // held until the connection has ended
}

// The callback accept_connections gives each connection to.
template <class Socket>
auto binrpc_connection_starter(IoLoops& loops, RpcConnectionServices services, const BinaryRpcServerOptions& options) {
  RpcConnectionOptions connection;
  connection.max_waiting_calls = options.max_waiting_calls;
  connection.max_waiting_bytes = options.max_waiting_bytes;
  connection.message_deadline = options.message_deadline;
  connection.stall = options.stall;
  connection.begun_requests = options.pools.begun_requests;
  return [&loops, services = std::move(services), admit = options.admit, connection](Socket accepted,
                                                                                     ConnectionSlot slot) {
    Socket socket = deal_to_loop(std::move(accepted), loops, slot);
    if (!socket.is_open()) return;
    auto executor = socket.get_executor();
    boost::asio::co_spawn(executor,
                          serve_admitted_rpc_connection(std::move(socket), std::move(slot), services, admit, connection),
                          boost::asio::detached);
  };
}

}  // namespace dravolumen::rpc
