#pragma once

// The orchestrator's announcement socket: a Unix socket that reads one line per connection
// and answers it with one scripted line. A connection that sends nothing (a liveness probe)
// is recorded as empty. Every byte of every connection is kept by the server's records.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "blackbox/fake_siblings/recording_server.hpp"

namespace dravolumen::fake_siblings {

struct OrchestratorScript {
  // Sent after the request line, as it is (give the "\n" when the line should have one).
  std::string reply =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"capabilities_registered\":3,\"methods_registered\":42}}\n";
  // Never answer: hold the connection open until the peer leaves or the fake stops.
  bool silent = false;
};

class FakeOrchestrator {
 public:
  FakeOrchestrator(const std::filesystem::path& path, OrchestratorScript script = {});
  ~FakeOrchestrator();

  RecordingServer& server() { return *server_; }
  const std::filesystem::path& path() const { return server_->path(); }

  void set_script(OrchestratorScript script);

  // The request lines read so far (with their "\n"), connections that sent none left out.
  std::vector<std::string> lines() const;
  bool wait_for_lines(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  void handle(Connection& connection);

  mutable std::mutex mutex_;
  OrchestratorScript script_;
  std::vector<std::string> lines_;
  std::unique_ptr<RecordingServer> server_;
};

}  // namespace dravolumen::fake_siblings
