/*
 * Checks how the service announces itself to a local orchestrator over a Unix socket: the request
 * line, the choice of socket, and an announcement that runs on its own thread. Fakes listen in a
 * temporary directory made for each test, and the environment passed in points the code there. How
 * an announcement ended is read from the captured log, since start() hands back only the running
 * object. To cut one short, a test requests the StopSignal first and then calls stop().
 */
#include "service/orvane_api.hpp"

#include <unistd.h>

#include <thread>

#include <map>

#include <gtest/gtest.h>

#include "blackbox/fake_siblings/fake_orchestrator.hpp"
#include "blackbox/fake_siblings/full_listener.hpp"
#include "core/base/log.hpp"

namespace dravolumen::service {
namespace orvane_api_test {

using fake_siblings::FakeOrchestrator;
using fake_siblings::OrchestratorScript;
using namespace std::chrono_literals;

// A fresh directory for sockets, short enough for a socket path.
struct SocketDir {
  std::filesystem::path path;
  SocketDir() {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/orvXXXXXX";
    path = ::mkdtemp(pattern);
  }
  // Each test declares its directory before its fakes, so the fakes are destroyed first and the
  // directory with any remaining socket files goes last.
  ~SocketDir() { std::filesystem::remove_all(path); }
};

// A name missing from the map reads as unset, so a test lists each variable it wants seen. The
// closure owns its map and can outlive the call that built it, which matters when another thread
// does the lookup.
core::EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto found = values.find(std::string(name));
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

TEST(OrvaneApi, TheRequestLineIsSortedCompactAndEndsTheLine) {
  const std::string line = announce_request_line("/run/quaddex/dravolumen.sock", 4242);
  ASSERT_TRUE(line.ends_with("}}\n"));
  // Compared as raw text because the form itself is under test: keys in alphabetical order, no
  // blanks after commas or colons, and costs written as 10.0 while latencies are plain 15.
  EXPECT_TRUE(line.starts_with(
      R"({"id":1,"jsonrpc":"2.0","method":"tarvel.announce","params":{"attestation":null,"capabilities":["dag","integrity","merkle"],"cost_hints":{"dag":10.0,"integrity":5.0,"merkle":8.0},"latency_estimates":{"dag":15,"integrity":5,"merkle":10},"methods":["dag.session.create",)"))
      << line;
  EXPECT_NE(line.find(R"("auth.peer_info"],"pid":4242,"semantic_mappings":{"dag.append":"dag.event.append",)"),
            std::string::npos);
  EXPECT_TRUE(line.ends_with(
      R"("provenance.vertex.query":"dag.vertex.query"},"signal_tiers":["nest"],"socket":"/run/quaddex/dravolumen.sock","tarvel":"dravolumen","version":"0.14.17"}})"
      "\n"));
  // Not UTF-8 in the path: replaced, not refused.
  EXPECT_NE(announce_request_line("/tmp/\xff.sock", 1).find("\"socket\":\"/tmp/\xef\xbf\xbd.sock\""), std::string::npos);
}

TEST(OrvaneApi, TheExplicitSocketWinsOnlyWhenItAnswers) {
  SocketDir dir;
  std::filesystem::create_directories(dir.path / "quaddex");
  // The fallback path is built from the runtime directory and the family id: "fam" leads to
  // quaddex/orvane-api-fam.sock under XDG_RUNTIME_DIR. Both fakes listen throughout, so the first
  // lookup really has two live sockets to choose from.
  FakeOrchestrator candidate(dir.path / "quaddex" / "orvane-api-fam.sock");
  FakeOrchestrator explicit_one(dir.path / "explicit.sock");
  const std::string runtime = dir.path.string();
  EXPECT_EQ(find_launcher_socket(env_of({{"XDG_RUNTIME_DIR", runtime},
                                         {"OXATARVELS_FAMILY_ID", "fam"},
                                         {"ORVANE_API_SOCKET", (dir.path / "explicit.sock").string()}})),
            dir.path / "explicit.sock");
  // Nothing listens at the explicit path, so the search moves on to the family's socket instead of
  // returning the dead path or giving up.
  EXPECT_EQ(find_launcher_socket(env_of({{"XDG_RUNTIME_DIR", runtime},
                                         {"OXATARVELS_FAMILY_ID", "fam"},
                                         {"ORVANE_API_SOCKET", (dir.path / "nothing.sock").string()}})),
            dir.path / "quaddex" / "orvane-api-fam.sock");
  // No explicit socket and a family id without a socket file: the result is nullopt, although
  // another family's socket is alive in the same directory.
  EXPECT_EQ(find_launcher_socket(env_of({{"XDG_RUNTIME_DIR", runtime}, {"OXATARVELS_FAMILY_ID", "nobody-here"}})),
            std::nullopt);
  // The probes connected and sent nothing.
  EXPECT_TRUE(explicit_one.server().wait_for_end(0));
  // Read only after connection 0 has ended, so nothing more can arrive and change the answer.
  EXPECT_EQ(explicit_one.server().received(0), "");
  EXPECT_TRUE(explicit_one.lines().empty());
}

// Runs one announcement against an orchestrator answering with `script`; the log it left.
std::string announce_with(OrchestratorScript script, AnnounceLimits limits = {}) {
  SocketDir dir;
  FakeOrchestrator orchestrator(dir.path / "orv.sock", std::move(script));
  // In place before the announcement starts, so that even its first log line is caught.
  core::log::Capture capture;
  // Declared before the announcement that uses it, and therefore destroyed after it.
  core::StopSignal stop;
  auto announcement = Announcement::start(
      "/run/d.sock", stop, env_of({{"ORVANE_API_SOCKET", (dir.path / "orv.sock").string()}}), limits);
  EXPECT_TRUE(orchestrator.wait_for_lines(1));
  // The announcement ends by itself with one of these lines (a hang guard bounds the wait).
  for (int i = 0; i < 3000; ++i) {
    // One of these three texts appears for a success, a transport or parse failure, and a refusal.
    // The loop waits at most 3000 times 10 ms, about 30 s; if none appears, the text is returned
    // anyway and the caller's comparison fails.
    if (capture.contains("Announced") || capture.contains("announce failed") || capture.contains("rejected")) break;
    std::this_thread::sleep_for(10ms);
  }
  // Stopped before the text is read, so the thread is no longer adding to the log.
  announcement->stop();
  return capture.text();
}

TEST(OrvaneApi, RepliesAndWhatIsLoggedForThem) {
  // Missing or negative counts are logged as 0, and a result outweighs an error sent beside it, as
  // the third case shows. An error alone is logged as compact JSON with its quotes escaped. The
  // empty reply leaves the parser with no input; only the start of that message is compared, so
  // its closing quote is left out.
  const struct {
    std::string reply;
    std::string logged;
  } cases[] = {
      {"{\"result\":{\"capabilities_registered\":3,\"methods_registered\":42}}\n",
       "INFO Announced to quaddex Orvane API capabilities=3 methods=42"},
      {"{\"result\":{}}\n", "INFO Announced to quaddex Orvane API capabilities=0 methods=0"},
      {"{\"result\":{\"capabilities_registered\":-1},\"error\":{}}\n",
       "INFO Announced to quaddex Orvane API capabilities=0 methods=0"},
      {"{\"error\":{\"code\":-1,\"message\":\"no\"}}\n",
       "WARN quaddex Orvane API rejected announce error=\"{\\\"code\\\":-1,\\\"message\\\":\\\"no\\\"}\""},
      {"", "DEBUG quaddex Orvane API announce failed (non-fatal) error=\"orvane-api parse: EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    const std::string log = announce_with({c.reply});
    EXPECT_NE(log.find(c.logged), std::string::npos) << c.reply << "\n" << log;
  }
}

TEST(OrvaneApi, AnOrchestratorThatNeverAnswersOrAnswersTooMuch) {
  AnnounceLimits limits;
  // Shortened from the 5 s default so that the silent orchestrator costs the test little time.
  limits.reply = 200ms;
  limits.max_reply_bytes = 64;
  EXPECT_NE(announce_with({"", true}, limits).find("error=\"orvane-api read timeout\""), std::string::npos);
  // The reply is 100 blanks and a newline, well over the 64 bytes allowed, so the size error must
  // come before any attempt to parse it.
  EXPECT_NE(announce_with({std::string(100, ' ') + "\n"}, limits)
                .find("error=\"orvane-api read: reply line exceeds 64 bytes\""),
            std::string::npos);
}

TEST(OrvaneApi, StopClosesAConnectionTheOrchestratorHolds) {
  SocketDir dir;
  FakeOrchestrator orchestrator(dir.path / "orv.sock", {"", true});
  core::StopSignal stop;
  auto announcement =
      Announcement::start("/run/d.sock", stop, env_of({{"ORVANE_API_SOCKET", (dir.path / "orv.sock").string()}}));
  // Once the request line has arrived, the announcement has nothing left to do but wait for a
  // reply that will not come, which is the state the stop has to break.
  ASSERT_TRUE(orchestrator.wait_for_lines(1));
  stop.request();
  announcement->stop();  // before its 5 s read bound
  // Connection 0 was the probe that looked for a live socket; connection 1 carried the request and
  // is the one held open.
  EXPECT_TRUE(orchestrator.server().wait_for_end(1));
}

TEST(OrvaneApi, AFullAcceptQueueEndsTheProbeByItsLimitOrByTheStop) {
  SocketDir dir;
  fake_siblings::FullListener full(dir.path / "full.sock");
  // The full socket is the explicit choice, and the family id matches no socket file, so the
  // search has no live fallback to find.
  const auto env = env_of({{"ORVANE_API_SOCKET", (dir.path / "full.sock").string()},
                           {"XDG_RUNTIME_DIR", dir.path.string()},
                           {"OXATARVELS_FAMILY_ID", "nobody-here"}});
  // By its limit: not alive.
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_FALSE(launcher_socket_alive(dir.path / "full.sock"));
  // The extra 3 s is slack for a busy machine; the probe itself is bound by kLauncherProbeLimit.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, kLauncherProbeLimit + 3s);
  // By the stop: the announcement's thread is joined well before the probe's limit.
  core::StopSignal stop;
  core::log::Capture capture;
  auto announcement = Announcement::start("/run/d.sock", stop, env);
  // Gives the thread time to get into its probe, so the stop meets a connect that is already
  // waiting.
  std::this_thread::sleep_for(100ms);
  const auto stopped = std::chrono::steady_clock::now();
  stop.request();
  announcement->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, kLauncherProbeLimit);
}

TEST(OrvaneApi, NoOrchestratorAtAll) {
  SocketDir dir;
  core::log::Capture capture;
  core::StopSignal stop;
  // Without ORVANE_API_SOCKET and with an empty runtime directory there is nothing to connect to.
  // The signal is not requested here, and the log line has to be present as soon as stop()
  // returns.
  auto announcement = Announcement::start(
      "/run/d.sock", stop, env_of({{"XDG_RUNTIME_DIR", dir.path.string()}, {"OXATARVELS_FAMILY_ID", "nobody-here"}}));
  announcement->stop();
  EXPECT_TRUE(capture.contains("DEBUG quaddex orvane-api socket not found (standalone mode)"));
}

}  // namespace orvane_api_test
}  // namespace dravolumen::service
