#pragma once

// The announcement to the orchestrator: once per start, on a thread of its own that nothing
// waits for, the service tells the orchestrator's Orvane API socket (when one answers) who it
// is with one "tarvel.announce" line, and logs the reply. Every failure stays here as a DEBUG
// line; without an orchestrator the service runs standalone.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/json/value.hpp>

#include "core/config/env_config.hpp"

namespace dravolumen::service {

// Whether a Unix stream connection to `path` can be made (the path must exist); the socket is
// closed at once without sending anything.
bool launcher_socket_alive(const std::filesystem::path& path);

// ORVANE_API_SOCKET when it answers; else $XDG_RUNTIME_DIR/quaddex/orvane-api-{family}.sock
// (only with XDG_RUNTIME_DIR set), then /tmp/quaddex/orvane-api-{family}.sock, the first that
// answers; family OXATARVELS_FAMILY_ID, else "oxaTarvel".
std::optional<std::filesystem::path> find_launcher_socket(const core::EnvLookup& env = core::process_env);

// The request line, compact with sorted keys, ending in "\n".
std::string announce_request_line(std::string_view socket_path, std::uint64_t pid);

struct AnnounceLimits {
  std::chrono::milliseconds connect{2000};
  std::chrono::milliseconds reply{5000};  // the write and the reply line together
  std::size_t max_reply_bytes = std::size_t{1} << 20;
};

class Announcement {
 public:
  // Starts announcing `socket_path` (the JSON-RPC Unix socket) at once.
  static std::unique_ptr<Announcement> start(std::string socket_path, core::EnvLookup env = core::process_env,
                                             AnnounceLimits limits = {});
  ~Announcement();  // stop()
  Announcement(const Announcement&) = delete;
  Announcement& operator=(const Announcement&) = delete;

  // Closes the connection to the orchestrator, if one is open, and waits for the thread.
  void stop();

 private:
  Announcement(std::string socket_path, core::EnvLookup env, AnnounceLimits limits);
  void run();
  std::expected<boost::json::value, std::string> send(const std::filesystem::path& orchestrator,
                                                      const std::string& request);

  std::string socket_path_;
  core::EnvLookup env_;
  AnnounceLimits limits_;
  std::mutex mutex_;
  bool stopping_ = false;
  int fd_ = -1;  // the open connection, shut down by stop()
  std::thread thread_;
};

}  // namespace dravolumen::service
