#pragma once

// What every listener of the service does the same way: its accept task runs on the first I/O
// loop, each accepted connection is dealt to a loop of its own choosing (in turn) where it
// lives its whole life, and a stop reaches the connection through its slot. Asio: include from
// server sources only.

#include <fcntl.h>

#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "rpc/net/connection_limiter.hpp"
#include "rpc/net/io_loops.hpp"

namespace dravolumen::rpc {

// Gives the listening descriptor `fd` to an acceptor of `protocol` on the first loop and starts
// `task(acceptor)` there; `on_stopped` runs (on that loop) once the task has ended.
template <class Acceptor, class Task>
void start_listener_task(IoLoops& loops, typename Acceptor::protocol_type protocol, int fd, Task task,
                         std::function<void()> on_stopped) {
  auto acceptor = std::make_shared<Acceptor>(loops.loop(0));
  acceptor->assign(protocol, fd);
  boost::asio::co_spawn(acceptor->get_executor(), task(acceptor),
                        [on_stopped = std::move(on_stopped)](std::exception_ptr) {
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
  Socket socket(loop, protocol, fd);
  slot.watch([executor = loop.get_executor()](std::function<void()> run) { boost::asio::post(executor, std::move(run)); },
             fd);
  return socket;
}

}  // namespace dravolumen::rpc
