// The server's log from outside: the filter a person types (a mistyped word is said, not
// obeyed in silence), the recipes of the README's "Logs", the module each line names, and
// a log that stays bounded in bytes while nobody reads it.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "blackbox/blackbox_support.hpp"
#include "blackbox/fake_siblings/fake_provider.hpp"

namespace dravolumen::blackbox {
namespace log_blackbox_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fake_siblings::FakeProviderService;
using fake_siblings::ProviderAnswer;
using fake_siblings::ProviderCall;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::string_view kReady = "dravoLumen service ready (UDS-only)";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The target of a log line ("2026-…Z  INFO target: message"), empty when it is none.
std::string target_of(const std::string& line) {
  const std::size_t level_end = line.find_first_not_of(' ', line.find('Z') + 1);
  if (level_end == std::string::npos) return {};
  const std::size_t target_start = line.find(' ', level_end);
  const std::size_t colon = line.find(": ", target_start);
  if (target_start == std::string::npos || colon == std::string::npos) return {};
  return line.substr(target_start + 1, colon - target_start - 1);
}

std::string session_of(const std::string& answer) {
  const std::string key = "\"result\":\"";
  const std::size_t at = answer.find(key);
  return at == std::string::npos ? std::string{} : answer.substr(at + key.size(), 36);
}

class LogBlackbox : public ::testing::Test {
 protected:
  TempDir temp;
  fs::path socket() const { return temp.path() / "quaddex" / "dravolumen.sock"; }
  Env env(std::string filter) const {
    return {{"XDG_RUNTIME_DIR", temp.path().string()}, {"SPDLOG_LEVEL", std::move(filter)}};
  }
  std::optional<std::string> call(const std::string& method, const std::string& params = "{}") const {
    return unix_request_line(socket(), "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"" + method + "\",\"params\":" + params + "}");
  }
  // A session created (a protected call: the permissive gate warns of it) and one event
  // appended to it.
  void work() const {
    const auto created = call("dag.session.create");
    ASSERT_TRUE(created);
    const std::string session = session_of(*created);
    ASSERT_FALSE(session.empty()) << *created;
    const auto appended =
        call("dag.event.append", "{\"session_id\":\"" + session + "\",\"event_type\":\"SessionStart\"}");
    ASSERT_TRUE(appended);
    EXPECT_NE(appended->find("\"result\""), std::string::npos) << *appended;
  }
  // A run under `filter`: started, worked, stopped.
  RunResult run_with(const std::string& filter) const {
    ServerProcess server({"server"}, env(filter));
    EXPECT_TRUE(server.wait_for_line(std::string(kReady))) << server.out();
    work();
    server.signal(SIGTERM);
    RunResult run = server.wait();
    EXPECT_EQ(run.status, 0) << run.err;
    return run;
  }
};

// A directive that names no level and no module is refused in a line on standard error that
// names it, and the log is then "info" as for any invalid filter: the ready line comes, and
// no DEBUG line does.
TEST_F(LogBlackbox, AWordThatIsNoLevelAndNoTargetIsSaidAndTheLogIsInfo) {
  struct Case {
    std::string filter;
    std::string refusal;
  };
  const Case cases[] = {
      {"warning", "Ignoring SPDLOG_LEVEL: \"warning\" is neither a level (trace, debug, info, warn, error, off) nor a "
                  "known target"},
      {"debug,dravo_lumen_rpc::json=debug", "Ignoring SPDLOG_LEVEL: \"dravo_lumen_rpc::json=debug\" names no known target"},
      {"debug,dravolumen_service=loud", "Ignoring SPDLOG_LEVEL: \"dravolumen_service=loud\" names no level"},
      {"debug,==nonsense", "Ignoring SPDLOG_LEVEL: \"==nonsense\""},
  };
  for (const Case& c : cases) {
    const RunResult run = run_with(c.filter);
    EXPECT_NE(run.err.find(c.refusal), std::string::npos) << c.filter << "\n" << run.err;
    EXPECT_NE(run.err.find("; logging at \"info\"\n"), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_TRUE(lines_in_order(run.out, {"Starting dravoLumen service...", std::string(kReady),
                                         "dravoLumen service shutdown cleanly"}))
        << c.filter;
    EXPECT_EQ(run.out.find("DEBUG"), std::string::npos) << c.filter;
  }
  // Levels in any letter case and known targets are taken without a word.
  for (const std::string filter : {"WARN,dravolumen_service=info", "info,dravo_lumen_rpc", "info,dravo_lumen_core=debug"}) {
    const RunResult run = run_with(filter);
    EXPECT_EQ(run.err, "") << filter;
    EXPECT_NE(run.out.find(kReady), std::string::npos) << filter;
  }
}

// Every line names the module it comes from, none the library's bare name, after its UTC time
// to the microsecond (taken while the server ran) and its level in five columns.
TEST_F(LogBlackbox, EveryLineNamesItsModule) {
  const auto started = std::chrono::system_clock::now();
  const RunResult run = run_with("trace");
  const auto stopped = std::chrono::system_clock::now();
  const std::regex shape(R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) \S+: .+$)");
  std::size_t lines = 0;
  for (const std::string& line : lines_of(run.out)) {
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(line, parts, shape)) << line;
    std::tm tm{};
    tm.tm_year = std::stoi(parts[1]) - 1900;
    tm.tm_mon = std::stoi(parts[2]) - 1;
    tm.tm_mday = std::stoi(parts[3]);
    tm.tm_hour = std::stoi(parts[4]);
    tm.tm_min = std::stoi(parts[5]);
    tm.tm_sec = std::stoi(parts[6]);
    const auto at = std::chrono::system_clock::from_time_t(timegm(&tm));
    EXPECT_GE(at, std::chrono::floor<std::chrono::seconds>(started) - 2s) << line;
    EXPECT_LE(at, stopped + 2s) << line;
    const std::string target = target_of(line);
    EXPECT_TRUE(target.starts_with("dravolumen_service::") || target.starts_with("dravo_lumen_rpc::") ||
                target.starts_with("dravo_lumen_core::"))
        << line;
    ++lines;
  }
  EXPECT_GT(lines, 0u);
  EXPECT_NE(run.out.find(" WARN dravo_lumen_rpc::jsonrpc::method_gate: method gate: unauthenticated call to protected "
                         "method (permissive — allowing) method=dag.session.create"),
            std::string::npos)
      << run.out;
}

// The README's recipes. "Lifecycle only" shows the start-up and shutdown lines and errors,
// nothing of the calls; "silence the gate's per-call warning" drops that one line and keeps
// the rest of the info log.
TEST_F(LogBlackbox, TheReadmeRecipesGiveWhatTheyPromise) {
  constexpr std::string_view kGateWarning = "method gate: unauthenticated call to protected method (permissive";
  const RunResult usual = run_with("info");
  ASSERT_NE(usual.out.find(kGateWarning), std::string::npos) << usual.out;  // the calls make it

  const RunResult lifecycle = run_with("error,dravolumen_service=info");
  EXPECT_EQ(lifecycle.err, "");
  EXPECT_TRUE(lines_in_order(lifecycle.out, {"Starting dravoLumen service...", "DAG engine initialized and running",
                                             std::string(kReady), "Received shutdown signal, stopping gracefully",
                                             "dravoLumen service shutdown cleanly"}))
      << lifecycle.out;
  for (const std::string& line : lines_of(lifecycle.out)) {
    EXPECT_TRUE(target_of(line).starts_with("dravolumen_service::") || line.find(" ERROR ") != std::string::npos)
        << line;
  }

  const RunResult quiet_gate = run_with("info,dravo_lumen_rpc::jsonrpc::method_gate=error");
  EXPECT_EQ(quiet_gate.err, "");
  EXPECT_EQ(quiet_gate.out.find("method gate:"), std::string::npos) << quiet_gate.out;
  EXPECT_TRUE(lines_in_order(quiet_gate.out,
                             {"Starting dravoLumen service...", std::string(kReady), "dravoLumen service shutdown cleanly"}));
  // The rest of the info log stays as it was: every other module still speaks.
  const auto targets = [](const std::string& out) {
    std::set<std::string> found;
    for (const std::string& line : lines_of(out)) found.insert(target_of(line));
    return found;
  };
  std::set<std::string> expected = targets(usual.out);
  expected.erase("dravo_lumen_rpc::jsonrpc::method_gate");
  EXPECT_EQ(targets(quiet_gate.out), expected);
}

// A provenance provider that answers every notice with a 2 MiB line, while the server's output
// is not read: its answers are logged bounded, the queue holds no more than its byte budget,
// and the memory goes back.
TEST_F(LogBlackbox, LargeProviderAnswersLeaveTheLogBoundedWhileNobodyReadsIt) {
  std::string answer = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"";
  answer.append(2 * kMiB, 'p');
  answer += "\"}\n";
  auto provider = FakeProviderService::json_line_unix(
      temp.path() / "provenance.sock", [answer](const ProviderCall&) { return ProviderAnswer::raw(answer); });
  Env e = env("info");
  e["ASAN_OPTIONS"] = asan_options_without_quarantine();
  e["PROVENANCE_ENDPOINT"] = "{\"transport\":\"uds\",\"path\":\"" + (temp.path() / "provenance.sock").string() + "\"}";
  SpawnOptions held;
  held.hold_output = true;
  ServerProcess server({"server"}, e, held);
  ASSERT_TRUE(wait_until_connectable(socket()));
  ASSERT_TRUE(call("health.check"));
  const std::uint64_t idle = resident_bytes(server.pid());

  constexpr int kDehydrations = 100;
  for (int i = 0; i < kDehydrations; ++i) {
    const auto created = call("dag.session.create");
    ASSERT_TRUE(created);
    const auto triggered = call("dag.dehydration.trigger", "{\"session_id\":\"" + session_of(*created) + "\"}");
    ASSERT_TRUE(triggered);
    ASSERT_NE(triggered->find("\"result\""), std::string::npos) << *triggered;
  }
  ASSERT_TRUE(provider->wait_for_calls(kDehydrations, 60s));
  std::this_thread::sleep_for(500ms);  // the last answers read and logged
  if (!kThreadSanitizer) {
    EXPECT_LT(resident_bytes(server.pid()), idle + 64 * kMiB) << "idle at " << idle;
  }

  server.release_output();
  server.signal(SIGTERM);
  const RunResult run = server.wait();
  EXPECT_EQ(run.status, 0) << run.err;
  std::size_t notified = 0;
  for (const std::string& line : lines_of(run.out)) {
    EXPECT_LE(line.size(), 64 * 1024u) << line.substr(0, 300);
    if (line.find("Provenance provider notified of dehydration (enriched): {") != std::string::npos) {
      ++notified;
      EXPECT_NE(line.find("…(209"), std::string::npos) << line;  // its first bytes and its size, 2 MiB and more
    }
  }
  EXPECT_GT(notified, 0u) << run.out.substr(0, 4000);
}

// The end of a run that fails to start, on one pipe: the log's lines first, then the "Error:"
// line, and a family id from the environment echoed with its control characters escaped.
TEST_F(LogBlackbox, AStartUpFailureEndsWithItsEscapedErrorAfterTheLog) {
  Env e = env("info");
  e["DRAVOLUMEN_FAMILY_ID"] = "bad\nid\x1b[2J\xC2\x9B";
  SpawnOptions one_pipe;
  one_pipe.error_on_output = true;
  const RunResult run = run_dravolumen({"server"}, e, one_pipe);
  EXPECT_EQ(run.status, 2);
  const std::vector<std::string> lines = lines_of(run.out);
  ASSERT_GE(lines.size(), 2u) << run.out;
  EXPECT_NE(lines.front().find("Starting dravoLumen service..."), std::string::npos) << run.out;
  EXPECT_TRUE(lines.back().starts_with("Error: configuration error: invalid family id: bad\\nid\\u001b[2J\\u009b (only"))
      << run.out;
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(run.out.find("\xC2\x9B"), std::string::npos);
}

}  // namespace log_blackbox_test
}  // namespace dravolumen::blackbox
