/*
 * Decides from the first bytes of a Unix socket connection how it is served, and hands those bytes
 * on to the chosen server. A task coroutine runs the handler, which reads the credentials, strips
 * an optional two-byte signal and then goes to the family handshake, the protocol offer or the
 * newline loop. One wait rule, fixed at accept time, governs the reads made while deciding.
 * Whoever takes over receives the unread bytes together with the flag that the input has ended,
 * because both would otherwise be lost with the reader.
 */
#include "rpc/jsonrpc/uds_connection.hpp"

#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/base/log_targets.hpp"
#include "core/base/utf8.hpp"
#include "rpc/handshake/zelq_connection.hpp"
#include "rpc/jsonrpc/capability_verifier.hpp"
#include "rpc/jsonrpc/method_gate.hpp"
#include "rpc/jsonrpc/protocol_negotiation.hpp"
#include "rpc/jsonrpc/uds_routing.hpp"
#include "rpc/net/stall_io.hpp"
#include "rpc/net/stream_reader.hpp"
#include "rpc/service/dravolumen_rpc_server.hpp"

namespace dravolumen::rpc {

namespace asio = boost::asio;

// Named, not anonymous: coroutine frames of the exported functions hold these.
namespace uds_connection_detail {

using UdsReader = StreamReader<UnixStream>;

// How the router's reads wait: before a family client has proven the seed, its whole time runs
// from the accept (a connection that never speaks holds its slot no longer); otherwise waiting
// for the first byte is unlimited and a begun offer or signal is under the stall rule.
ReadWait uds_connection_wait(const UdsConnectionShared& shared, std::chrono::steady_clock::time_point accepted) {
  // Without a required handshake there is no absolute deadline, and only the stall and message
  // limits of the newline options apply.
  ReadWait wait{std::nullopt, {}, shared.newline.stall_timeout, shared.newline.message_deadline};
  if (shared.handshake_required) {
    // This is a point in time, not a duration, so successive reads that share the wait use up one
    // allowance instead of starting a new one each.
    wait.deadline = accepted + shared.handshake_timeout;
    wait.deadline_text = zelq_handshake_limit_text(shared.handshake_timeout);
  }
  return wait;
}

// A connection that opened with "P": its first line may be an offer, read through `reader`
// (which holds what has been read so far) under `wait`.
asio::awaitable<NewlineResult> uds_connection_negotiate(UnixStream& stream, UdsReader& reader,
                                                        std::optional<PeerCredentials> peer,
                                                        const UdsConnectionShared& shared, const ReadWait& wait) {
  // The bytes read for routing may already hold the whole line, so they are measured before any
  // further read. A length of zero also leaves the loop: it is a final answer, unlike an empty
  // optional.
  std::optional<std::size_t> length = offer_line_length(reader.unread(), reader.input_ended());
  while (!length) {
    auto reading = reader.read_more(kMaxOfferLineBytes, true, wait);
    auto more = co_await std::move(reading);
    if (!more) co_return std::unexpected(std::move(more.error().text));
    length = offer_line_length(reader.unread(), reader.input_ended());
  }
  bool at_end = reader.input_ended();
  std::string in = reader.take_unread();
  // This view points into the buffer that is moved or shortened further down, so it must not be
  // used past the parsing.
  const std::string_view line(in.data(), *length);
  std::optional<std::vector<ProtocolChoice>> offered;
  // The bytes come from the peer, so they are checked as UTF-8 before the parser sees them. A zero
  // length skips parsing, and the text is then treated as JSON-RPC.
  if (*length > 0 && core::is_valid_utf8(line)) offered = parse_protocols_offer(line);
  if (!offered) {
    // No offer: the collected bytes are the start of the first JSON-RPC line.
    auto serving = serve_uds_newline(stream, std::move(in), at_end, peer, CallerOrigin::Unix, shared);
    NewlineResult result = co_await std::move(serving);
    co_return result;
  }

  const ProtocolChoice choice = choose_protocol(*offered);
  const std::string reply = protocol_reply_line(choice);
  auto [write_error, written] = co_await asio::async_write(stream, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
  if (write_error) co_return std::unexpected(write_error.message());
  if (written != reply.size()) co_return std::unexpected(std::string{"failed to write whole buffer"});
  core::log::kJsonRpcUdsConnection.info("G65 protocol negotiated", {{"selected", protocol_name(choice)}, {"client", protocol_names(*offered)}});
  // Only the offer is removed, since a client may send its first request without waiting for the
  // reply. With 50 bytes collected and a 20-byte offer line, the remaining 30 go to the selected
  // protocol.
  in.erase(0, *length);

  if (choice == ProtocolChoice::JsonRpc) {
    core::log::kJsonRpcUdsConnection.debug("G65: JSON-RPC explicitly negotiated, proceeding");
    auto serving = serve_uds_newline(stream, std::move(in), at_end, peer, CallerOrigin::Unix, shared);
    NewlineResult result = co_await std::move(serving);
    co_return result;
  }
  core::log::kJsonRpcUdsConnection.info("G65: serving binrpc binary on negotiated UDS connection");
  core::Bytes rest(in.begin(), in.end());
  // The gate's mode as this connection's JSON-RPC gate reads it, at the connection's start.
  RpcConnectionServices services{shared.server, shared.pools, {auth_mode_from_env(), CallerOrigin::Unix}};
  // The binary RPC connection reports its own errors; its end is a successful one here.
  auto serving = serve_rpc_connection(std::move(stream), std::move(services), std::move(rest), shared.binrpc, at_end);
  co_await std::move(serving);
  co_return NewlineResult{};
}

}  // namespace uds_connection_detail

using namespace uds_connection_detail;

// The auth mode is read on each call, so every connection gets the mode in force when its gate is
// built. Without a server the registry pointer stays null and is passed on as such.
MethodGate uds_connection_gate(const UdsConnectionShared& shared) {
  std::shared_ptr<const core::DiscoveryRegistry> registry;
  if (shared.server) registry = shared.server->engine()->discovery_registry();
  return build_method_gate(auth_mode_from_env(), std::move(registry), shared.pools);
}

asio::awaitable<NewlineResult> serve_uds_newline(UnixStream& stream, std::string prefix, bool at_end,
                                                 std::optional<PeerCredentials> peer, CallerOrigin origin,
                                                 const UdsConnectionShared& shared) {
  // The gate and the caller are kept in this frame because the scope built from them is in use
  // until the serving loop ends.
  const MethodGate gate = uds_connection_gate(shared);
  const CallerContext caller{std::nullopt, std::nullopt, peer, origin};
  const JsonRpcScope scope{*shared.dispatcher, shared.server, gate, caller};
  auto serving = serve_newline_jsonrpc(stream, std::move(prefix), scope, shared.newline, at_end);
  NewlineResult result = co_await std::move(serving);
  co_return result;
}

asio::awaitable<NewlineResult> handle_uds_connection(UnixStream stream, const UdsConnectionShared& shared) {
  // The clock is read before anything else, so the handshake allowance also covers the credential
  // lookup and the routing reads.
  const auto accepted = std::chrono::steady_clock::now();
  std::optional<PeerCredentials> peer = read_peer_credentials(stream.native_handle());
  // Missing credentials do not end the connection: it goes on with an empty peer. The process id
  // can be absent on its own, and is then logged as "none".
  if (peer) {
    core::log::kJsonRpcUdsConnection.debug("UDS peer credentials (G63)",
                     {{"uid", peer->uid}, {"gid", peer->gid}, {"pid", peer->pid ? std::to_string(*peer->pid) : "none"}});
  } else {
    core::log::kJsonRpcUdsConnection.debug("peer_cred unavailable, using anonymous UDS context",
                     {{"error", std::system_category().message(errno)}});
  }

  UdsReader reader(stream, {}, false, shared.newline.begun_requests);
  const ReadWait wait = uds_connection_wait(shared, accepted);
  auto first_reading = reader.fill(wait);
  auto first = co_await std::move(first_reading);
  // A timeout is let through when a handshake is required, because the handshake has to answer it
  // below. Any other read error, and a timeout without a handshake, ends the connection here.
  if (!first && !(shared.handshake_required && first.error().kind == StreamReadKind::TimedOut)) {
    co_return std::unexpected(std::move(first.error().text));
  }
  // A lone "{" is routed at once, while a lone 0xEC or 0xED waits for its partner. If the stream
  // ends first, that single byte is not a signal and stays in the input.
  if (first && *first && routing_needs_second_byte(reader.unread())) {
    auto second_reading = reader.read_more(2, true, wait);
    auto second = co_await std::move(second_reading);
    if (!second && !(shared.handshake_required && second.error().kind == StreamReadKind::TimedOut)) {
      co_return std::unexpected(std::move(second.error().text));
    }
  }
  const bool at_end = reader.input_ended();
  std::string in = reader.take_unread();
  // A family connection past its time is failed by the handshake, which answers it as every
  // handshake failure is answered.
  if (shared.handshake_required && !at_end && std::chrono::steady_clock::now() >= *wait.deadline) {
    auto serving = serve_zelq_connection(stream, std::move(in), false, peer, shared, accepted);
    NewlineResult result = co_await std::move(serving);
    co_return result;
  }

  bool after_signal = false;
  if (starts_with_signal(in)) {
    core::log::kJsonRpcUdsConnection.debug("kesp-flare signal accepted, proceeding with protocol detection",
                     {{"signal", fmt::format("0x{:02X}", static_cast<unsigned char>(in[0]))},
                      {"sub_type", fmt::format("0x{:02X}", static_cast<unsigned char>(in[1]))}});
    // The signal is removed before routing, so the router judges the byte behind it. For 0xEC,
    // 0x01, "P" it sees "P" with after_signal set, which is newline JSON-RPC and not an offer.
    in.erase(0, 2);
    after_signal = true;
  }

  switch (route_uds_connection(in, after_signal, shared.handshake_required)) {
    case UdsRoute::Handshake: {
      auto serving = serve_zelq_connection(stream, std::move(in), at_end, peer, shared, accepted);
      NewlineResult result = co_await std::move(serving);
      co_return result;
    }
    case UdsRoute::Negotiation: {
      // The first reader has given its bytes away, so a new one is seeded with what is left after
      // routing. It is a named local because the negotiation holds it by reference across its
      // suspensions.
      UdsReader offer(stream, std::move(in), at_end, shared.newline.begun_requests);
      auto serving = uds_connection_negotiate(stream, offer, peer, shared, wait);
      NewlineResult result = co_await std::move(serving);
      co_return result;
    }
    case UdsRoute::NewlineJsonRpc:
      break;
  }
  auto serving = serve_uds_newline(stream, std::move(in), at_end, peer, CallerOrigin::Unix, shared);
  NewlineResult result = co_await std::move(serving);
  co_return result;
}

asio::awaitable<void> uds_connection_task(UnixStream stream, ConnectionSlot slot,
                                          std::shared_ptr<const UdsConnectionShared> shared) {
  NewlineResult result;
  try {
    // The stream moves into the handler's own frame and ends with it, so there is no explicit
    // close in this task.
    auto handling = handle_uds_connection(std::move(stream), *shared);
    result = co_await std::move(handling);
  } catch (const std::exception& error) {
    result = std::unexpected(std::string{error.what()});
  }
  if (!result) core::log::kJsonRpcUdsConnection.warn("UDS connection error", {{"error", result.error()}});
  (void)slot;  // held until the connection has ended
}

}  // namespace dravolumen::rpc
