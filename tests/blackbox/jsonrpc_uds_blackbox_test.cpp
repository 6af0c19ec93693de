// JSON-RPC on the Unix socket of the real `dravolumen server`: the exact answers, line limits,
// protocol offers, the connection limit, the family id's refusal, and what the server does with
// whatever it finds at its socket path.

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <signal.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <vector>

#include <gtest/gtest.h>

#include "blackbox/blackbox_support.hpp"

namespace dravolumen::blackbox {
namespace jsonrpc_uds_blackbox_test {

namespace fs = std::filesystem;

// Sends all of `input` before reading anything, then ends the input and collects everything the
// server writes. The order matters: rest() reads until the server closes, so the input has to be
// ended first. A failed connection or send yields a marker text, which then shows up in the
// caller's failed comparison.
std::string exchange(const fs::path& socket, std::string_view input) {
  UdsClient client(socket);
  if (!client.valid() || !client.send(input)) return "<no connection>";
  client.end_input();
  return client.rest();
}

// The search resumes one character after each match's start, so overlapping matches count: "aa" is
// found twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// Each test gets its own TempDir, handed to the server as XDG_RUNTIME_DIR, so the paths computed
// here and the ones the server picks agree and no test meets another's socket.
class JsonRpcUdsBlackbox : public ::testing::Test {
 protected:
  TempDir temp;
  fs::path runtime_dir() const { return temp.path() / "quaddex"; }
  fs::path socket() const { return runtime_dir() / "dravolumen.sock"; }
  Env env() const { return {{"XDG_RUNTIME_DIR", temp.path().string()}}; }

  // Requires a clean exit on SIGTERM and an empty runtime directory afterwards. A test that puts a
  // file of its own there must therefore call this first, or the last check fails.
  void stop(ServerProcess& server) const {
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait().status, 0);
    EXPECT_EQ(dir_entries(runtime_dir()), std::vector<std::string>{});
  }
};

TEST_F(JsonRpcUdsBlackbox, EveryLineGetsItsExactAnswer) {
  ServerProcess server({"server"}, env());
  ASSERT_TRUE(server.wait_for_line("dravoLumen service ready (UDS-only)")) << server.out();
  // One connection carries all the lines, so an error in one must not stop the next from being
  // answered. The empty line, the one of blanks and the one holding only a no-break space have no
  // counterpart in `expected`: they must be skipped silently.
  const std::string input =
      "{\"jsonrpc\":\"2.0\",\"method\":\"ping\"}\n"
      "{\"jsonrpc\":\"1.0\",\"method\":\"ping\",\"id\":\"a\"}\n"
      "{\"id\":9,\"jsonrpc\":\"2.0\"}\n"
      "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"ping\",\"method\":\"ping\"}\n"
      "{\"id\":1.5,\"jsonrpc\":\"2.0\",\"method\":\"ping\"}\n"
      "hello\n"
      "[]\n"
      "[ ]\n"
      "[5,{\"id\":2,\"jsonrpc\":\"2.0\",\"method\":\"ping\"},{\"jsonrpc\":\"2.0\",\"method\":\"ping\"}]\n"
      "\n  \t\n\u00a0\r\n"
      "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"ping\"}\r\n"
      "{\"id\":2,\"jsonrpc\":\"2.0\",\"method\":\"foo.bar\"}\n"
      "{\"id\":3,\"jsonrpc\":\"2.0\",\"method\":\"dag.session.create\",\"params\":null}\n"
      "{\"id\":4,\"jsonrpc\":\"2.0\",\"method\":\"dag.session.get\",\"params\":{\"session_id\":"
      "\"0190f3a2-7c41-7d2e-9a61-3b5c0e8f1d24\"}}\n";
  // Already a regular expression, unlike `expected`, because uptime_s changes from run to run. It
  // must stay free of "$", which regex_replace would interpret when this text is inserted below.
  const std::string ping_answer_pattern =
      R"(\{"id":1,"jsonrpc":"2.0","result":\{"status":"alive","tarvel":"dravolumen","uptime_s":[0-9]+,"version":"0.14.17"\}\})";
  const std::string output = exchange(socket(), input);
  // Answers stand in request order, and the batch gives one array on one line. PING1 and PING2 are
  // placeholders for the two variable answers. A request that fails to decode is answered with a
  // null id even when it sent one, as with id 9, while a wrong version still echoes its id "a".
  const std::string expected =
      "{\"error\":{\"code\":-32600,\"message\":\"id is required (notifications not supported)\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n"
      "{\"error\":{\"code\":-32600,\"message\":\"jsonrpc must be \\\"2.0\\\"\"},\"id\":\"a\",\"jsonrpc\":\"2.0\"}\n"
      "{\"error\":{\"code\":-32600,\"data\":\"missing field `method`\",\"message\":\"Invalid Request\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n"
      "{\"error\":{\"code\":-32600,\"data\":\"duplicate field `method`\",\"message\":\"Invalid Request\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n"
      "{\"error\":{\"code\":-32600,\"data\":\"data did not match any variant of untagged enum JsonRpcId\",\"message\":\"Invalid Request\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n"
      "{\"error\":{\"code\":-32700,\"data\":\"expected value at line 1 column 1\",\"message\":\"Parse error\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n"
      "{\"error\":{\"code\":-32600,\"message\":\"Batch request must not be empty\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n"
      "{\"error\":{\"code\":-32600,\"message\":\"Batch request must not be empty\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n"
      "[{\"error\":{\"code\":-32600,\"data\":\"invalid type: integer `5`, expected struct JsonRpcRequest\",\"message\":\"Invalid Request\"},\"id\":null,\"jsonrpc\":\"2.0\"},"
      "PING2,"
      "{\"error\":{\"code\":-32600,\"message\":\"id is required (notifications not supported)\"},\"id\":null,\"jsonrpc\":\"2.0\"}]\n"
      "PING1\n"
      "{\"error\":{\"code\":-32601,\"data\":\"method not found: foo.bar\",\"message\":\"Method not found: foo.bar\"},\"id\":2,\"jsonrpc\":\"2.0\"}\n"
      "{\"error\":{\"code\":-32602,\"data\":\"invalid params: params must be an object\",\"message\":\"params must be an object\"},\"id\":3,\"jsonrpc\":\"2.0\"}\n"
      "{\"error\":{\"code\":-32603,\"data\":\"rpc error: session not found: session not found: 0190f3a2-7c41-7d2e-9a61-3b5c0e8f1d24\","
      "\"message\":\"session not found: session not found: 0190f3a2-7c41-7d2e-9a61-3b5c0e8f1d24\"},\"id\":4,\"jsonrpc\":\"2.0\"}\n";
  // The uptimes vary: the two ping answers are matched by pattern.
  std::string pattern = std::regex_replace(expected, std::regex(R"([\\^$.|?*+()\[\]{}])"), R"(\$&)");
  // The placeholders are filled only after the escaping above. Done earlier, the ping pattern's
  // own operators would be escaped too and match only as literal text.
  pattern = std::regex_replace(pattern, std::regex("PING1"), ping_answer_pattern);
  std::string ping2 = ping_answer_pattern;
  // Replaces the six characters `"id":1`, leaving the rest of the pattern as it is for the batch's
  // ping with id 2.
  ping2.replace(ping2.find("\"id\":1"), 6, "\"id\":2");
  pattern = std::regex_replace(pattern, std::regex("PING2"), ping2);
  // regex_match must cover the whole output, so an extra, missing or reordered answer fails as
  // well as a wrong one.
  EXPECT_TRUE(std::regex_match(output, std::regex(pattern))) << output;
  stop(server);
}

TEST_F(JsonRpcUdsBlackbox, LinesUpToTheLimitAreAnsweredAndLongerOnesRefused) {
  ServerProcess server({"server"}, env());
  ASSERT_TRUE(server.wait_for_line("dravoLumen service ready (UDS-only)")) << server.out();
  // The limit counts the line without its terminator: 16777216 bytes pass and 16777217 do not.
  constexpr std::size_t kLimit = 16 * 1024 * 1024;
  // Builds a valid request of exactly `length` bytes by padding a parameter. The fixed parts take
  // 71 bytes, so the limit needs 16777145 "x". A `length` below 71 would wrap the unsigned
  // subtraction.
  auto padded_ping = [](std::size_t length) {
    const std::string head = "{\"id\":7,\"jsonrpc\":\"2.0\",\"method\":\"health.liveness\",\"params\":{\"pad\":\"";
    const std::string tail = "\"}}";
    return head + std::string(length - head.size() - tail.size(), 'x') + tail;
  };
  const std::string at_limit = padded_ping(kLimit);
  UdsClient client(socket());
  ASSERT_TRUE(client.valid());
  ASSERT_TRUE(client.send(at_limit + "\n"));
  EXPECT_NE(client.line().find("\"id\":7"), std::string::npos);
  // With the "\r" the line is one byte past the limit, yet it must be answered: the carriage
  // return belongs to the terminator and is not counted.
  ASSERT_TRUE(client.send(at_limit + "\r\n"));
  EXPECT_NE(client.line().find("\"id\":7"), std::string::npos);
  // One byte too many is refused with a null id, but the connection survives: the request with id
  // 8 goes over the same client and is answered.
  ASSERT_TRUE(client.send(padded_ping(kLimit + 1) + "\n"));
  EXPECT_EQ(client.line(), "{\"error\":{\"code\":-32600,\"message\":\"Request too large\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n");
  ASSERT_TRUE(client.send("{\"id\":8,\"jsonrpc\":\"2.0\",\"method\":\"health.liveness\"}\n"));
  EXPECT_NE(client.line().find("\"id\":8"), std::string::npos);
  EXPECT_TRUE(server.wait_for_line("length=16777217 limit=16777216", std::chrono::seconds(10))) << server.out();

  // Invalid UTF-8 ends the connection after the answers before it.
  ASSERT_TRUE(client.send("{\"id\":9,\"jsonrpc\":\"2.0\",\"method\":\"health.liveness\"}\n\xff\n"
                          "{\"id\":10,\"jsonrpc\":\"2.0\",\"method\":\"health.liveness\"}\n"));
  // All three lines went out in one send, so id 10 is unanswered because the server stopped at the
  // bad line, not because it arrived late.
  const std::string rest = client.rest();
  EXPECT_NE(rest.find("\"id\":9"), std::string::npos) << rest;
  EXPECT_EQ(rest.find("\"id\":10"), std::string::npos) << rest;
  stop(server);
}

TEST_F(JsonRpcUdsBlackbox, OffersChooseTheProtocol) {
  ServerProcess server({"server"}, env());
  ASSERT_TRUE(server.wait_for_line("dravoLumen service ready (UDS-only)")) << server.out();
  const std::string request = "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"health.liveness\"}\n";
  // An offer naming no known protocol falls back to jsonrpc instead of being refused, and the
  // request right behind the offer is answered in the chosen protocol.
  for (const std::string offer : {"PROTOCOLS: jsonrpc\n", "PROTOCOLS: x\n"}) {
    const std::string output = exchange(socket(), offer + request);
    EXPECT_TRUE(output.starts_with("PROTOCOL: jsonrpc\n{\"id\":1,")) << output;
  }
  // These two leading bytes draw no PROTOCOL line: the output begins directly with the request's
  // answer.
  const std::string signalled = exchange(socket(), "\xED\x01" + request);
  EXPECT_TRUE(signalled.starts_with("{\"id\":1,")) << signalled;

  // The binary Health call, id 7, with ten seconds to run.
  const std::string health_frame("\x00\x00\x00\x17\x00\x0a\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                                 "\x00\x00\x00\x00\x00\x07\x1c",
                                 27);
  UdsClient binary(socket());
  // The offer and the frame travel in one send, so the server must keep the bytes it reads beyond
  // the offer's newline and treat them as the first frame.
  ASSERT_TRUE(binary.send("PROTOCOLS:binrpc,jsonrpc\n" + health_frame));
  // Reads exactly the 17 bytes of the reply line, leaving the binary frame behind it for the reads
  // below.
  EXPECT_EQ(binary.exactly(17), "PROTOCOL: binrpc\n");
  const std::string header = binary.exactly(4);
  ASSERT_EQ(header.size(), 4u);
  // The length is big-endian and taken from the low two header bytes: 0x01 0x2c gives 300. The
  // casts keep a byte of 0x80 or more from turning negative.
  const std::size_t length = (std::size_t{static_cast<unsigned char>(header[2])} << 8) | static_cast<unsigned char>(header[3]);
  EXPECT_GT(length, 8u);
  EXPECT_EQ(header[0], '\0');
  EXPECT_EQ(binary.exactly(length).size(), length);
  stop(server);
}

TEST_F(JsonRpcUdsBlackbox, PeerInfoShowsTheUnixOriginAndTheCallersUid) {
  ServerProcess server({"server"}, env());
  ASSERT_TRUE(server.wait_for_line("dravoLumen service ready (UDS-only)")) << server.out();
  const auto reply = unix_request_line(socket(), "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"auth.peer_info\"}");
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find("\"origin\":\"Unix\""), std::string::npos) << *reply;
  // The client runs in this process, so the uid the server reports for its peer has to be this
  // process's own.
  EXPECT_NE(reply->find("\"peer_uid\":" + std::to_string(::getuid())), std::string::npos) << *reply;
  stop(server);
}

TEST_F(JsonRpcUdsBlackbox, StrictModeRefusesProtectedMethodsWithoutAToken) {
  Env e = env();
  e["DRAVOLUMEN_AUTH_MODE"] = "Strict";
  ServerProcess server({"server"}, e);
  ASSERT_TRUE(server.wait_for_line("dravoLumen service ready (UDS-only)")) << server.out();
  // Both requests share a connection: the refusal of the protected method must not close it, and
  // health.check still answers without a token. Only the start is compared because the health
  // result varies.
  const std::string output = exchange(socket(),
                                      "{\"id\":3,\"jsonrpc\":\"2.0\",\"method\":\"dag.session.create\"}\n"
                                      "{\"id\":5,\"jsonrpc\":\"2.0\",\"method\":\"health.check\"}\n");
  EXPECT_TRUE(output.starts_with(
      "{\"error\":{\"code\":-32001,\"data\":\"permission denied: method 'dag.session.create' requires a capability "
      "token\",\"message\":\"permission denied: method 'dag.session.create' requires a capability token\"},\"id\":3,"
      "\"jsonrpc\":\"2.0\"}\n{\"id\":5,\"jsonrpc\":\"2.0\",\"result\":{"))
      << output;
  stop(server);
}

TEST_F(JsonRpcUdsBlackbox, TheThousandAndFirstConnectionIsClosedAtOnce) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 1100) GTEST_SKIP() << "needs 1100 open files";
  // The test holds about a thousand sockets and the server as many. The soft limit is raised
  // before the server starts because a child process inherits it.
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

  ServerProcess server({"server"}, env());
  ASSERT_TRUE(server.wait_for_line("dravoLumen service ready (UDS-only)")) << server.out();
  const std::string request = "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"health.liveness\"}\n";
  std::vector<std::unique_ptr<UdsClient>> held;
  for (int i = 0; i < 1000; ++i) {
    held.push_back(std::make_unique<UdsClient>(socket()));
    ASSERT_TRUE(held.back()->send(request)) << i;
    // Waiting for each answer proves the server has accepted and counted the connection. A
    // successful connect alone could still be sitting in the listen queue.
    ASSERT_NE(held.back()->line().find("\"id\":1"), std::string::npos) << i;
  }
  {
    UdsClient refused(socket());
    EXPECT_TRUE(refused.reads_end());
  }
  EXPECT_TRUE(server.wait_for_line("UDS connection rejected: limit reached", std::chrono::seconds(10)));
  // Counted before the retries below, since each retry that comes too early may be rejected and
  // logged as well.
  EXPECT_EQ(count_of(server.out(), "UDS connection rejected: limit reached"), 1u);
  held.pop_back();
  bool answered = false;
  // The server notices the closed connection in its own time, so the freed place is tried up to
  // 100 times, 20 ms apart, for about two seconds of waiting.
  for (int attempt = 0; attempt < 100 && !answered; ++attempt) {
    answered = exchange(socket(), request).find("\"id\":1") != std::string::npos;
    if (!answered) ::usleep(20'000);
  }
  EXPECT_TRUE(answered);
  held.clear();
  stop(server);
}

TEST_F(JsonRpcUdsBlackbox, FamilyIdNamesTheSocketAndRefusesUnauthenticatedRequests) {
  Env e = env();
  e["DRAVOLUMEN_FAMILY_ID"] = "alpha";
  e["DRAVOLUMEN_FAMILY_SEED"] = "a family seed of the test's";
  ServerProcess server({"server"}, e);
  ASSERT_TRUE(server.wait_for_line("dravoLumen service ready (UDS-only)")) << server.out();
  const fs::path family_socket = runtime_dir() / "dravolumen-alpha.sock";
  EXPECT_EQ(mode_of(family_socket), 0600u);
  // read_symlink returns the stored target unresolved, so the link must hold the full path of the
  // family's socket.
  EXPECT_EQ(fs::read_symlink(runtime_dir() / "dag.sock"), family_socket);
  UdsClient client(family_socket);
  ASSERT_TRUE(client.send("{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"health.liveness\"}\n"));
  // The refusal carries a null id although the request sent id 1, and the connection ends after
  // it.
  EXPECT_EQ(client.line(), "{\"error\":{\"code\":-32001,\"message\":\"ZELQ handshake required\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n");
  EXPECT_TRUE(client.reads_end());
  EXPECT_TRUE(server.wait_for_line("ZELQ required \u2014 rejecting connection", std::chrono::seconds(10))) << server.out();
  EXPECT_TRUE(server.wait_for_line("ZELQ: handshake required", std::chrono::seconds(10))) << server.out();
  stop(server);
}

TEST_F(JsonRpcUdsBlackbox, StaleSocketIsReplacedAndARegularFileSurvives) {
  // The directory has to exist before the bind below, as no server has run yet to create it.
  fs::create_directories(runtime_dir());
  fs::permissions(runtime_dir(), fs::perms::owner_all);
  {
    // A socket file nobody listens on, as a killed server leaves it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket().c_str(), sizeof address.sun_path - 1);
    // bind creates the socket file, and closing the descriptor does not remove it, which leaves a
    // path that exists but refuses connections.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  ServerProcess server({"server"}, env());
  ASSERT_TRUE(server.wait_for_line("dravoLumen service ready (UDS-only)")) << server.out();
  EXPECT_TRUE(unix_request_line(socket(), "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"health.liveness\"}"));
  // Stops the first server before the regular file is written, because stop() expects an empty
  // directory.
  stop(server);

  { std::ofstream(socket()) << "not a socket"; }
  const RunResult refused = run_dravolumen({"server"}, env());
  EXPECT_EQ(refused.status, 3);
  // The exit line carries the listener's own message, which names the path.
  EXPECT_EQ(refused.err, "Error: rpc server error: " + socket().string() + " exists and is not a socket; remove it, or pass --unix PATH\n");
  EXPECT_NE(refused.out.find(socket().string() + " exists and is not a socket"), std::string::npos) << refused.out;
  EXPECT_EQ(refused.out.find("service ready"), std::string::npos);
  EXPECT_EQ(read_file(socket()), "not a socket");
  // The refused start must leave nothing of its own beside the user's file, whose contents were
  // checked just above.
  EXPECT_EQ(dir_entries(runtime_dir()), std::vector<std::string>{"dravolumen.sock"});
}

}  // namespace jsonrpc_uds_blackbox_test
}  // namespace dravolumen::blackbox
