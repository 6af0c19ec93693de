#pragma once

// The adapter for a provider on a Unix socket that requires the family handshake (strict
// mode): each operation opens its own connection, runs the client handshake, sends one
// JSON-RPC line and reads one line back.
//
// Limits: connecting within `timeout`; the handshake and the request's writes within one
// `timeout` from the moment the connection is made (a stalled handshake gives the client's
// time-out text inside "ZELQ handshake failed: {}"); the answer line within `timeout` from
// the end of the writes, at most 16 MiB.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/clients/adapters/notification_worker.hpp"
#include "core/clients/adapters/protocol_adapter.hpp"
#include "core/clients/transport/stop_signal.hpp"
#include "core/config/env_config.hpp"

namespace dravolumen::core {

class ZelqUnixAdapter final : public ProtocolAdapter {
 public:
  // The family seed is read from `env` at every handshake. `stop` (which must outlive the
  // adapter) ends every step of an exchange at once; none: only the limits.
  ZelqUnixAdapter(std::string socket_path, std::chrono::milliseconds timeout,
                  std::shared_ptr<NotificationWorker> notifications, EnvLookup env = process_env,
                  const StopSignal* stop = nullptr);

  // `ZelqUnixAdapter { socket_path: "…", protocol: "zelq-unix", .. }`.
  std::string debug_text(bool alternate = false) const override;
  std::string_view protocol() const override { return "zelq-unix"; }
  // A request line with the next id after the handshake; the answer line, trimmed, read by
  // parse_jsonrpc_response. Failures: Ipc Connect "timed out: {path}" / "{path}: {error}" /
  // "ZELQ handshake failed: {client's text}"; Write "{error}" ("timed out" past the limit);
  // Read "response timed out", "answer line exceeds 16 MiB", "stream did not contain valid
  // UTF-8", "{error}".
  std::expected<std::string, CoreError> call(std::string_view method, std::string_view args) override;
  // Queues the exchange (no id) and returns; a failure, or a full queue ("notification queue
  // full"), is logged WARN "Notification delivery failed (fire-and-forget)".
  std::expected<void, CoreError> notify(std::string_view method, std::string_view args) override;
  // No when the path is not found in the file system; else whether a connection and a
  // handshake succeed. No request is sent.
  bool health_check() override;
  // The path, or "zelq-unix-socket" when it is not valid UTF-8.
  std::string endpoint() const override;

 private:
  struct Settings {
    std::string socket_path;
    std::chrono::milliseconds timeout;
    EnvLookup env;
    const StopSignal* stop;
  };
  // One exchange of `line` (without its "\n"): the answer's result text, or the failure. With
  // no line, only the connection and the handshake.
  static std::expected<std::string, CoreError> exchange(const Settings& settings, const std::string* line);

  std::shared_ptr<const Settings> settings_;
  std::shared_ptr<NotificationWorker> notifications_;
  std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace dravolumen::core
