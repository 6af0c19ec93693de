// `dravolumen doctor` as a shell sees it: the exact report for a clean environment, and the
// lines that follow the environment and a running server.

#include <signal.h>
#include <unistd.h>

#include <cstdint>

#include <gtest/gtest.h>

#include "blackbox/blackbox_support.hpp"

namespace dravolumen::blackbox {
namespace doctor_blackbox_test {

// gtest builds a new fixture for each test, so each has its own runtime directory. r() and env()
// both derive from temp, so the paths expected in a report are those the run was given.
class DoctorBlackbox : public ::testing::Test {
 protected:
  TempDir temp;
  std::string r() const { return (temp.path() / "quaddex").string(); }
  Env env() const { return {{"XDG_RUNTIME_DIR", temp.path().string()}}; }

  // Finds the first place where the name occurs and widens it to the whole line, mark included. On
  // the first line rfind gives npos, and npos + 1 wraps to 0, the start of the text. A name that
  // is not found gives "", which no expected line equals.
  std::string line_of(const RunResult& run, const std::string& name) const {
    const auto at = run.out.find(name);
    if (at == std::string::npos) return "";
    const auto start = run.out.rfind('\n', at) + 1;
    return run.out.substr(start, run.out.find('\n', at) - start);
  }
};

// The report of a clean environment, with or without the socket directory and the manifest.
std::string clean_report(const std::string& r, bool dir_present, bool manifest_present) {
  // The two flags are separate because a stopped server leaves the directory but removes the
  // manifest, so one can be present without the other.
  const std::string uds = dir_present ? "[\u2713] Transport: UDS (unconditional, path=" + r + "/dravolumen.sock)\n"
                                         : "[!] Transport: UDS (socket dir missing (will create on startup), path=" + r +
                                               "/dravolumen.sock)\n";
  const std::string manifest =
      manifest_present ? "[\u2713] Discovery: manifest (present at " + r + "/dravolumen.json)\n"
                     : "[!] Discovery: manifest (absent (server not running or XDG_RUNTIME_DIR changed), expected=" + r +
                           "/dravolumen.json)\n";
  // Both factors are widened before they are multiplied, so the product is taken in 64 bits. With
  // 4,194,304 pages of 4096 bytes it is 17,179,869,184, and half of that is 8,589,934,592.
  const std::uint64_t half_memory = static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
                                    static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) / 2;
  // The report is compared as one text, so the order of the lines is checked as well. The [!]
  // lines do not spoil the verdict: a missing socket directory still counts as healthy.
  return "dravoLumen Doctor v0.14.17\n"
         "==============================\n"
         "[\u2713] DAG engine initialization\n"
         "[\u2713] Storage backend (kvdb)\n"
         "[\u2713] Store budget (in memory: " + std::to_string(half_memory) + " bytes, half of physical memory)\n" +
         uds +
         "[\u2713] Transport: TCP (disabled (opt-in: --port / DRAVOLUMEN_PORT / DRAVOLUMEN_JSONRPC_PORT))\n"
         "[\u2713] Transport: ZELQ (not required (no FAMILY_ID set, raw JSON-RPC))\n" +
         manifest +
         "[\u2713] Configuration valid (port=9400, host=127.0.0.1, env=production)\n"
         "[!] Discovery service (not configured (standalone mode))\n"
         "[\u2713] Environment (production)\n"
         "\n"
         "Overall: Healthy (standalone mode)\n";
}

TEST_F(DoctorBlackbox, CleanEnvironmentReportsHealthyStandalone) {
  const RunResult run = run_dravolumen({"doctor"}, env());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, clean_report(r(), false, false));
  // The doctor creates nothing in the runtime directory.
  EXPECT_EQ(dir_entries(temp.path()), std::vector<std::string>{});
}

TEST_F(DoctorBlackbox, RunningServerMakesSocketDirAndManifestPresent) {
  // The second mode opens a TCP port through its arguments. The doctor is a separate process and
  // judges TCP by its own environment, so the same report, with TCP disabled, is expected in both.
  const std::vector<std::vector<std::string>> runs = {{"server"}, {"server", "--host", "127.0.0.1", "--port", "0"}};
  for (const auto& args : runs) {
    ServerProcess server(args, env());
    ASSERT_TRUE(server.wait_for_line("dravoLumen service ready")) << server.out();
    const RunResult run = run_dravolumen({"doctor"}, env());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, clean_report(r(), true, true)) << args.size();
    // The server has to be gone before the doctor runs again, since the manifest disappears with
    // its shutdown.
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait().status, 0);
    // The stopped server leaves its directory, empty, and takes the manifest with it.
    EXPECT_EQ(run_dravolumen({"doctor"}, env()).out, clean_report(r(), true, false));
  }
}

TEST_F(DoctorBlackbox, LinesFollowTheEnvironment) {
  const struct {
    // Laid over the plain environment. A seed made of blanks counts as missing, and
    // QUADDEX_INSECURE=yes is reported as a bypass just like 1.
    Env extra;
    // The same empty adapter address is run with and without --comprehensive: without it the
    // address is merely shown as configured, with it the address is judged and found invalid.
    std::vector<std::string> args;
    std::string name;
    // The whole line with its mark. Where a value is normalised, the line shows the result: the
    // address given as a URL loses its scheme and both trailing slashes and is reported as
    // nowhere.
    std::string line;
    // A line marked [✗] makes the report unhealthy, one marked [!] does not. The words
    // "(standalone mode)" go once a discovery address is set, even an empty or unreachable one.
    std::string verdict;
  } cases[] = {
      {{{"DRAVOLUMEN_FAMILY_ID", "alpha"}, {"QUADDEX_INSECURE", "1"}}, {"doctor"}, "Transport: ZELQ",
       "[\u2717] Transport: ZELQ (conflict (FAMILY_ID=alpha with QUADDEX_INSECURE=1, the server refuses to start))",
       "Overall: Unhealthy"},
      {{{"FAMILY_ID", "a/../../../escaped"}}, {"doctor"}, "Transport: ZELQ",
       "[\u2717] Transport: ZELQ (invalid family id: a/../../../escaped (only ASCII letters, digits, '.', '_' and "
       "'-', not beginning with '.'), the server refuses to start)",
       "Overall: Unhealthy"},
      {{{"DRAVOLUMEN_MAX_STORE_BYTES", "268435456"}}, {"doctor"}, "Store budget",
       "[\u2713] Store budget (in memory: 268435456 bytes, DRAVOLUMEN_MAX_STORE_BYTES)",
       "Overall: Healthy (standalone mode)"},
      {{{"DRAVOLUMEN_FAMILY_ID", "alpha"}}, {"doctor"}, "Transport: ZELQ",
       "[!] Transport: ZELQ (enforced (FAMILY_ID=(missing FAMILY_SEED \u2014 will reject all)))",
       "Overall: Healthy (standalone mode)"},
      {{{"DRAVOLUMEN_FAMILY_ID", "alpha"}, {"DRAVOLUMEN_FAMILY_SEED", " \t "}}, {"doctor"}, "Transport: ZELQ",
       "[!] Transport: ZELQ (enforced (FAMILY_ID=(missing FAMILY_SEED \u2014 will reject all)))",
       "Overall: Healthy (standalone mode)"},
      {{{"DRAVOLUMEN_FAMILY_ID", "alpha"}, {"DRAVOLUMEN_FAMILY_SEED", "s3cret-seed"}}, {"doctor"}, "Transport: ZELQ",
       "[\u2713] Transport: ZELQ (enforced (FAMILY_ID=alpha))", "Overall: Healthy (standalone mode)"},
      {{{"FAMILY_ID", "beta"}, {"FAMILY_SEED", "s3cret-seed"}}, {"doctor"}, "Transport: ZELQ",
       "[\u2713] Transport: ZELQ (enforced (FAMILY_ID=beta))", "Overall: Healthy (standalone mode)"},
      {{{"QUADDEX_INSECURE", "yes"}}, {"doctor"}, "Transport: ZELQ",
       "[\u2713] Transport: ZELQ (bypassed (QUADDEX_INSECURE=1, dev mode))", "Overall: Healthy (standalone mode)"},
      {{{"DRAVOLUMEN_RPC_HOST", ""}}, {"doctor"}, "Configuration valid",
       "[\u2717] Configuration valid (port=9400, host=, env=production)", "Overall: Unhealthy"},
      {{{"DRAVOLUMEN_RPC_HOST", "localhost"}}, {"doctor"}, "Configuration valid",
       "[\u2717] Configuration valid (port=9400, host=localhost, env=production)", "Overall: Unhealthy"},
      {{{"DRAVOLUMEN_PORT", "65535"}}, {"doctor"}, "Configuration valid",
       "[\u2717] Configuration valid (port=65535, host=127.0.0.1, env=production)", "Overall: Unhealthy"},
      {{{"DRAVOLUMEN_ENV", "Development"}}, {"doctor"}, "Configuration valid",
       "[\u2713] Configuration valid (port=0, host=127.0.0.1, env=development)", "Overall: Healthy (standalone mode)"},
      {{{"DRAVOLUMEN_JSONRPC_PORT", "x"}}, {"doctor"}, "Transport: TCP", "[\u2713] Transport: TCP (enabled via env or CLI)",
       "Overall: Healthy (standalone mode)"},
      {{{"DRAVOLUMEN_DISCOVERY_ADAPTER", ""}}, {"doctor"}, "Discovery service",
       "[\u2713] Discovery service (configured at  (use --comprehensive to verify connectivity))", "Overall: Healthy"},
      {{{"DRAVOLUMEN_DISCOVERY_ADAPTER", ""}}, {"doctor", "--comprehensive"}, "Discovery service",
       "[!] Discovery service (configured but unreachable: invalid discovery address: )", "Overall: Healthy"},
      {{{"DISCOVERY_ADDRESS", "https://nowhere//"}}, {"doctor", "--comprehensive"}, "Discovery service",
       "[!] Discovery service (configured but unreachable: invalid discovery address: nowhere)", "Overall: Healthy"},
  };
  for (const auto& c : cases) {
    Env e = env();
    for (const auto& [k, v] : c.extra) e[k] = v;
    const RunResult run = run_dravolumen(c.args, e);
    // The exit status is 0 for unhealthy reports as well, so a caller has to read the verdict, not
    // the status.
    EXPECT_EQ(run.status, 0) << c.line;
    EXPECT_EQ(line_of(run, c.name), c.line);
    // The blank line before and the newline after pin the verdict as the complete last line, so
    // "Overall: Healthy" does not pass for "Overall: Healthy (standalone mode)".
    EXPECT_TRUE(run.out.ends_with("\n\n" + c.verdict + "\n")) << run.out;
    EXPECT_EQ(run.err, "") << c.line;
    // The seed is a secret: no line shows it.
    EXPECT_EQ(run.out.find("s3cret"), std::string::npos) << run.out;
  }
}

TEST_F(DoctorBlackbox, ComprehensiveProbeConnectsOrShowsTheSystemError) {
  // Both objects live until the test ends, so the two ports stay held throughout. The second is
  // held without listening, which is what makes the probe report "Connection refused".
  HeldPort listening(true);
  HeldPort closed(false);
  const std::string listening_url = "http://127.0.0.1:" + std::to_string(listening.port()) + "//";
  const std::string closed_url = "http://127.0.0.1:" + std::to_string(closed.port()) + "/";
  const std::string socket_path = (temp.path() / "discovery.sock").string();
  HeldUnixSocket unix_listener(socket_path);
  // The upper-case ending is still taken as a socket path: the expected error is that of a missing
  // file, not of an invalid address.
  const std::string missing_socket = (temp.path() / "none.SOCK").string();
  const struct {
    std::string adapter;
    std::string line;
    std::string verdict;
  } cases[] = {
      {listening_url, "[\u2713] Discovery service (reachable at " + listening_url + ")", "Overall: Healthy"},
      {socket_path, "[\u2713] Discovery service (reachable at " + socket_path + ")", "Overall: Healthy"},
      {closed_url, "[!] Discovery service (configured but unreachable: discovery endpoint unreachable: Connection refused)",
       "Overall: Healthy"},
      {missing_socket,
       "[!] Discovery service (configured but unreachable: discovery endpoint unreachable: No such file or directory)",
       "Overall: Healthy"},
  };
  for (const auto& c : cases) {
    Env e = env();
    e["DRAVOLUMEN_DISCOVERY_ADAPTER"] = c.adapter;
    const RunResult run = run_dravolumen({"doctor", "--comprehensive"}, e);
    EXPECT_EQ(run.status, 0) << c.adapter;
    EXPECT_EQ(line_of(run, "Discovery service"), c.line);
    EXPECT_TRUE(run.out.ends_with("\n\n" + c.verdict + "\n")) << run.out;
    // Without --comprehensive nothing is connected to: the address is only shown.
    const RunResult quick = run_dravolumen({"doctor"}, e);
    EXPECT_EQ(line_of(quick, "Discovery service"),
              "[\u2713] Discovery service (configured at " + c.adapter + " (use --comprehensive to verify connectivity))");
  }
}

// The prefix that runs the executable as a user without root (nobody), or none when the tests
// run as such a user already.
std::vector<std::string> without_root() {
  // Permission bits do not hold root back, so with root's rights the closed directory below would
  // not be refused.
  if (::geteuid() != 0) return {};
  // The -- ends setpriv's own options, so the executable and its arguments follow untouched.
  // Supplementary groups are cleared because one of them might still grant access.
  return {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};
}

// Where a user may not create the socket directory, the doctor fails the socket check with the
// reason the server then exits with, and the way out; where the user may, both go on.
TEST_F(DoctorBlackbox, SocketDirectoryCheckAgreesWithTheServer) {
  const SpawnOptions as_user{without_root()};
  // A directory only its owner may write, and the default one with XDG_RUNTIME_DIR unset.
  std::filesystem::create_directory(temp.path() / "closed");
  // When the tests run as root, root owns this directory and the switched user cannot write to it.
  // Run as an ordinary user, that user is the owner and may write; the loop below takes either
  // outcome.
  std::filesystem::permissions(temp.path() / "closed", std::filesystem::perms::owner_all);
  // The switched user has to pass through this directory to reach the two inside it.
  std::filesystem::permissions(temp.path(), std::filesystem::perms::all);
  const Env closed = {{"XDG_RUNTIME_DIR", (temp.path() / "closed").string()}};
  std::filesystem::create_directory(temp.path() / "open");
  // Set in a separate call, because the mode a new directory gets is cut by the umask.
  std::filesystem::permissions(temp.path() / "open", std::filesystem::perms::all);
  const Env open = {{"XDG_RUNTIME_DIR", (temp.path() / "open").string()}};
  for (const Env& e : {Env{}, closed, open}) {
    const std::string shown = e.empty() ? "XDG_RUNTIME_DIR unset" : e.at("XDG_RUNTIME_DIR");
    const RunResult doctor = run_dravolumen({"doctor"}, e, as_user);
    ASSERT_EQ(doctor.status, 0) << shown << doctor.err;
    const std::string uds = line_of(doctor, "Transport: UDS");
    // Started after the doctor's run, since a server that comes up creates the socket directory
    // and the doctor would then report another state.
    ServerProcess server({"server"}, e, as_user);
    // No outcome is demanded for a given environment; what is tested is that the doctor and the
    // server agree.
    if (server.wait_for_line("dravoLumen service ready")) {
      EXPECT_FALSE(uds.starts_with("[\u2717]")) << shown << "\n" << uds;
      server.signal(SIGTERM);
      EXPECT_EQ(server.wait().status, 0) << shown;
      continue;
    }
    const RunResult refused = server.wait();
    ASSERT_EQ(refused.status, 3) << shown << refused.err << refused.out;
    const std::string prefix = "Error: rpc server error: ";
    ASSERT_TRUE(refused.err.starts_with(prefix)) << refused.err;
    // Drops the prefix and the final newline. With a reason of 40 characters the text is 25 + 40 +
    // 1 = 66 long, and 66 - 25 - 1 gives 40 again.
    const std::string reason = refused.err.substr(prefix.size(), refused.err.size() - prefix.size() - 1);
    EXPECT_TRUE(reason.ends_with("; set XDG_RUNTIME_DIR or pass --unix PATH")) << reason;
    EXPECT_EQ(uds, "[\u2717] Transport: UDS (the server would fail: " + reason + ")") << shown;
    EXPECT_NE(doctor.out.find("Overall: Unhealthy"), std::string::npos) << doctor.out;
    if (e.empty()) {
      EXPECT_NE(reason.find("cannot create the directory of /run/quaddex/dravolumen.sock"), std::string::npos) << reason;
    }
  }
}

}  // namespace doctor_blackbox_test
}  // namespace dravolumen::blackbox
