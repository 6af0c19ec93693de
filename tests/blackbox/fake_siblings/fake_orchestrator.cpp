/*
 * Plays a line-based server on a Unix socket: handle reads one line, stores it, notifies waiters,
 * and then either writes the scripted reply and closes or holds the connection. The stored lines
 * and the script are shared with the test's threads under mutex_.
 */
#include "blackbox/fake_siblings/fake_orchestrator.hpp"

namespace dravolumen::fake_siblings {

FakeOrchestrator::FakeOrchestrator(const std::filesystem::path& path, OrchestratorScript script)
    : script_(std::move(script)) {
  server_ = RecordingServer::unix_socket(path, [this](Connection& connection) { handle(connection); });
}

FakeOrchestrator::~FakeOrchestrator() { server_->stop(); }

void FakeOrchestrator::set_script(OrchestratorScript script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

void FakeOrchestrator::handle(Connection& connection) {
  const auto line = connection.read_line();
  if (!line) return;  // a probe, or a peer that left mid-line (its bytes are in the records)
  OrchestratorScript script;
  {
    std::lock_guard lock(mutex_);
    lines_.push_back(*line);
    // Copied, so a later set_script affects only connections whose line hasn't been stored yet.
    script = script_;
  }
  connection.server().notify_changed();
  if (script.silent) {
    connection.hold();
    return;
  }
  connection.write(script.reply);
  connection.close();
}

std::vector<std::string> FakeOrchestrator::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool FakeOrchestrator::wait_for_lines(std::size_t count, std::chrono::milliseconds limit) const {
  // lines() locks mutex_ on each check, so don't call this with it held.
  return server_->wait_until([&](const auto&) { return lines().size() >= count; }, limit);
}

}  // namespace dravolumen::fake_siblings
