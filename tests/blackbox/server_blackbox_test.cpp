// `dravolumen server` started for real on a fresh runtime directory: its log lines, the files it
// leaves while running, and that an orderly stop leaves nothing behind.

#include <signal.h>

#include <gtest/gtest.h>

#include "blackbox/blackbox_support.hpp"

namespace dravolumen::blackbox {
namespace server_blackbox_test {

// GoogleTest builds a new fixture object for each test, so each one works in its own temporary
// directory and no socket or manifest carries over between tests. Servers started one after
// another inside a single test do share the directory.
class ServerBlackbox : public ::testing::Test {
 protected:
  TempDir temp;
  // Only composes the path. Creating the directory is left to the server, and
  // RefusalsBeforeServingLeaveNothing depends on that when it expects the temporary directory
  // itself to be empty.
  std::filesystem::path runtime_dir() const { return temp.path() / "quaddex"; }
  Env env() const { return {{"XDG_RUNTIME_DIR", temp.path().string()}}; }
};

TEST_F(ServerBlackbox, UdsOnlyRunPublishesManifestAndStopsCleanlyOnEachSignal) {
  // Both passes use the same runtime directory, so the SIGINT run also shows that a server can
  // start where the SIGTERM run has just stopped.
  for (int signal_number : {SIGTERM, SIGINT}) {
    ServerProcess server({"server"}, env());
    ASSERT_TRUE(server.wait_for_line("dravoLumen service ready (UDS-only)")) << server.out();
    // The manifest line comes before the ready line. That order is why the manifest and the
    // sockets can be inspected right after waiting for readiness, with no further polling.
    EXPECT_TRUE(lines_in_order(server.out(), {"Starting dravoLumen service...", "DAG engine initialized and running",
                                              "Starting UDS JSON-RPC listener",
                                              "Starting binrpc binary UDS listener (C2)",
                                              "Capability manifest published",
                                              "TCP disabled (UDS-only mode \u2014 pass --port to enable)",
                                              "dravoLumen service ready (UDS-only)"}));
    EXPECT_EQ(mode_of(runtime_dir()), 0700u);
    EXPECT_EQ(mode_of(runtime_dir() / "dravolumen.binrpc.sock"), 0600u);
    EXPECT_EQ(mode_of(runtime_dir() / "dravolumen.sock"), 0600u);
    // read_symlink returns the text stored in the link without resolving it, so this requires an
    // absolute target and would reject a relative "dravolumen.sock".
    EXPECT_EQ(std::filesystem::read_symlink(runtime_dir() / "dag.sock"), runtime_dir() / "dravolumen.sock");
    // The whole listing is compared, so any additional file fails the test, for example a
    // temporary one left from writing the manifest. The comparison depends on order, and the names
    // are expected in sorted order.
    EXPECT_EQ(dir_entries(runtime_dir()), (std::vector<std::string>{"dag.sock", "dravolumen.binrpc.sock",
                                                                     "dravolumen.json", "dravolumen.sock"}));
    // Going through dag.sock shows that the link leads to a live listener. Only the arrival of a
    // reply line is checked here, not what it says.
    EXPECT_TRUE(unix_request_line(runtime_dir() / "dag.sock", R"({"id":1,"jsonrpc":"2.0","method":"ping"})"));
    const auto manifest = runtime_dir() / "dravolumen.json";
    // The second argument is JSON text for the TCP address: a bare null without TCP, while the TCP
    // tests pass the address with its quotes included.
    EXPECT_EQ(read_file(manifest), capability_manifest_text((runtime_dir() / "dravolumen.sock").string(), "null"));
    EXPECT_EQ(mode_of(manifest), 0644u);

    server.signal(signal_number);
    const RunResult run = server.wait();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(lines_in_order(run.out, {"Received shutdown signal, stopping gracefully",
                                         "dravoLumen service shutdown cleanly"}));
    EXPECT_EQ(dir_entries(runtime_dir()), std::vector<std::string>{}) << signal_number;
  }
}

TEST_F(ServerBlackbox, LogLinesCarryTimestampLevelAndTarget) {
  ServerProcess server({"server"}, env());
  ASSERT_TRUE(server.wait_for_line("dravoLumen service ready (UDS-only)")) << server.out();
  server.signal(SIGTERM);
  const RunResult run = server.wait();
  const auto line_start = run.out.find("INFO dravolumen_service::startup: Starting dravoLumen service...");
  // Must be fatal: the next check cuts the output at this offset, and with npos it would search
  // the entire log for a newline instead of just the text before the first message.
  ASSERT_NE(line_start, std::string::npos) << run.out;
  // "2026-01-02T03:04:05.123456Z  INFO dravolumen_service::startup: ..."
  EXPECT_EQ(run.out.substr(0, line_start).find('\n'), std::string::npos);
  // The date "2026-01-02" fills indexes 0 to 9, which puts the T at index 10. The check above has
  // already shown that the output begins with the line being measured.
  EXPECT_EQ(run.out[10], 'T');
  EXPECT_NE(run.out.find("Z  INFO "), std::string::npos);
  EXPECT_NE(run.out.find("dravolumen_service::discovery: Capability manifest published path="), std::string::npos);
}

TEST_F(ServerBlackbox, DebugFilterShowsTheUnpublishLine) {
  Env e = env();
  e["SPDLOG_LEVEL"] = "debug";
  ServerProcess server({"server"}, e);
  ASSERT_TRUE(server.wait_for_line("dravoLumen service ready (UDS-only)")) << server.out();
  server.signal(SIGTERM);
  const RunResult run = server.wait();
  // The unpublish line follows the "shutdown cleanly" line, so the clean-shutdown message is not
  // the last thing a debug log shows.
  EXPECT_TRUE(lines_in_order(run.out, {"dravoLumen service shutdown cleanly", "Capability manifest unpublished"}));
  // Unset or invalid filters give "info": no DEBUG lines.
  e["SPDLOG_LEVEL"] = "debug,==nonsense";
  // The first part of this filter would be valid alone, but the malformed second part makes the
  // whole value count as invalid, so debug must not be half applied. The first server has been
  // waited for, which frees the directory for this one.
  ServerProcess invalid({"server"}, e);
  ASSERT_TRUE(invalid.wait_for_line("dravoLumen service ready (UDS-only)")) << invalid.out();
  invalid.signal(SIGTERM);
  EXPECT_EQ(invalid.wait().out.find("DEBUG"), std::string::npos);
}

TEST_F(ServerBlackbox, FamilyIdNamesTheSocket) {
  Env e = env();
  e["DRAVOLUMEN_FAMILY_ID"] = "alpha";
  ServerProcess server({"server"}, e);
  ASSERT_TRUE(server.wait_for_line("dravoLumen service ready (UDS-only)")) << server.out();
  // The id goes into both socket names, giving dravolumen-alpha.sock and
  // dravolumen-alpha.binrpc.sock, while the manifest stays dravolumen.json. Servers with different
  // ids therefore share one manifest name.
  EXPECT_NE(server.out().find("ZELQ Phase 1: family-scoped socket naming active family_id=alpha"), std::string::npos);
  EXPECT_EQ(read_file(runtime_dir() / "dravolumen.json"),
            capability_manifest_text((runtime_dir() / "dravolumen-alpha.sock").string(), "null"));
  EXPECT_TRUE(std::filesystem::exists(runtime_dir() / "dravolumen-alpha.binrpc.sock"));
  EXPECT_EQ(mode_of(runtime_dir() / "dravolumen-alpha.sock"), 0600u);
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait().status, 0);
  EXPECT_EQ(dir_entries(runtime_dir()), std::vector<std::string>{});
}

TEST_F(ServerBlackbox, UnixOptionPlacesBothSocketsButNotTheManifest) {
  const auto json_path = temp.path() / "x.sock";
  ServerProcess server({"server", "--unix", json_path.string()}, env());
  ASSERT_TRUE(server.wait_for_line("dravoLumen service ready (UDS-only)")) << server.out();
  // The binary socket's name is derived from the option: x.sock gives x.binrpc.sock in the same
  // directory. The manifest stays in the runtime directory and only its content follows the
  // option.
  EXPECT_TRUE(std::filesystem::exists(temp.path() / "x.binrpc.sock"));
  EXPECT_TRUE(unix_request_line(json_path, R"({"id":1,"jsonrpc":"2.0","method":"ping"})"));
  EXPECT_EQ(read_file(runtime_dir() / "dravolumen.json"), capability_manifest_text(json_path.string(), "null"));
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait().status, 0);
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "x.binrpc.sock"));
  EXPECT_FALSE(std::filesystem::exists(json_path));
  // exists() follows links and would report false for a dangling dag.sock, so is_symlink is used
  // to examine the link itself.
  EXPECT_FALSE(std::filesystem::is_symlink(temp.path() / "dag.sock"));
  EXPECT_EQ(dir_entries(runtime_dir()), std::vector<std::string>{});
}

TEST_F(ServerBlackbox, SecondServerOnTheSameSocketsIsRefusedAndTheFirstKeepsServing) {
  ServerProcess first({"server"}, env());
  ASSERT_TRUE(first.wait_for_line("dravoLumen service ready (UDS-only)")) << first.out();
  // Keeps the first server's manifest text, to show after the refused start that the second
  // process did not rewrite it.
  const std::string manifest = read_file(runtime_dir() / "dravolumen.json");

  const RunResult second = run_dravolumen({"server"}, env());
  // Status 3 marks an address that is already taken, for Unix sockets here and for TCP ports in
  // the TCP tests. Configuration and address syntax errors end with 2.
  EXPECT_EQ(second.status, 3);
  const std::string socket = (runtime_dir() / "dravolumen.sock").string();
  EXPECT_EQ(second.err, "Error: rpc server error: socket path " + socket +
                            " is in use by a running server; stop that server, or pass --unix PATH to run a second one\n");
  EXPECT_EQ(second.out.find("service ready"), std::string::npos) << second.out;
  EXPECT_NE(second.out.find("UDS JSON-RPC server error"), std::string::npos) << second.out;
  // From here on, the refused process must have left everything of the first one alone: the
  // manifest, the binary socket, the dag.sock link and the listener behind the JSON-RPC socket.
  EXPECT_EQ(read_file(runtime_dir() / "dravolumen.json"), manifest);
  EXPECT_TRUE(std::filesystem::exists(runtime_dir() / "dravolumen.binrpc.sock"));
  EXPECT_EQ(std::filesystem::read_symlink(runtime_dir() / "dag.sock"), runtime_dir() / "dravolumen.sock");
  EXPECT_TRUE(unix_request_line(runtime_dir() / "dravolumen.sock", R"({"id":1,"jsonrpc":"2.0","method":"ping"})"));

  first.signal(SIGTERM);
  EXPECT_EQ(first.wait().status, 0);
  EXPECT_EQ(dir_entries(runtime_dir()), std::vector<std::string>{});
}

TEST_F(ServerBlackbox, KilledServerIsReplacedByTheNextOne) {
  ServerProcess killed({"server"}, env());
  ASSERT_TRUE(killed.wait_for_line("dravoLumen service ready (UDS-only)")) << killed.out();
  // SIGKILL cannot be caught, so the server gets no chance to clean up and its files stay behind.
  // Unlike in the previous test nobody listens on them any more, and the next server has to take
  // the paths over.
  killed.signal(SIGKILL);
  // Waits until the process is really gone, since a socket still being served would get the next
  // server refused. The result is ignored because a killed process does not end with status 0.
  killed.wait();
  ServerProcess next({"server"}, env());
  ASSERT_TRUE(next.wait_for_line("dravoLumen service ready (UDS-only)")) << next.out();
  next.signal(SIGTERM);
  EXPECT_EQ(next.wait().status, 0);
  EXPECT_EQ(dir_entries(runtime_dir()), std::vector<std::string>{});
}

TEST_F(ServerBlackbox, ServersSharingTheDirectoryRemoveOnlyTheirOwnManifest) {
  Env alpha = env();
  alpha["DRAVOLUMEN_FAMILY_ID"] = "alpha";
  Env beta = env();
  beta["DRAVOLUMEN_FAMILY_ID"] = "beta";
  ServerProcess first({"server"}, alpha);
  ASSERT_TRUE(first.wait_for_line("dravoLumen service ready (UDS-only)")) << first.out();
  ServerProcess second({"server"}, beta);
  ASSERT_TRUE(second.wait_for_line("dravoLumen service ready (UDS-only)")) << second.out();
  const std::string beta_manifest = capability_manifest_text((runtime_dir() / "dravolumen-beta.sock").string(), "null");
  // Both servers publish to dravolumen.json, so the later start replaces the earlier manifest.
  EXPECT_EQ(read_file(runtime_dir() / "dravolumen.json"), beta_manifest);
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait().status, 0);
  // The first server has stopped, yet the file now names beta's socket and must survive. Removing
  // it by name alone would leave the running second server without a manifest.
  EXPECT_EQ(read_file(runtime_dir() / "dravolumen.json"), beta_manifest);
  second.signal(SIGTERM);
  EXPECT_EQ(second.wait().status, 0);
  EXPECT_EQ(dir_entries(runtime_dir()), std::vector<std::string>{});
}

TEST_F(ServerBlackbox, RefusalsBeforeServingLeaveNothing) {
  // In the last case 65535 + 1 = 65536 does not fit a 16-bit port number, so no default JSON-RPC
  // port exists. In the "::1" case the unbracketed host joined with the port reads "::1:0", which
  // is not a valid address with a port.
  const struct {
    std::vector<std::string> args;
    Env extra;
    int status;
    std::string err;
  } cases[] = {
      {{"server"},
       {{"DRAVOLUMEN_FAMILY_ID", "alpha"}, {"QUADDEX_INSECURE", "1"}},
       2,
       "Error: configuration error: ZELQ conflict: FAMILY_ID is set (production mode) but QUADDEX_INSECURE=1 "
       "(development mode). These are mutually exclusive. Unset QUADDEX_INSECURE for production, or unset "
       "FAMILY_ID for development.\n"},
      {{"server", "--host", "localhost", "--port", "0"}, {}, 2,
       "Error: address parse error: invalid socket address syntax: localhost:0; give --host (or DRAVOLUMEN_RPC_HOST) "
       "a numeric IP address such as 127.0.0.1 or [::1]\n"},
      {{"server", "--host", "::1", "--port", "0"}, {}, 2,
       "Error: address parse error: invalid socket address syntax: ::1:0; give --host (or DRAVOLUMEN_RPC_HOST) a "
       "numeric IP address such as 127.0.0.1 or [::1]\n"},
      {{"server", "--host", "127.0.0.1", "--port", "65535"},
       {},
       2,
       "Error: configuration error: binary RPC port 65535 leaves no port for JSON-RPC (port + 1); set "
       "DRAVOLUMEN_JSONRPC_PORT or use a lower port\n"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one case's variables from reaching the next.
    Env e = env();
    for (const auto& [k, v] : c.extra) e[k] = v;
    const RunResult run = run_dravolumen(c.args, e);
    EXPECT_EQ(run.status, c.status) << c.err;
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out.find("service ready"), std::string::npos) << run.out;
    EXPECT_EQ(dir_entries(runtime_dir()), std::vector<std::string>{}) << c.err;
    // The handshake conflict stops before anything is created at all.
    if (c.extra.contains("QUADDEX_INSECURE")) {
      // dir_entries gives an empty list for a missing directory too, as this case shows, so the
      // check above cannot tell whether the runtime directory was created. Looking at its parent
      // can. The other cases may leave an empty runtime directory.
      EXPECT_EQ(dir_entries(temp.path()), std::vector<std::string>{});
    }
  }
}

TEST_F(ServerBlackbox, TransportEndpointIsLoggedOnlyWhenItParses) {
  Env e = env();
  e["TRANSPORT_ENDPOINT"] = R"({"transport":"tcp","host":"127.0.0.1","port":7000})";
  ServerProcess server({"server"}, e);
  ASSERT_TRUE(server.wait_for_line("dravoLumen service ready (UDS-only)")) << server.out();
  EXPECT_NE(server.out().find("TRANSPORT_ENDPOINT injected by launcher endpoint=tcp://127.0.0.1:7000"),
            std::string::npos);
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait().status, 0);

  // One character after the closing brace makes the value invalid JSON. The server must then start
  // as usual and not mention the variable at all, not even in a warning.
  e["TRANSPORT_ENDPOINT"] += "x";
  ServerProcess ignored({"server"}, e);
  ASSERT_TRUE(ignored.wait_for_line("dravoLumen service ready (UDS-only)")) << ignored.out();
  EXPECT_EQ(ignored.out().find("TRANSPORT_ENDPOINT"), std::string::npos);
  ignored.signal(SIGTERM);
  EXPECT_EQ(ignored.wait().status, 0);
}

}  // namespace server_blackbox_test
}  // namespace dravolumen::blackbox
