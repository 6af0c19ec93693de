#pragma once

// What every listener server of the service holds the same way, whatever it serves: the bound
// listening socket (TCP or Unix), the limiter of its connections, its own shutdown channel and
// whether it has started. A server derives from ListenerCore<Listener> and keeps beside it only
// what is its own: how it starts a connection, its texts, what it removes when it stops.
//
// The state lives on the heap and is shared with the server's accept task
// (start_listener_task, rpc/net/listener_task.hpp), so a server may be moved, and may be
// dropped while it serves: the task keeps its limiter and channel until it ends.
//
// Movable, not copyable; a moved-from server may only be assigned to or destroyed.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "rpc/net/connection_limiter.hpp"
#include "rpc/net/shutdown_channel.hpp"
#include "rpc/net/tcp_listener.hpp"
#include "rpc/net/unix_listener.hpp"

namespace dravolumen::rpc {

// The part a server and its accept task share.
template <class Listener>
struct ListenerState {
  // Removes what binding left behind (a socket file) when the server is dropped unstarted.
  using NeverStarted = void (*)(const Listener&);

  ListenerState(Listener bound, std::size_t max_connections, NeverStarted if_never_started);
  ListenerState(const ListenerState&) = delete;
  ListenerState& operator=(const ListenerState&) = delete;
  // Runs `if_never_started` when the accept task never took the listener.
  ~ListenerState();

  Listener listener;  // the listening socket until the accept task takes its descriptor
  ConnectionLimiter limiter;
  ShutdownChannel shutdown;
  bool started = false;
  NeverStarted if_never_started = nullptr;
};

template <class Listener>
class ListenerCore {
 public:
  ListenerCore(ListenerCore&&) noexcept = default;
  ListenerCore& operator=(ListenerCore&&) noexcept = default;
  ListenerCore(const ListenerCore&) = delete;
  ListenerCore& operator=(const ListenerCore&) = delete;
  ~ListenerCore() = default;

  // A further sender of the server's own shutdown channel.
  ShutdownSender shutdown_sender() const;
  // The connections it holds, for a stop that drains them.
  ConnectionLimiter& connections() const;

  // The bound port: port 0 asked shows the port the system chose.
  std::uint16_t port() const
    requires std::same_as<Listener, TcpListener>;
  // The bound address as the listening line shows it ("127.0.0.1:9401", "[::1]:9401").
  const std::string& local_address() const
    requires std::same_as<Listener, TcpListener>;
  // The socket file's path.
  const std::filesystem::path& path() const
    requires std::same_as<Listener, UnixListener>;

 protected:
  // At most `max_connections` at once. `if_never_started`: see ListenerState.
  ListenerCore(Listener bound, std::size_t max_connections,
               typename ListenerState<Listener>::NeverStarted if_never_started = nullptr);

  // For the server's start(), which hands it to start_listener_task.
  const std::shared_ptr<ListenerState<Listener>>& state() const { return state_; }

 private:
  std::shared_ptr<ListenerState<Listener>> state_;
};

extern template struct ListenerState<TcpListener>;
extern template struct ListenerState<UnixListener>;
extern template class ListenerCore<TcpListener>;
extern template class ListenerCore<UnixListener>;

}  // namespace dravolumen::rpc
