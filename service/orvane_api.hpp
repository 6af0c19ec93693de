#pragma once

// The announcement to the orchestrator: once per start, on a thread of its own that nothing
// waits for but the stop, the service tells the orchestrator's Orvane API socket (when one answers) who it
// is with one "tarvel.announce" line, and logs the reply. Every failure stays here as a DEBUG
// line; without an orchestrator the service runs standalone.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/base/owned_thread.hpp"
#include "core/clients/transport/stop_signal.hpp"
#include "core/config/env_config.hpp"

namespace dravolumen::service {

// How long a probe may wait for the orchestrator's socket to accept: a listener whose accept
// queue is full (a hung orchestrator, or a stranger's socket at the fallback path) holds a
// connect for as long as it stays full.
inline constexpr std::chrono::milliseconds kLauncherProbeLimit{2000};

// Whether a Unix stream connection to `path` can be made within kLauncherProbeLimit (the path
// must exist); the socket is closed at once without sending anything. A requested `stop` ends
// the probe at once, as not alive.
bool launcher_socket_alive(const std::filesystem::path& path, const core::StopSignal* stop = nullptr);

// ORVANE_API_SOCKET when it answers; else $XDG_RUNTIME_DIR/quaddex/orvane-api-{family}.sock
// (only with XDG_RUNTIME_DIR set), then /tmp/quaddex/orvane-api-{family}.sock, the first that
// answers; family OXATARVELS_FAMILY_ID, else "oxaTarvel". Each probe is bounded as above.
std::optional<std::filesystem::path> find_launcher_socket(const core::EnvLookup& env = core::process_env,
                                                          const core::StopSignal* stop = nullptr);

// The request line, compact with sorted keys, ending in "\n".
std::string announce_request_line(std::string_view socket_path, std::uint64_t pid);

struct AnnounceLimits {
  std::chrono::milliseconds connect{2000};
  std::chrono::milliseconds reply{5000};  // the write and the reply line together
  std::size_t max_reply_bytes = std::size_t{1} << 20;
};

class Announcement {
 public:
  // Starts announcing `socket_path` (the JSON-RPC Unix socket) at once. Every wait of the
  // announcement (the probes, the connect, the write and the reply) ends at once when `stop`
  // is requested; `stop` must outlive the announcement. Nothing when its thread cannot be
  // started (logged): the service then runs without announcing.
  static std::unique_ptr<Announcement> start(std::string socket_path, const core::StopSignal& stop,
                                             core::EnvLookup env = core::process_env, AnnounceLimits limits = {});
  ~Announcement();  // stop()
  Announcement(const Announcement&) = delete;
  Announcement& operator=(const Announcement&) = delete;

  // Waits for the thread: at once after the stop signal was requested, else within the
  // limits (each probe's, the connect's and the reply's).
  void stop();

 private:
  Announcement(std::string socket_path, const core::StopSignal& stop, core::EnvLookup env, AnnounceLimits limits);
  void run();
  std::expected<boost::json::value, std::string> send(const std::filesystem::path& orchestrator,
                                                      const std::string& request);

  std::string socket_path_;
  const core::StopSignal& stop_;
  core::EnvLookup env_;
  AnnounceLimits limits_;
  core::OwnedThread thread_;
};

}  // namespace dravolumen::service
