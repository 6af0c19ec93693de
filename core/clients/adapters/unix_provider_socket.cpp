/*
 * Holds the steps around an exchange on a Unix socket that do not depend on the protocol spoken
 * there. Paths may be any bytes, so each function that shows one first makes it valid UTF-8 or
 * puts a fixed text in its place.
 */
#include "core/clients/adapters/unix_provider_socket.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/base/utf8.hpp"

namespace dravolumen::core {

std::expected<TransportStream, CoreError> connect_unix_provider(const std::string& socket_path,
                                                                std::chrono::milliseconds timeout,
                                                                const UnixConnectTexts& texts) {
  auto stream = connect_endpoint(endpoint::Uds{socket_path}, timeout);
  if (stream) return std::move(*stream);
  const std::string shown = replace_invalid_utf8(socket_path);
  if (std::holds_alternative<transport_error::ConnectionTimedOut>(stream.error().value)) {
    // The format is known only at run time, so a text asking for more arguments than are passed
    // throws fmt::format_error instead of failing to compile.
    return std::unexpected(
        CoreError{error::Ipc{ipc_phase::Connect{}, fmt::format(fmt::runtime(texts.timed_out), shown)}});
  }
  const auto& failed = std::get<transport_error::ConnectionFailed>(stream.error().value);
  return std::unexpected(
      CoreError{error::Ipc{ipc_phase::Connect{}, fmt::format(fmt::runtime(texts.failed), shown, failed.io_error)}});
}

bool unix_provider_present(const std::string& socket_path) {
  struct stat info {};
  // stat succeeds for a file of any kind, so true does not mean that a provider is listening.
  return ::stat(socket_path.c_str(), &info) == 0;
}

std::string unix_provider_endpoint(const std::string& socket_path, std::string_view fallback) {
  return is_valid_utf8(socket_path) ? socket_path : std::string(fallback);
}

void log_unix_provider_call(std::string_view line, std::string_view method, const std::string& socket_path) {
  // Tested first to spare each call the repaired copy of the path when DEBUG is off.
  if (!log::enabled(log::Level::Debug)) return;
  log::debug(line, {{"method", method}, {"socket", replace_invalid_utf8(socket_path)}});
}

void post_unix_notification(NotificationWorker& notifications, std::string_view method,
                            std::function<std::expected<std::string, CoreError>()> exchange) {
  // The wrapper fits the exchange to the worker's void result: an error passes through, an answer
  // is discarded.
  notifications.post_logged(
      std::string(method),
      [exchange = std::move(exchange)]() -> std::expected<void, CoreError> {
        auto delivered = exchange();
        if (!delivered) return std::unexpected(std::move(delivered.error()));
        return {};
      },
      log::Level::Warn, "Notification delivery failed (fire-and-forget)");
}

}  // namespace dravolumen::core
