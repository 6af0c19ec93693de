/*
 * Carries each JSON-RPC request as one HTTP POST over a fresh Unix-socket connection. call builds
 * the body with an id, runs exchange on the caller's thread and has the response body parsed.
 * notify builds it without an id and hands the same exchange to the worker, where a 2xx status is
 * enough for success. The settings do not change after construction and the id counter is atomic,
 * so operations may run side by side.
 */
#include "core/clients/adapters/unix_socket_adapter.hpp"

#include <fmt/format.h>

#include "core/base/utf8.hpp"
#include "core/clients/adapters/adapter_jsonrpc.hpp"
#include "core/clients/adapters/unix_provider_socket.hpp"
#include "core/clients/transport/http_exchange.hpp"
#include "core/codec/debug_writer.hpp"

namespace dravolumen::core {
namespace {

CoreError unix_ipc(IpcPhase phase, std::string message) { return CoreError{error::Ipc{phase, std::move(message)}}; }

}  // namespace

// The settings sit behind a shared pointer so that a queued notification can keep them after the
// adapter is gone.
UnixSocketAdapter::UnixSocketAdapter(std::string socket_path, std::string rpc_path, std::chrono::milliseconds timeout,
                                     std::shared_ptr<NotificationWorker> notifications, const StopSignal* stop)
    : settings_(
          std::make_shared<const Settings>(Settings{std::move(socket_path), std::move(rpc_path), timeout, stop})),
      notifications_(std::move(notifications)) {}

std::string UnixSocketAdapter::debug_text(bool alternate) const {
  std::string out;
  DebugWriter w(out, alternate);
  w.debug_struct("UnixSocketAdapter")
      .field("socket_path", [&](DebugWriter& d) { d.write_quoted(settings_->socket_path); })
      .field("rpc_path", [&](DebugWriter& d) { d.write_quoted(settings_->rpc_path); })
      .field("protocol", [](DebugWriter& d) { d.write_quoted("unix"); })
      .finish_non_exhaustive();
  return out;
}

std::expected<std::string, CoreError> UnixSocketAdapter::exchange(const Settings& settings, std::string_view body) {
  auto stream = connect_unix_provider(settings.socket_path, settings.timeout,
                                      {"connection timed out: {}", "connection failed at {}: {}"}, settings.stop);
  if (!stream) return std::unexpected(std::move(stream.error()));
  HttpExchangeLimits limits;
  limits.stop = settings.stop;
  // Taken after connecting, so a slow connection does not shorten the writes. With a timeout of 2
  // s, connecting, writing and reading together may take about 6 s.
  limits.write_deadline = StreamClock::now() + settings.timeout;
  limits.read_timeout = settings.timeout;
  limits.max_response_bytes = kMaxHttpResponseBytes;
  limits.framing = HttpFraming::Message;
  auto response = http_post_exchange(stream->native_handle(), settings.rpc_path, "localhost", body, limits);
  if (!response) {
    // A failed write or a malformed chunked body is fully told by its stage. A failed read leaves
    // this switch and is sorted by its I/O kind in the next one.
    const HttpExchangeError& failure = response.error();
    switch (failure.stage) {
      case HttpExchangeError::Stage::HeadWrite:
        return std::unexpected(unix_ipc(ipc_phase::Write{}, fmt::format("header write: {}", failure.io.text)));
      case HttpExchangeError::Stage::BodyWrite:
        return std::unexpected(unix_ipc(ipc_phase::Write{}, fmt::format("body write: {}", failure.io.text)));
      case HttpExchangeError::Stage::MalformedChunked:
        return std::unexpected(unix_ipc(ipc_phase::Read{}, "malformed chunked body"));
      case HttpExchangeError::Stage::Read:
        break;
    }
    switch (failure.io.kind) {
      case StreamIoError::Kind::TimedOut: return std::unexpected(unix_ipc(ipc_phase::Read{}, "response read timed out"));
      // The text repeats kMaxHttpResponseBytes (16 << 20, or 16,777,216 bytes) and has to change
      // with it.
      case StreamIoError::Kind::TooLong: return std::unexpected(unix_ipc(ipc_phase::Read{}, "response exceeds 16 MiB"));
      case StreamIoError::Kind::Failed:
      case StreamIoError::Kind::Stopped: break;
    }
    return std::unexpected(unix_ipc(ipc_phase::Read{}, fmt::format("response read: {}", failure.io.text)));
  }
  if (!response->has_boundary) {
    return std::unexpected(unix_ipc(ipc_phase::Read{}, "malformed HTTP response: no header boundary"));
  }
  // Only the head is tested here, before the status is read from it; the body is repaired below if
  // it becomes an error message.
  if (!is_valid_utf8(response->head)) return std::unexpected(unix_ipc(ipc_phase::Read{}, "headers are not valid UTF-8"));
  const std::uint16_t status = http_status_of(response->head);
  // A status that does not read is 0 and fails this test, as 199 and 300 do; 204 passes.
  if (status < 200 || status > 299) {
    return std::unexpected(unix_ipc(ipc_phase::HttpStatus{status}, replace_invalid_utf8(response->body)));
  }
  return std::move(response->body);
}

std::expected<std::string, CoreError> UnixSocketAdapter::call(std::string_view method, std::string_view args) {
  // Relaxed order is enough: the ids need only differ, and no other data is published through the
  // counter.
  const std::string body = adapter_jsonrpc_request(method, args, next_id_.fetch_add(1, std::memory_order_relaxed));
  log_unix_provider_call("Unix socket adapter calling method", method, settings_->socket_path);
  auto answer = exchange(*settings_, body);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // A 2xx response can still hold a JSON-RPC error, which comes to light only here.
  return parse_jsonrpc_response(*answer);
}

std::expected<void, CoreError> UnixSocketAdapter::notify(std::string_view method, std::string_view args) {
  std::string body = adapter_jsonrpc_request(method, args, std::nullopt);
  log_unix_provider_call("Unix socket adapter sending notification", method, settings_->socket_path);
  // The closure owns the body and a share of the settings and does not capture this, so it stays
  // valid if the adapter is destroyed first.
  post_unix_notification(*notifications_, method,
                         [settings = settings_, body = std::move(body)] { return exchange(*settings, body); });
  return {};
}

bool UnixSocketAdapter::health_check() {
  // The file test comes first, so an absent socket costs no connection and uses up no id.
  return unix_provider_present(settings_->socket_path) && call("health.check", "{}").has_value();
}

std::string UnixSocketAdapter::endpoint() const { return unix_provider_endpoint(settings_->socket_path, "unix-socket"); }

}  // namespace dravolumen::core
