#pragma once

// The client side of a binary RPC connection, free of any one service's types: it frames
// calls and cancellations, matches replies to calls by id and enforces deadlines. A service's
// client stub (DravoLumenRpcClient) encodes its requests into message bytes and decodes the
// response bytes it gets back; clients of other binary RPC services reuse this channel.
//
//   call      variant 0; the time left until the deadline (seconds varint, nanoseconds
//             varint), the trace id (16 bytes), span id varint, sampling varint, the call id
//             varint, then the message bytes
//   cancel    variant 1; trace id, span id, sampling, the call id
//   reply     call id varint; 0 then the response bytes, or 1 then a failure kind (zigzag)
//             and its text
//
// Thread-safe and blocking: each call waits for its reply on the calling thread, while the
// outbound loop it was given (rpc/net/outbound_loop.hpp), shared with other channels, writes
// and reads. At most 1000 calls are in flight and 100
// wait to be sent; a call beyond that waits for room (until its deadline).

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/bytes.hpp"
#include "core/clients/transport/stop_signal.hpp"
#include "rpc/net/outbound_loop.hpp"

namespace dravolumen::rpc {

// The channel's own failures; message() gives the texts clients show.
enum class RpcClientError : std::uint8_t {
  AlreadyShutdown,   // "the connection to the server was already shutdown"
  BufferFailed,      // "the client failed to buffer the request in the underlying transport"
  Disconnected,      // "the channel was disconnected due to a critical error"
  DeadlineExceeded,  // "the request exceeded its deadline"
  ServerAborted,     // "the server aborted request processing"
};

std::string_view rpc_client_error_text(RpcClientError error);

struct TcpAddress {
  std::string host;  // a literal IPv4 or IPv6 address
  std::uint16_t port = 0;
  friend bool operator==(const TcpAddress&, const TcpAddress&) = default;
};
struct UnixAddress {
  std::filesystem::path path;
  friend bool operator==(const UnixAddress&, const UnixAddress&) = default;
};
using RpcClientAddress = std::variant<TcpAddress, UnixAddress>;

// "192.168.1.2:9400", "[::1]:9400" (no name is resolved), or a Unix socket path (absolute,
// or "unix:" followed by a path). Fails with "invalid socket address syntax".
std::expected<RpcClientAddress, std::string> parse_rpc_client_address(std::string_view text);

// "127.0.0.1:9400", "[::1]:9400", or the socket path.
std::string rpc_client_address_text(const RpcClientAddress& address);

struct RpcCallTrace {
  std::array<std::uint8_t, 16> trace_id{};
  std::uint64_t span_id = 0;
  std::uint32_t sampling = 0;
};

class RpcClientChannel {
 public:
  struct Limits {
    std::size_t max_in_flight = 1000;
    std::size_t max_waiting = 100;
  };

  struct Options {
    Limits limits;
    // The loop the connection runs on; none: a loop of the channel's own (a one-shot client).
    std::shared_ptr<OutboundLoop> loop;
    // Ends the connect at once ("the service is stopping"), and once connected closes the
    // channel (calls in flight fail with AlreadyShutdown); none: only the time limits. Must
    // outlive the channel.
    const core::StopSignal* stop = nullptr;
  };

  // Connects within `connect_timeout` (the process's one outbound connect,
  // core::connect_endpoint; TCP_NODELAY on a TCP connection); fails with the OS error's text
  // ("Connection refused", "No such file or directory", "Connection timed out", …).
  static std::expected<std::unique_ptr<RpcClientChannel>, std::string> connect(
      const RpcClientAddress& address, std::chrono::milliseconds connect_timeout, Options options);
  static std::expected<std::unique_ptr<RpcClientChannel>, std::string> connect(
      const RpcClientAddress& address, std::chrono::milliseconds connect_timeout, Limits limits) {
    return connect(address, connect_timeout, Options{limits});
  }
  static std::expected<std::unique_ptr<RpcClientChannel>, std::string> connect(
      const RpcClientAddress& address, std::chrono::milliseconds connect_timeout) {
    return connect(address, connect_timeout, Options{});
  }

  // Closes the connection (on the loop; a loop of the channel's own is finished and joined);
  // calls still waiting fail with AlreadyShutdown.
  ~RpcClientChannel();
  RpcClientChannel(const RpcClientChannel&) = delete;
  RpcClientChannel& operator=(const RpcClientChannel&) = delete;

  // Sends one call and waits for its reply's response bytes. At the deadline the call fails
  // with DeadlineExceeded and a cancellation is sent; a reply with the failure outcome gives
  // ServerAborted; a broken connection gives Disconnected to the calls in flight and
  // AlreadyShutdown to every later call; a message that cannot be framed gives BufferFailed.
  std::expected<core::Bytes, RpcClientError> call(std::chrono::steady_clock::time_point deadline,
                                                  const RpcCallTrace& trace, core::ByteView message);

  // False once the connection has broken or been shut: every later call fails at once.
  bool is_open() const;

  // Closes the connection now: calls in flight fail with AlreadyShutdown, later ones too.
  // Safe while other threads call; the channel is still destroyed as usual.
  void close();

  struct Impl;

 private:
  RpcClientChannel(std::shared_ptr<OutboundLoop> loop, bool own_loop, std::shared_ptr<Impl> impl)
      : loop_(std::move(loop)), own_loop_(own_loop), impl_(std::move(impl)) {}
  std::shared_ptr<OutboundLoop> loop_;  // first: outlives the connection on it
  bool own_loop_;                       // made for this channel alone: finished with it
  std::shared_ptr<Impl> impl_;
  std::unique_ptr<core::StopSignal::Callback> on_stop_;  // closes the channel at the stop
};

}  // namespace dravolumen::rpc
