// `dravolumen server` with TCP on a port the system picks, and `dravolumen client` against it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "blackbox/blackbox_support.hpp"

namespace dravolumen::blackbox {
namespace tcp_blackbox_test {

// Each test gets its own temporary directory. Servers that should start ask for port 0, so tests
// do not compete for fixed ports, and the real numbers are read back from the log.
class TcpBlackbox : public ::testing::Test {
 protected:
  TempDir temp;
  std::filesystem::path runtime_dir() const { return temp.path() / "quaddex"; }
  Env env() const { return {{"XDG_RUNTIME_DIR", temp.path().string()}}; }
};

TEST_F(TcpBlackbox, ServesTheClientAndLeavesNothingBehind) {
  ServerProcess server({"server", "--host", "127.0.0.1", "--port", "0"}, env());
  ASSERT_TRUE(server.wait_for_line("dravoLumen service ready (UDS + TCP)")) << server.out();
  const std::string out = server.out();
  // With --port 0 the log is where the test learns the chosen port. This line names the binary RPC
  // port, the one `dravolumen client` must be given; the JSON-RPC port is announced separately.
  const auto port = number_after(out, "dravoLumen RPC server listening on 127.0.0.1:");
  ASSERT_TRUE(port.has_value()) << out;
  ASSERT_NE(*port, 0u);
  const auto jsonrpc_port = number_after(out, "JSON-RPC TCP started (dual-mode: HTTP + newline) address=127.0.0.1:");
  ASSERT_TRUE(jsonrpc_port.has_value()) << out;
  EXPECT_NE(*jsonrpc_port, 0u);
  // When the system picks, the two ports need only differ. The rule that JSON-RPC takes the port
  // after the binary one is not asserted here.
  EXPECT_NE(*jsonrpc_port, *port);
  const std::string address = "127.0.0.1:" + std::to_string(*port);
  // The binding line shows the address as requested, with port 0, while the listening line shows
  // the one really bound. The Unix listeners start before any TCP port is bound, so a failed TCP
  // bind has sockets to clean up.
  EXPECT_TRUE(lines_in_order(out, {"Starting UDS JSON-RPC listener", "Starting binrpc binary UDS listener (C2)",
                                   "Binding TCP servers (opt-in) address=127.0.0.1:0",
                                   "dravoLumen RPC server listening on " + address,
                                   "JSON-RPC TCP started (dual-mode: HTTP + newline)",
                                   "Capability manifest published",
                                   "No discovery service configured (standalone mode)",
                                   "dravoLumen service ready (UDS + TCP)"}));
  EXPECT_EQ(out.find("TCP disabled"), std::string::npos) << out;

  // Both Unix sockets stay beside the TCP listeners; the manifest names the bound address.
  EXPECT_EQ(mode_of(runtime_dir()), 0700u);
  EXPECT_EQ(dir_entries(runtime_dir()),
            (std::vector<std::string>{"dag.sock", "dravolumen.binrpc.sock", "dravolumen.json", "dravolumen.sock"}));
  EXPECT_EQ(mode_of(runtime_dir() / "dravolumen.sock"), 0600u);
  EXPECT_EQ(mode_of(runtime_dir() / "dravolumen.binrpc.sock"), 0600u);
  EXPECT_EQ(mode_of(runtime_dir() / "dravolumen.json"), 0644u);
  // The address is wrapped in quotes because the helper takes JSON text, where UDS-only runs pass
  // null.
  EXPECT_EQ(read_file(runtime_dir() / "dravolumen.json"),
            capability_manifest_text((runtime_dir() / "dravolumen.sock").string(), "\"" + address + "\""));

  const RunResult health = run_dravolumen({"client", "-a", address, "health"}, env());
  EXPECT_EQ(health.status, 0) << health.err;
  EXPECT_EQ(health.err, "");
  // regex_match has to cover the entire output, so extra text before or after the object fails.
  // Uptime is the one value left open, since it depends on how long the server has been running.
  EXPECT_TRUE(std::regex_match(health.out, std::regex("\\{\n  \"healthy\": true,\n  \"state\": \"running\",\n"
                                                      "  \"active_sessions\": 0,\n  \"total_vertices\": 0,\n"
                                                      "  \"uptime_seconds\": [0-9]+\n\\}\n")))
      << health.out;

  const RunResult sessions = run_dravolumen({"client", "-a", address, "list-sessions"}, env());
  EXPECT_EQ(sessions.status, 0);
  EXPECT_EQ(sessions.out, "[]\n");

  const RunResult metrics = run_dravolumen({"client", "--address", address, "metrics"}, env());
  EXPECT_EQ(metrics.status, 0);
  // All counters can be compared exactly because no session exists yet. The health and
  // list-sessions calls just made must not count as executed queries.
  EXPECT_EQ(metrics.out,
            "{\n  \"sessions_created\": 0,\n  \"sessions_resolved\": 0,\n  \"vertices_appended\": 0,\n"
            "  \"queries_executed\": 0,\n  \"slices_checked_out\": 0,\n  \"dehydrations_completed\": 0\n}\n");

  // A session made over the Unix JSON-RPC socket is listed by the TCP client, members in
  // declaration order.
  const auto created = unix_request_line(
      runtime_dir() / "dravolumen.sock",
      R"({"id":1,"jsonrpc":"2.0","method":"dag.session.create","params":{"description":"over uds"}})");
  ASSERT_TRUE(created.has_value());
  std::smatch id;
  // The captured id refers to characters inside `created`, so that string has to stay alive and
  // unchanged until id[1] is used below.
  ASSERT_TRUE(std::regex_search(*created, id, std::regex("\"result\":\"([0-9a-f-]{36})\""))) << *created;
  const RunResult listed = run_dravolumen({"client", "-a", address, "list-sessions"}, env());
  EXPECT_EQ(listed.status, 0) << listed.err;
  // The id can go into the pattern unescaped, as it holds just hex digits and hyphens, which have
  // no special meaning outside brackets. The creation time is left open as a run of digits.
  EXPECT_TRUE(std::regex_match(listed.out,
                               std::regex("\\[\n  \\{\n    \"id\": \"" + id[1].str() +
                                          "\",\n    \"session_type\": \"General\",\n    \"state\": \"Active\",\n"
                                          "    \"vertex_count\": 0,\n    \"created_at\": [0-9]+,\n"
                                          "    \"description\": \"over uds\",\n    \"agents\": \\[\\],\n"
                                          "    \"genesis\": \\[\\],\n    \"frontier\": \\[\\]\n  \\}\n\\]\n")))
      << listed.out;

  server.signal(SIGTERM);
  const RunResult run = server.wait();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(lines_in_order(run.out, {"Received shutdown signal, stopping gracefully",
                                       "dravoLumen service shutdown cleanly"}));
  EXPECT_EQ(dir_entries(runtime_dir()), std::vector<std::string>{});
  // An orderly stop must release the TCP ports as well as the files, so a new connection to either
  // one has to fail.
  EXPECT_FALSE(tcp_connects(static_cast<unsigned short>(*port)));
  EXPECT_FALSE(tcp_connects(static_cast<unsigned short>(*jsonrpc_port)));
}

TEST_F(TcpBlackbox, AnUnreachableOrEmptyDiscoveryAddressLeavesTheServiceStandalone) {
  // The first case relies on nothing listening on loopback port 1. The second sets the variable to
  // an empty string, which the log shows as a pair of quotes and which still leads to a
  // registration attempt.
  const struct {
    std::string adapter;
    std::string shown;   // the log field's text
    std::string reason;  // what the registration's failure says after "integration error: "
  } cases[] = {{"127.0.0.1:1", "127.0.0.1:1", "Cannot reach discovery service at 127.0.0.1:1: Connection refused"},
               {"", "\"\"", "Discovery address not configured."}};
  for (const auto& c : cases) {
    Env e = env();
    e["DRAVOLUMEN_DISCOVERY_ADAPTER"] = c.adapter;
    ServerProcess server({"server", "--host", "127.0.0.1", "--port", "0"}, e);
    ASSERT_TRUE(server.wait_for_line("dravoLumen service ready (UDS + TCP)")) << server.out();
    const std::string out = server.out();
    EXPECT_TRUE(lines_in_order(out, {"Capability manifest published",
                                     "INFO dravolumen_service::startup: Registering with discovery service discovery=" +
                                         c.shown + "\n",
                                     "WARN dravolumen_service::startup: Discovery registration failed, continuing "
                                     "standalone error=\"discovery registration failed: discovery adapter connect: "
                                     "integration error: " +
                                         c.reason,
                                     "dravoLumen service ready (UDS + TCP)"}));
    // The standalone message belongs to runs where the variable is unset. A variable that is set
    // but unusable, even if empty, gives the warning instead.
    EXPECT_EQ(out.find("No discovery service configured"), std::string::npos) << out;
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait().status, 0) << c.adapter;
    EXPECT_EQ(dir_entries(runtime_dir()), std::vector<std::string>{}) << c.adapter;
  }
}

// Creating an IPv6 socket can succeed on a machine whose loopback interface has no ::1, so the
// probe also binds to it. The zeroed address leaves the port at 0, meaning any free one, so a busy
// port cannot spoil the answer.
bool ipv6_loopback_available() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

TEST_F(TcpBlackbox, BracketedIpv6HostServesTheClientOverIpv6) {
  // Skipping keeps a machine without IPv6 from reporting a failure that says nothing about the
  // server.
  if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback";
  ServerProcess server({"server", "--host", "[::1]", "--port", "0"}, env());
  ASSERT_TRUE(server.wait_for_line("dravoLumen service ready (UDS + TCP)")) << server.out();
  const auto port = number_after(server.out(), "dravoLumen RPC server listening on [::1]:");
  ASSERT_TRUE(port.has_value()) << server.out();
  // The brackets separate the address's own colons from the port. They were part of the searched
  // log text, so they have to be put back around the address here.
  const std::string address = "[::1]:" + std::to_string(*port);
  EXPECT_NE(server.out().find("JSON-RPC TCP started (dual-mode: HTTP + newline) address=[::1]:"), std::string::npos);
  EXPECT_EQ(read_file(runtime_dir() / "dravolumen.json"),
            capability_manifest_text((runtime_dir() / "dravolumen.sock").string(), "\"" + address + "\""));
  const RunResult sessions = run_dravolumen({"client", "-a", address, "list-sessions"}, env());
  EXPECT_EQ(sessions.status, 0) << sessions.err;
  EXPECT_EQ(sessions.out, "[]\n");
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait().status, 0);
  EXPECT_EQ(dir_entries(runtime_dir()), std::vector<std::string>{});
}

TEST_F(TcpBlackbox, TakenPortEndsWithStatusThreeAndNoReadyLine) {
  // Made with true, the port is expected to be occupied, so the server's bind fails. Later tests
  // pass false to get a port on which a connection is refused.
  HeldPort held(true);
  const RunResult run = run_dravolumen({"server", "--host", "127.0.0.1", "--port", std::to_string(held.port())}, env());
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.err, "Error: rpc server error: 127.0.0.1:" + std::to_string(held.port()) +
                         ": Address already in use; another process holds the port: pass another --port, or --port 0 "
                         "to let the system pick\n");
  EXPECT_EQ(run.out.find("service ready"), std::string::npos) << run.out;
  // The Unix sockets are opened before TCP is bound, so an empty directory means the failed start
  // took back what it had already created.
  EXPECT_EQ(dir_entries(runtime_dir()), std::vector<std::string>{});
}

// A blocking loopback connection: sends `request`, then reads until the server closes or `until`
// appears in what arrived (or five seconds pass).
std::string tcp_exchange(unsigned short port, const std::string& request, const std::string& until) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  // The request has to leave in a single send; a short count is treated like a failed connection
  // and gives an empty result. MSG_NOSIGNAL turns a peer that has already closed into an error
  // return instead of a SIGPIPE that would end the test program.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    // The limit applies to each recv call and starts again with each chunk received.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buffer[4096];
    // The search covers everything received so far, so a marker split between two reads is still
    // found.
    while (got.find(until) == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      // Zero means the server closed, and a negative value is an error or the timeout. Either way
      // the caller gets what had arrived, and its own checks decide whether that is enough.
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

TEST_F(TcpBlackbox, JsonRpcPortAnswersLinesAndHttp) {
  ServerProcess server({"server", "--host", "127.0.0.1", "--port", "0"}, env());
  ASSERT_TRUE(server.wait_for_line("dravoLumen service ready (UDS + TCP)")) << server.out();
  const std::string out = server.out();
  const auto port = number_after(out, "JSON-RPC server listening (dual-mode: HTTP + newline) address=127.0.0.1:");
  ASSERT_TRUE(port.has_value()) << out;
  // The port must already be listening when readiness is announced, because callers connect as
  // soon as they see the ready line.
  EXPECT_LT(out.find("JSON-RPC server listening"), out.find("dravoLumen service ready"));
  const auto jsonrpc_port = static_cast<unsigned short>(*port);

  // Three requests travel in one send on one connection, separated by newlines. Reading stops at
  // the id of the last one, so the first two replies have to arrive before it to be seen.
  const std::string lines = tcp_exchange(
      jsonrpc_port,
      "{\"jsonrpc\":\"2.0\",\"method\":\"ping\",\"id\":1}\n{\"jsonrpc\":\"2.0\",\"method\":\"auth.peer_info\",\"id\":2}\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"foo.bar\",\"id\":3}\n",
      "\"id\":3");
  // Reply members come in alphabetical order, whatever order the request used. The expected text
  // stops at uptime_s because its value changes from run to run.
  EXPECT_NE(lines.find("{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"status\":\"alive\",\"tarvel\":\"dravolumen\",\"uptime_s\":"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("\"origin\":\"Loopback\""), std::string::npos) << lines;
  EXPECT_NE(lines.find("{\"error\":{\"code\":-32601,\"data\":\"method not found: foo.bar\",\"message\":\"Method not "
                       "found: foo.bar\"},\"id\":3,\"jsonrpc\":\"2.0\"}\n"),
            std::string::npos)
      << lines;

  const std::string body = "{\"jsonrpc\":\"2.0\",\"method\":\"ping\",\"id\":7}";
  // The same port serves HTTP as well as plain lines. Content-Length is computed from the body, 40
  // bytes here, so editing the body cannot leave the header wrong.
  const std::string http = tcp_exchange(
      jsonrpc_port,
      "POST /rpc HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
      "\"status\":\"alive\"");
  EXPECT_TRUE(http.starts_with("HTTP/1.1 200 OK\r\n")) << http;
  EXPECT_NE(http.find("content-type: application/json\r\n"), std::string::npos) << http;
  EXPECT_NE(http.find("{\"id\":7,\"jsonrpc\":\"2.0\",\"result\":{\"status\":\"alive\""), std::string::npos) << http;
  // This is the opening sequence of an HTTP/2 client, and it must get no bytes back. The marker
  // "never" is not expected, so the call returns when the server closes or the timeout passes.
  EXPECT_EQ(tcp_exchange(jsonrpc_port, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "never"), "");

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait().status, 0);
  EXPECT_EQ(dir_entries(runtime_dir()), std::vector<std::string>{});
  EXPECT_FALSE(tcp_connects(jsonrpc_port));
}

// The usual append POSTed, and the same message with its "2.0" written with an escape, which
// only the general path reads: the same answer but for the new vertex's id and the date, the
// same gate line each time, and both vertices in the session.
TEST_F(TcpBlackbox, AnAppendPostedIsAnsweredAsTheGeneralPathAnswersIt) {
  ServerProcess server({"server", "--host", "127.0.0.1", "--port", "0"}, env());
  ASSERT_TRUE(server.wait_for_line("dravoLumen service ready (UDS + TCP)")) << server.out();
  const auto port = number_after(server.out(), "JSON-RPC server listening (dual-mode: HTTP + newline) address=127.0.0.1:");
  ASSERT_TRUE(port.has_value()) << server.out();
  // The marker is one that no reply contains, so reading goes on until the server closes, as the
  // Connection: close header asks. The complete reply is needed because its end is compared below.
  const auto post = [&](const std::string& body) {
    return tcp_exchange(static_cast<unsigned short>(*port),
                        "POST /rpc HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body,
                        "\r\n\r\n{never}");
  };
  std::smatch created;
  const std::string create = post(R"({"id":1,"jsonrpc":"2.0","method":"dag.session.create","params":{}})");
  ASSERT_TRUE(std::regex_search(create, created, std::regex(R"re("result":"([0-9a-f-]{36})")re"))) << create;
  const std::string session = created[1];
  const std::string append = R"({"id":2,"jsonrpc":"2.0","method":"dag.event.append","params":{"session_id":")" +
                             session + R"(","event_type":"SessionStart"}})";
  const std::string direct = post(append);
  const std::string general = post(std::regex_replace(append, std::regex(R"("2\.0")"), R"("2\u002e0")"));
  const std::regex vertex("[0-9a-f]{64}");
  std::smatch first;
  std::smatch second;
  ASSERT_TRUE(std::regex_search(direct, first, vertex)) << direct;
  ASSERT_TRUE(std::regex_search(general, second, vertex)) << general;
  // Hides the two parts that may rightly differ, the 64-digit vertex id and the date header up to
  // its line end. Everything else is compared exactly, including Content-Length, which agrees
  // because both ids have the same length.
  const auto masked = [&](const std::string& reply) {
    return std::regex_replace(std::regex_replace(reply, vertex, "<vertex>"), std::regex("date: [^\r]*"), "date: <d>");
  };
  EXPECT_EQ(masked(direct), masked(general));
  EXPECT_TRUE(masked(direct).starts_with("HTTP/1.1 200 OK\r\n")) << direct;
  EXPECT_TRUE(masked(direct).ends_with("\r\n\r\n{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":\"<vertex>\"}")) << direct;
  // Finding both ids in the frontier proves that each request stored its own vertex, which
  // matching replies alone would not show.
  const std::string frontier =
      post(R"({"id":3,"jsonrpc":"2.0","method":"dag.frontier.get","params":{"session_id":")" + session + R"("}})");
  EXPECT_NE(frontier.find(first.str()), std::string::npos) << frontier;
  EXPECT_NE(frontier.find(second.str()), std::string::npos) << frontier;

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait().status, 0);
  // Read after the server has ended, so that lines written late are not missed.
  const std::string log = server.out();
  const std::string gate_line = "method=dag.event.append origin=Loopback";
  const std::size_t at = log.find(gate_line);
  ASSERT_NE(at, std::string::npos) << log;
  // Searching from one character past the first hit demands a second occurrence, one gate line for
  // each append.
  EXPECT_NE(log.find(gate_line, at + 1), std::string::npos) << log;
}

TEST_F(TcpBlackbox, HeldJsonRpcPortEndsWithStatusThreeAndNothingLeft) {
  HeldPort held(true);
  Env with_port = env();
  with_port["DRAVOLUMEN_JSONRPC_PORT"] = std::to_string(held.port());
  // Port 0 lets the binary RPC listener bind without trouble, so the failure can come only from
  // the JSON-RPC port set in the environment. Everything opened before it then has to be undone.
  const RunResult run = run_dravolumen({"server", "--host", "127.0.0.1", "--port", "0"}, with_port);
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.err, "Error: rpc server error: 127.0.0.1:" + std::to_string(held.port()) +
                         ": Address already in use; another process holds the JSON-RPC port: set "
                         "DRAVOLUMEN_JSONRPC_PORT to a free one, or pass another --port (JSON-RPC takes the port after "
                         "it; --port 0 lets the system pick both)\n");
  // The listener's ERROR line names the address it could not bind.
  EXPECT_NE(run.out.find("JSON-RPC server error address=127.0.0.1:" + std::to_string(held.port())), std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("service ready"), std::string::npos) << run.out;
  EXPECT_EQ(dir_entries(runtime_dir()), std::vector<std::string>{});
}

TEST_F(TcpBlackbox, ClientErrorsGoToStandardErrorWithStatusTwo) {
  // Nothing accepts connections on this port, which gives a predictable "Connection refused".
  HeldPort closed(false);
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"client", "-a", "localhost:9400", "health"}, "Error: address parse error: invalid socket address syntax\n"},
      {{"client", "-a", "127.0.0.1", "metrics"}, "Error: address parse error: invalid socket address syntax\n"},
      {{"client", "-a", "127.0.0.1:" + std::to_string(closed.port()), "health"},
       "Error: configuration error: Failed to connect: connection error: 127.0.0.1:" + std::to_string(closed.port()) +
           ": Connection refused (is a server listening there? `dravolumen server` listens on TCP only with --port "
           "PORT or DRAVOLUMEN_PORT, binary RPC on PORT)\n"},
  };
  for (const auto& c : cases) {
    const RunResult run = run_dravolumen(c.args, env());
    EXPECT_EQ(run.status, 2) << c.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
}

// Pointed at the JSON-RPC port, the client says that the peer is no binary RPC server and where
// binary RPC listens.
TEST_F(TcpBlackbox, ClientAtTheJsonRpcPortNamesTheLikelyMistake) {
  ServerProcess server({"server", "--host", "127.0.0.1", "--port", "0"}, env());
  ASSERT_TRUE(server.wait_for_line("dravoLumen service ready (UDS + TCP)")) << server.out();
  const auto port = number_after(server.out(), "JSON-RPC server listening (dual-mode: HTTP + newline) address=127.0.0.1:");
  ASSERT_TRUE(port.has_value()) << server.out();
  const std::string address = "127.0.0.1:" + std::to_string(*port);
  const RunResult run = run_dravolumen({"client", "-a", address, "health"}, env());
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  // The connection itself succeeds because something does listen there, so the error comes from
  // the health check and not from "Failed to connect" as with a closed port.
  EXPECT_TRUE(run.err.starts_with("Error: configuration error: Health check failed: transport error: ")) << run.err;
  EXPECT_NE(run.err.find("(" + address + " is not answering as binary RPC: the server's binary RPC listens on its "
                         "--port, JSON-RPC on the port after it)\n"),
            std::string::npos)
      << run.err;
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait().status, 0);
}

TEST_F(TcpBlackbox, UdsOnlyServerIsNotReachedByTheClient) {
  ServerProcess server({"server"}, env());
  ASSERT_TRUE(server.wait_for_line("dravoLumen service ready (UDS-only)")) << server.out();
  // A UDS-only server announces no TCP port to try, so the client is aimed at one known to be
  // closed. The server must still stop with status 0 afterwards.
  HeldPort closed(false);
  const RunResult run = run_dravolumen({"client", "-a", "127.0.0.1:" + std::to_string(closed.port()), "health"}, env());
  EXPECT_EQ(run.status, 2);
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait().status, 0);
}

}  // namespace tcp_blackbox_test
}  // namespace dravolumen::blackbox
