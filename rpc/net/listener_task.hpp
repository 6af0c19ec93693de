#pragma once

// What every listener of the service does the same way: its accept task runs on the first I/O
// loop, each accepted connection is dealt to a loop of its own choosing (in turn) where it
// lives its whole life, and a stop reaches the connection through its slot. The servers' state
// is their ListenerCore (rpc/net/listener_core.hpp). Asio: include from server sources only.

#include <fcntl.h>

#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>

#include "core/base/log.hpp"
#include "core/base/log_targets.hpp"
#include "rpc/net/accept_loop.hpp"
#include "rpc/net/adopt_socket.hpp"
#include "rpc/net/connection_limiter.hpp"
#include "rpc/net/io_loops.hpp"
#include "rpc/net/listener_core.hpp"
#include "rpc/net/shutdown_channel.hpp"
#include "rpc/net/tcp_listener.hpp"
#include "rpc/net/unix_listener.hpp"

namespace dravolumen::rpc {

// The acceptor that takes a bound listener's descriptor over, on `loop`.
inline std::shared_ptr<boost::asio::ip::tcp::acceptor> adopt_listener(boost::asio::io_context& loop,
                                                                      TcpListener& listener) {
  auto acceptor = std::make_shared<boost::asio::ip::tcp::acceptor>(loop);
  acceptor->assign(listener.ipv6() ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4(), listener.release());
  return acceptor;
}

inline std::shared_ptr<boost::asio::local::stream_protocol::acceptor> adopt_listener(boost::asio::io_context& loop,
                                                                                     UnixListener& listener) {
  auto acceptor = std::make_shared<boost::asio::local::stream_protocol::acceptor>(loop);
  acceptor->assign(boost::asio::local::stream_protocol(), listener.release());
  return acceptor;
}

// The accept task itself. Its frame holds the server's callables: see accept_loop.hpp for why
// GCC's subobject-linkage warning is wrong here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif
template <class Listener, class Acceptor, class OnConnection, class AfterStop>
boost::asio::awaitable<void> run_listener_task(std::shared_ptr<ListenerState<Listener>> state,
                                               std::shared_ptr<Acceptor> acceptor, ShutdownPolicy policy,
                                               AcceptLoopTexts texts, OnConnection on_connection,
                                               AfterStop after_stop) {
  ShutdownReceiver shutdown = state->shutdown.receiver();
  // Every argument named first: GCC 12 destroys temporaries of a co_await expression twice.
  auto accepting = accept_until_shutdown(acceptor, shutdown, policy, state->limiter, texts, std::move(on_connection));
  co_await std::move(accepting);
  after_stop();
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Starts a server's accept task, once (a later call does nothing): the listening descriptor
// goes to an acceptor on the first loop, which accepts until the server's channel asks it to
// stop under `policy`, with the server's `texts` (accept_loop.hpp), giving each connection to
// `on_connection(socket, slot)`. After the listener is closed, `after_stop()` runs on that loop,
// then `on_stopped`. The task holds `state` until it has ended.
template <class Listener, class OnConnection, class AfterStop>
void start_listener_task(IoLoops& loops, const std::shared_ptr<ListenerState<Listener>>& state,
                         ShutdownPolicy policy, AcceptLoopTexts texts, OnConnection on_connection,
                         AfterStop after_stop, std::function<void()> on_stopped) {
  if (state->started) return;
  state->started = true;
  auto acceptor = adopt_listener(loops.loop(0), state->listener);
  auto executor = acceptor->get_executor();
  auto task = run_listener_task(state, std::move(acceptor), policy, texts, std::move(on_connection),
                                std::move(after_stop));
  boost::asio::co_spawn(executor, std::move(task), [on_stopped = std::move(on_stopped)](std::exception_ptr) {
    if (on_stopped) on_stopped();
  });
}

// The accepted socket on the loop its connection will live on (the next in turn), marked
// close-on-exec, its slot watching it there. An empty socket when it could not be moved (the
// slot then goes back with it).
template <class Socket>
Socket deal_to_loop(Socket accepted, IoLoops& loops, ConnectionSlot& slot) {
  boost::asio::io_context& loop = loops.next();
  boost::system::error_code ec;
  const auto protocol = accepted.local_endpoint(ec).protocol();
  if (ec) return Socket(loop);
  const int fd = accepted.release(ec);
  if (ec) return Socket(loop);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  auto adopted = adopt_socket<Socket>(loop.get_executor(), protocol, fd);
  if (!adopted) {
    core::log::kRpcNet.warn("connection dropped: cannot register its socket", {{"error", adopted.error().message()}});
    return Socket(loop);
  }
  Socket socket = std::move(*adopted);
  slot.watch([executor = loop.get_executor()](std::function<void()> run) { boost::asio::post(executor, std::move(run)); },
             fd);
  return socket;
}

}  // namespace dravolumen::rpc
