#pragma once

// What the two adapters for a provider on a Unix socket (plain HTTP and the family line
// protocol) do the same way: opening the connection with its failure texts, the presence
// check before a health call, the endpoint shown for the path, and posting a notification to
// the worker. Each adapter keeps only its own exchange.

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "core/clients/adapters/notification_worker.hpp"
#include "core/clients/transport/connect.hpp"
#include "core/model/core_error.hpp"

namespace dravolumen::core {

// The Connect failure texts of one adapter, each a format taking the shown path first (and the
// system's error second, for `failed`).
struct UnixConnectTexts {
  std::string_view timed_out;  // "connection timed out: {}"
  std::string_view failed;     // "connection failed at {}: {}"
};

// A stream to `socket_path` within `timeout`; its failure is Ipc Connect with the adapter's
// text, the path shown with invalid UTF-8 replaced.
std::expected<TransportStream, CoreError> connect_unix_provider(const std::string& socket_path,
                                                                std::chrono::milliseconds timeout,
                                                                const UnixConnectTexts& texts);

// Whether anything is found at `socket_path` in the file system; a health check connects
// nowhere when it is not.
bool unix_provider_present(const std::string& socket_path);

// The path, or `fallback` when it is not valid UTF-8.
std::string unix_provider_endpoint(const std::string& socket_path, std::string_view fallback);

// Logs DEBUG `line` with the method and the socket (when DEBUG is on).
void log_unix_provider_call(std::string_view line, std::string_view method, const std::string& socket_path);

// Queues `exchange` on `notifications` as the delivery of `method`; its failure, or a full
// queue, is logged WARN "Notification delivery failed (fire-and-forget)". The answer's text is
// dropped.
void post_unix_notification(NotificationWorker& notifications, std::string_view method,
                            std::function<std::expected<std::string, CoreError>()> exchange);

}  // namespace dravolumen::core
