#pragma once

// A server process the bench starts for its runs: its output goes to a log file, it counts as
// started once its Unix socket accepts a connection, and it is ended (SIGTERM, then SIGKILL
// if it lingers) and reaped when the object goes.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dravolumen::bench {

class ListeningChild {
 public:
  struct Options {
    // argv[0] is looked up in PATH when it holds no "/".
    std::vector<std::string> argv;
    // The child's whole environment; none: the bench's own.
    std::optional<std::vector<std::string>> env;
    std::filesystem::path log;     // standard output and error
    std::filesystem::path socket;  // started once this accepts
    std::chrono::seconds start_limit{10};
    std::chrono::seconds stop_limit{15};  // SIGTERM to SIGKILL
  };
  // The child, listening; or why not (it could not be started, it ended, or its socket did
  // not accept within the limit: the child is then ended).
  static std::expected<std::unique_ptr<ListeningChild>, std::string> start(Options options);
  ListeningChild(const ListeningChild&) = delete;
  ListeningChild& operator=(const ListeningChild&) = delete;
  ~ListeningChild();

  const std::filesystem::path& socket() const { return options_.socket; }
  pid_t pid() const { return pid_; }

 private:
  ListeningChild(pid_t pid, Options options) : pid_(pid), options_(std::move(options)) {}

  pid_t pid_;
  Options options_;
};

}  // namespace dravolumen::bench
