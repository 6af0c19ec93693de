/*
 * Sends one JSON-RPC line per connection over a Unix socket, after a ZELQ handshake on the same
 * stream. call and notify both go through exchange, the first on the caller's thread, the second
 * on the worker; health_check runs it without a line, so it ends with the handshake. exchange
 * parses the answer itself, so an error member in the answer to a notification also makes the
 * delivery fail.
 */
#include "core/clients/adapters/zelq_unix_adapter.hpp"

#include <fmt/format.h>

#include "core/base/utf8.hpp"
#include "core/clients/adapters/adapter_jsonrpc.hpp"
#include "core/clients/adapters/unix_provider_socket.hpp"
#include "core/clients/transport/stream_io.hpp"
#include "core/clients/transport/zelq_client.hpp"
#include "core/codec/debug_writer.hpp"

namespace dravolumen::core {
namespace {

CoreError zelq_ipc(IpcPhase phase, std::string message) { return CoreError{error::Ipc{phase, std::move(message)}}; }

// Drops ASCII white space at both ends, including \v and \f, which JSON does not count as white
// space: " \t{}\r" gives "{}". The result is a view into text and must not outlive it.
std::string_view zelq_trimmed(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

// The environment lookup is kept with the settings because each handshake needs it, on callers'
// and worker threads alike, so it must allow concurrent use.
ZelqUnixAdapter::ZelqUnixAdapter(std::string socket_path, std::chrono::milliseconds timeout,
                                 std::shared_ptr<NotificationWorker> notifications, EnvLookup env)
    : settings_(std::make_shared<const Settings>(Settings{std::move(socket_path), timeout, std::move(env)})),
      notifications_(std::move(notifications)) {}

std::string ZelqUnixAdapter::debug_text(bool alternate) const {
  std::string out;
  DebugWriter w(out, alternate);
  w.debug_struct("ZelqUnixAdapter")
      .field("socket_path", [&](DebugWriter& d) { d.write_quoted(settings_->socket_path); })
      .field("protocol", [](DebugWriter& d) { d.write_quoted("zelq-unix"); })
      .finish_non_exhaustive();
  return out;
}

std::expected<std::string, CoreError> ZelqUnixAdapter::exchange(const Settings& settings, const std::string* line) {
  auto stream = connect_unix_provider(settings.socket_path, settings.timeout, {"timed out: {}", "{}: {}"});
  if (!stream) return std::unexpected(std::move(stream.error()));
  // fd is only borrowed, so stream has to stay in scope until the answer is read.
  const int fd = stream->native_handle();
  // The handshake and the writes share one limit, so a provider that stalls either costs one
  // time-out, not one per step.
  const StreamDeadline write_deadline = StreamClock::now() + settings.timeout;
  // One reader serves both the handshake and the answer, so bytes it may have read ahead are not
  // lost between them.
  StreamLineReader lines(fd);
  if (auto session = zelq_client_handshake(fd, lines, write_deadline, settings.env); !session) {
    return std::unexpected(
        zelq_ipc(ipc_phase::Connect{}, fmt::format("ZELQ handshake failed: {}", session.error().message())));
  }
  // The health check ends here: the handshake has succeeded, and the empty string merely marks
  // success.
  if (line == nullptr) return std::string();
  if (auto written = stream_write_all(fd, *line, write_deadline); !written) {
    return std::unexpected(zelq_ipc(ipc_phase::Write{}, std::move(written.error().text)));
  }
  // The request is compact JSON, where a newline inside a string is escaped, so this byte is the
  // only one that ends the line.
  if (auto written = stream_write_all(fd, "\n", write_deadline); !written) {
    return std::unexpected(zelq_ipc(ipc_phase::Write{}, std::move(written.error().text)));
  }
  // The answer gets a limit of its own, counted from the end of the writes. With a timeout of 2 s
  // an exchange may take about 6 s: connecting, handshake with writes, and answer.
  auto answer = lines.read_line(stream_deadline_after(settings.timeout), kMaxAnswerLineBytes);
  if (!answer) {
    switch (answer.error().kind) {
      case StreamIoError::Kind::TimedOut: return std::unexpected(zelq_ipc(ipc_phase::Read{}, "response timed out"));
      case StreamIoError::Kind::TooLong: return std::unexpected(zelq_ipc(ipc_phase::Read{}, "answer line exceeds 16 MiB"));
      case StreamIoError::Kind::Failed:
      case StreamIoError::Kind::Stopped: break;
    }
    return std::unexpected(zelq_ipc(ipc_phase::Read{}, std::move(answer.error().text)));
  }
  // Tested before parsing, so bad bytes are reported as a Read failure and not as InvalidJson.
  if (!is_valid_utf8(*answer)) return std::unexpected(zelq_ipc(ipc_phase::Read{}, "stream did not contain valid UTF-8"));
  return parse_jsonrpc_response(zelq_trimmed(*answer));
}

std::expected<std::string, CoreError> ZelqUnixAdapter::call(std::string_view method, std::string_view args) {
  const std::string line = adapter_jsonrpc_request(method, args, next_id_.fetch_add(1, std::memory_order_relaxed));
  log_unix_provider_call("ZELQ Unix adapter calling method", method, settings_->socket_path);
  return exchange(*settings_, &line);
}

std::expected<void, CoreError> ZelqUnixAdapter::notify(std::string_view method, std::string_view args) {
  std::string line = adapter_jsonrpc_request(method, args, std::nullopt);
  log_unix_provider_call("ZELQ Unix adapter sending notification", method, settings_->socket_path);
  // The line is moved into the closure, which keeps the pointer given to exchange valid for the
  // whole run.
  post_unix_notification(*notifications_, method,
                         [settings = settings_, line = std::move(line)] { return exchange(*settings, &line); });
  return {};
}

bool ZelqUnixAdapter::health_check() {
  // No method is called, so true shows that the provider completes the handshake, not that it
  // answers requests.
  return unix_provider_present(settings_->socket_path) && exchange(*settings_, nullptr).has_value();
}

std::string ZelqUnixAdapter::endpoint() const {
  return unix_provider_endpoint(settings_->socket_path, "zelq-unix-socket");
}

}  // namespace dravolumen::core
