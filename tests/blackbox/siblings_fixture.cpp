/*
 * Implements the steps shared by tests that run the server beside fake siblings: the environment
 * it starts with, one request on its JSON-RPC socket, and a checked stop.
 */
#include "blackbox/siblings_fixture.hpp"

#include <signal.h>

#include <vector>

namespace dravolumen::blackbox {

Env SiblingsBlackbox::env(std::string discovery) const {
  return {{"XDG_RUNTIME_DIR", temp.path().string()},
          {"SPDLOG_LEVEL", "debug"},
          {"DISCOVERY_ENDPOINT", std::move(discovery)},
          {"ORVANE_API_SOCKET", path("orv.sock")},
          {"DRAVOLUMEN_HEARTBEAT_INTERVAL_SECS", "1"}};
}

RunResult SiblingsBlackbox::stop(ServerProcess& server) {
  server.signal(SIGTERM);
  RunResult run = server.wait();
  // These checks are not fatal, so the caller still receives the run's output.
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(dir_entries(runtime_dir()), std::vector<std::string>{});
  return run;
}

std::optional<std::string> SiblingsBlackbox::request(const std::string& line, std::chrono::seconds guard) const {
  return unix_request_line(socket(), line, guard);
}

}  // namespace dravolumen::blackbox
