/*
 * Builds the state that a listening server shares with its accept task and gives access to it.
 * ListenerCore moves the bound listener into one heap-allocated ListenerState, and its accessors
 * read through that pointer without a null check. When the last holder lets go, the state's
 * destructor decides whether the never-started hook is due.
 */
#include "rpc/net/listener_core.hpp"

#include <utility>

namespace dravolumen::rpc {

template <class Listener>
ListenerState<Listener>::ListenerState(Listener bound, std::size_t max_connections, NeverStarted if_never_started)
    : listener(std::move(bound)), limiter(max_connections), if_never_started(if_never_started) {}

template <class Listener>
ListenerState<Listener>::~ListenerState() {
  // Runs in the destructor body because `listener` is still intact here; members are destroyed
  // only afterwards. A null hook skips the step.
  if (!started && if_never_started) if_never_started(listener);
}

template <class Listener>
ListenerCore<Listener>::ListenerCore(Listener bound, std::size_t max_connections,
                                     typename ListenerState<Listener>::NeverStarted if_never_started)
    : state_(std::make_shared<ListenerState<Listener>>(std::move(bound), max_connections, if_never_started)) {}

template <class Listener>
ShutdownSender ListenerCore<Listener>::shutdown_sender() const {
  return state_->shutdown.sender();
}

template <class Listener>
ConnectionLimiter& ListenerCore<Listener>::connections() const {
  return state_->limiter;
}

template <class Listener>
std::uint16_t ListenerCore<Listener>::port() const
  requires std::same_as<Listener, TcpListener>
{
  return state_->listener.port();
}

template <class Listener>
const std::string& ListenerCore<Listener>::local_address() const
  requires std::same_as<Listener, TcpListener>
{
  return state_->listener.address_text();
}

template <class Listener>
const std::filesystem::path& ListenerCore<Listener>::path() const
  requires std::same_as<Listener, UnixListener>
{
  return state_->listener.file().path;
}

// The header declares these four instantiations extern, so another listener type needs its lines
// in both places or its users fail to link.
template struct ListenerState<TcpListener>;
template struct ListenerState<UnixListener>;
template class ListenerCore<TcpListener>;
template class ListenerCore<UnixListener>;

}  // namespace dravolumen::rpc
