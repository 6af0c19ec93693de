#pragma once

// The adapter for a provider serving JSON-RPC as HTTP/1.1 POST on a Unix socket: each
// operation opens its own connection, sends one request with "Connection: close" and reads
// the answer out of the HTTP response.
//
// Limits, each counted on its own: connecting within `timeout`; both writes within `timeout`
// from the moment the connection is made; the whole response within `timeout` from the end of
// the writes, at most 16 MiB. A response with a Content-Length or a chunked body ends when the
// body is in, so a provider that keeps the connection open is answered at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/clients/adapters/notification_worker.hpp"
#include "core/clients/adapters/protocol_adapter.hpp"
#include "core/clients/transport/stop_signal.hpp"

namespace dravolumen::core {

// The most bytes a provider's HTTP response may hold.
inline constexpr std::size_t kMaxHttpResponseBytes = 16u << 20;

class UnixSocketAdapter final : public ProtocolAdapter {
 public:
  // `socket_path` need not be UTF-8; a leading NUL names an abstract socket. Notifications are
  // delivered on `notifications`. `stop` (which must outlive the adapter) ends every step of an
  // exchange at once, the wait for the response included; none: only the limits.
  UnixSocketAdapter(std::string socket_path, std::string rpc_path, std::chrono::milliseconds timeout,
                    std::shared_ptr<NotificationWorker> notifications, const StopSignal* stop = nullptr);

  // `UnixSocketAdapter { socket_path: "…", rpc_path: "/rpc", protocol: "unix", .. }`.
  std::string debug_text(bool alternate = false) const override;
  std::string_view protocol() const override { return "unix"; }
  // A request with the next id; the answer read by parse_jsonrpc_response. Failures: Ipc
  // Connect "connection timed out: {path}" / "connection failed at {path}: {error}"; Write
  // "header write: {error}" / "body write: {error}" ("timed out" past the write limit); Read
  // "response read timed out", "response read: {error}", "response exceeds 16 MiB",
  // "malformed chunked body", "malformed HTTP response: no header boundary", "headers are not
  // valid UTF-8"; HttpStatus (the status, 0 when it does not read) with the body as text for
  // any status outside 200 to 299.
  std::expected<std::string, CoreError> call(std::string_view method, std::string_view args) override;
  // Queues the exchange (no id) and returns; a failure of it, or a full queue ("notification
  // queue full"), is logged WARN "Notification delivery failed (fire-and-forget)". The answer
  // is not read beyond its end.
  std::expected<void, CoreError> notify(std::string_view method, std::string_view args) override;
  // No when the socket path is not found in the file system (nothing is connected); else
  // whether a "health.check" call with {} succeeds.
  bool health_check() override;
  // The path, or "unix-socket" when it is not valid UTF-8.
  std::string endpoint() const override;

 private:
  struct Settings {
    std::string socket_path;
    std::string rpc_path;
    std::chrono::milliseconds timeout;
    const StopSignal* stop;
  };
  // One exchange of `body`: the response body of a 2xx response, or the failure.
  static std::expected<std::string, CoreError> exchange(const Settings& settings, std::string_view body);

  std::shared_ptr<const Settings> settings_;
  std::shared_ptr<NotificationWorker> notifications_;
  std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace dravolumen::core
