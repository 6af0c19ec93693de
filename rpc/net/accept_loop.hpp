#pragma once

// The accept loop every listener of the service runs. Asio: include from server sources only.
//
//   - A connection aborted by its peer before it was accepted is skipped.
//   - Any other accept error is logged at WARN with the server's text (field error), and
//     accepting pauses 100 ms, doubling up to 1 s while errors persist (EMFILE and the like
//     must not spin a core); a successful accept resets the pause. A failed accept never ends
//     the loop.
//   - Each accepted connection takes a slot of the limiter without waiting; with none free it
//     is closed at once, with nothing written, and the server's WARN is logged.
//   - The loop ends when the acceptor is closed. accept_until_shutdown closes it when the
//     shutdown channel asks for it.
//
// The acceptor's executor must be a strand (or a one-thread context): the shutdown close and
// the loop run on it. Arguments taken by reference (the acceptor, the limiter) must outlive
// the loop.

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/log.hpp"
#include "rpc/net/connection_limiter.hpp"
#include "rpc/net/shutdown_channel.hpp"

// GCC gives a coroutine's frame the linkage of the callables it holds, and warns when a
// callable from an anonymous namespace (a server's lambda, as usual) ends up in the frame of a
// template from a header. Each frame is made and used inside the one source that instantiates
// it, so nothing crosses sources.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif

namespace dravolumen::rpc {

struct AcceptLoopTexts {
  core::log::Source log;           // the server's module
  std::string_view accept_failed;  // e.g. "binrpc accept failed"
  std::string_view limit_reached;  // e.g. "binrpc UDS connection rejected: limit reached"
  bool log_peer = false;           // add the peer address (field peer) to the limit WARN
};

inline constexpr std::chrono::milliseconds kAcceptPauseFirst{100};
inline constexpr std::chrono::milliseconds kAcceptPauseMax{1000};

enum class ShutdownPolicy : std::uint8_t {
  OnTrue,               // serve until true; a channel without senders is ignored
  OnTrueOrSendersGone,  // also stop when every sender is gone
};

// Accepts until the acceptor is closed. `on_connection(socket, slot)` starts the
// connection's own task and returns at once.
template <class Acceptor, class OnConnection>
boost::asio::awaitable<void> accept_connections(Acceptor& acceptor, ConnectionLimiter& limiter,
                                                AcceptLoopTexts texts, OnConnection on_connection) {
  namespace asio = boost::asio;
  asio::steady_timer pause(acceptor.get_executor());
  std::chrono::milliseconds next_pause = kAcceptPauseFirst;
  while (acceptor.is_open()) {
    auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (!acceptor.is_open()) break;
    if (error) {
      if (error == asio::error::connection_aborted || error == asio::error::operation_aborted) continue;
      texts.log.warn(texts.accept_failed, {{"error", error.message()}});
      pause.expires_after(next_pause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      next_pause = std::min(next_pause * 2, kAcceptPauseMax);
      continue;
    }
    next_pause = kAcceptPauseFirst;
    auto slot = limiter.try_acquire();
    if (!slot) {
      if (texts.log_peer) {
        std::ostringstream peer;
        boost::system::error_code ignored;
        peer << socket.remote_endpoint(ignored);
        texts.log.warn(texts.limit_reached, {{"peer", peer.str()}});
      } else {
        texts.log.warn(texts.limit_reached);
      }
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    on_connection(std::move(socket), std::move(*slot));
  }
}

// accept_connections until the shutdown channel asks to stop; then the acceptor is closed
// and the function returns. Connections already accepted are not touched.
template <class Acceptor, class OnConnection>
boost::asio::awaitable<void> accept_until_shutdown(std::shared_ptr<Acceptor> acceptor,
                                                   ShutdownReceiver shutdown, ShutdownPolicy policy,
                                                   ConnectionLimiter& limiter, AcceptLoopTexts texts,
                                                   OnConnection on_connection) {
  std::weak_ptr<Acceptor> weak = acceptor;
  auto executor = acceptor->get_executor();
  ShutdownSubscription subscription = shutdown.subscribe([weak, executor, policy](ShutdownEvent event) {
    if (event == ShutdownEvent::SendersGone && policy == ShutdownPolicy::OnTrue) return;
    boost::asio::post(executor, [weak] {
      if (auto strong = weak.lock()) {
        boost::system::error_code ignored;
        strong->close(ignored);
      }
    });
  });
  co_await accept_connections(*acceptor, limiter, texts, std::move(on_connection));
}

}  // namespace dravolumen::rpc

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
