#pragma once

// The fixture of black-box tests that run `dravolumen server` beside the fake sibling services:
// a temporary runtime directory, the environment that points the service at a fake discovery
// service and a fake orchestrator in it, requests on the service's JSON-RPC Unix socket, and
// the stop every such run ends with.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "blackbox/blackbox_support.hpp"

namespace dravolumen::blackbox {

class SiblingsBlackbox : public ::testing::Test {
 protected:
  TempDir temp;

  std::filesystem::path runtime_dir() const { return temp.path() / "quaddex"; }
  std::filesystem::path socket() const { return runtime_dir() / "dravolumen.sock"; }
  // A file name inside the temporary directory (T/name).
  std::string path(std::string_view name) const { return (temp.path() / name).string(); }

  // XDG_RUNTIME_DIR=T, debug logging, DISCOVERY_ENDPOINT=`discovery`, the orchestrator's
  // socket T/orv.sock and a heartbeat every second.
  Env env(std::string discovery) const;

  // SIGTERM ends the run with status 0 and leaves the runtime directory empty; the run's
  // output and status.
  RunResult stop(ServerProcess& server);

  // One request line on a fresh connection to the service's Unix socket, and its reply line;
  // none when the exchange fails or no reply comes within `guard`.
  std::optional<std::string> request(const std::string& line,
                                     std::chrono::seconds guard = std::chrono::seconds(10)) const;
};

}  // namespace dravolumen::blackbox
