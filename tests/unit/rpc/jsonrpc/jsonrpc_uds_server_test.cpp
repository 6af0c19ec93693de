/*
 * Drives a Unix-socket JSON-RPC server from outside, with real client connections, and checks both
 * what comes back and what is logged. The fixture binds a socket in a temporary directory and
 * starts the server on one I/O thread, and the tests vary its limits, timeouts and environment
 * through the constructor. An exchange sends bytes, ends the input and compares the full answer,
 * while longer conversations keep a client open. Closing, slot release and logging happen on the
 * server's side in their own time, so checks of them often poll. The last two tests call bind
 * directly, without the fixture, to see which files it creates, removes or leaves.
 */
#include "rpc/jsonrpc/jsonrpc_uds_server.hpp"

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "core/config/rpc_config.hpp"
#include "core/engine/dag_engine.hpp"
#include "rpc/service/dravolumen_rpc_server.hpp"
#include "unit/rpc/binrpc/binrpc_server_fixture.hpp"
#include "unit/rpc/jsonrpc/jsonrpc_test_support.hpp"
#include "unit/rpc/jsonrpc/jsonrpc_uds_fixture.hpp"

namespace dravolumen::rpc {
namespace jsonrpc_uds_server_test {

namespace fs = std::filesystem;
using namespace testing;

constexpr std::string_view kPingLine = "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"ping\"}\n";
// Answers are compared byte for byte, so the members stand here in the sorted order the server
// writes them.
constexpr std::string_view kPongLine = "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"pong\":true}}\n";

TEST(JsonRpcUdsServer, FirstBytesRouteToLinesOffersAndBinaryRpc) {
  JsonRpcUdsFixture server;
  ASSERT_TRUE(server.server);
  struct stat info {};
  // lstat does not follow links, so the mode checked is that of the entry at the path itself.
  ASSERT_EQ(::lstat(server.path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The socket has a second name beside it: dag.sock is a link holding the full socket path.
  // read_symlink returns that stored target without resolving it.
  EXPECT_EQ(fs::read_symlink(server.path.parent_path() / "dag.sock"), server.path);
  EXPECT_TRUE(server.capture.contains("JSON-RPC 2.0 UDS listening path=" + server.path.string()));
  EXPECT_TRUE(server.capture.contains("ZELQ not required (development mode), serving raw JSON-RPC"));

  const std::string ping(kPingLine);
  const std::string pong(kPongLine);
  const std::string parse_error =
      "{\"error\":{\"code\":-32700,\"data\":\"expected value at line 1 column 1\",\"message\":\"Parse error\"},"
      "\"id\":null,\"jsonrpc\":\"2.0\"}\n";
  // It starts like an offer but runs to 312 bytes (11 of prefix, 300 of filler, the newline),
  // which is too long to be taken as one.
  const std::string over_long_offer = "PROTOCOLS: " + std::string(300, 'x') + "\n";
  // Offered names are trimmed and matched in any case, but the PROTOCOLS prefix must be in
  // capitals. An offer with no known name still gets jsonrpc, and one cut off by the end of input
  // is answered too. In the rows that expect a parse error the ping behind it is still served, so
  // a bad line does not end the connection.
  const struct {
    std::string input;
    std::string output;
  } cases[] = {
      {ping, pong},
      {"\xED\x01" + ping, pong},
      // A lone 0xEC then the end is no signal: a last line that is not UTF-8 ends the connection.
      {"\xEC", ""},
      {"PROTOCOLS: jsonrpc\n" + ping, "PROTOCOL: jsonrpc\n" + pong},
      {"PROTOCOLS:  JSONRPC , binrpc \r\n" + ping, "PROTOCOL: jsonrpc\n" + pong},
      {"PROTOCOLS: x\n" + ping, "PROTOCOL: jsonrpc\n" + pong},
      {"PROTOCOLS: jsonrpc", "PROTOCOL: jsonrpc\n"},
      // Not an offer: the line is served as JSON-RPC, and negotiation is not tried again.
      {"Protocols: jsonrpc\n" + ping, parse_error + pong},
      {over_long_offer + ping, parse_error + pong},
      // After the signal an offer is only a line.
      {"\xED\x01PROTOCOLS: jsonrpc\n" + ping, parse_error + pong},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server.exchange(c.input), c.output) << c.input;
  }
  EXPECT_TRUE(server.capture.contains("G65 protocol negotiated selected=jsonrpc client="));
  EXPECT_TRUE(server.capture.contains("signal=0xED sub_type=0x01"));
  for (const auto& call : server.dispatcher->calls) EXPECT_EQ(call.origin, CallerOrigin::Unix);

  TestClient binary = server.connect();
  // No space after the colon is accepted as well. Here binrpc comes first and is chosen, while the
  // table's row with jsonrpc first got jsonrpc.
  ASSERT_TRUE(binary.send(std::string_view("PROTOCOLS:binrpc,jsonrpc\n")));
  // The call goes out before the offer's answer is read, so the server may receive both in one
  // read. Bytes behind the offer's newline must then reach the binary protocol, or this call would
  // be lost.
  ASSERT_TRUE(binary.send(call_frame(7, request::Health{})));
  // Reads exactly the 17 bytes of the answer line, so that the frame behind it is left for
  // read_frame.
  const auto reply = binary.read_exact(std::string_view("PROTOCOL: binrpc\n").size());
  ASSERT_TRUE(reply);
  EXPECT_EQ(std::string(reply->begin(), reply->end()), "PROTOCOL: binrpc\n");
  const auto frame = binary.read_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(decode_reply(*frame).request_id, 7u);
  EXPECT_TRUE(server.capture.contains("G65: serving binrpc binary on negotiated UDS connection"));
}

TEST(JsonRpcUdsServer, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  JsonRpcUdsFixture server({}, 2);
  TestClient first = server.connect();
  TestClient second = server.connect();
  // A finished connect only shows that the kernel queued the connection. An answered ping proves
  // that the server accepted it and counts it, so both slots are taken before the third client
  // arrives.
  for (const TestClient* client : {&first, &second}) {
    ASSERT_TRUE(client->send(kPingLine));
    const auto answer = client->read_exact(kPongLine.size());
    ASSERT_TRUE(answer);
  }
  TestClient refused = server.connect();
  EXPECT_TRUE(refused.reads_end_of_stream());
  EXPECT_TRUE(server.capture.contains("WARN UDS connection rejected: limit reached"));
  // Giving up the first client frees a slot, but only once the server notices, so the next
  // exchange is retried until it is answered.
  first = TestClient();
  EXPECT_TRUE(eventually([&] { return server.exchange(kPingLine) == kPongLine; }));
}

// A stream that ends during routing or an offer (nothing sent, half a signal, an offer without
// its newline, also one choosing binary RPC) is finished from what was read, not read again:
// the connection ends and its slot is free for the next.
TEST(JsonRpcUdsServer, StreamsEndedBeforeTheFirstLineFreeTheirSlot) {
  // With a single slot, one connection that is not released would make the following ping fail.
  JsonRpcUdsFixture server({}, 1);
  const struct {
    std::string_view sent;
    std::string_view answered;
  } cases[] = {{"", ""},
               {"\xED", ""},
               {"PROTOCOLS: x", "PROTOCOL: jsonrpc\n"},
               {"PROTOCOLS: binrpc", "PROTOCOL: binrpc\n"}};
  for (const auto& c : cases) {
    EXPECT_EQ(server.exchange(c.sent), c.answered) << c.sent;
    EXPECT_TRUE(eventually([&] { return server.exchange(kPingLine) == kPongLine; })) << c.sent;
  }
}

TEST(JsonRpcUdsServer, StalledBegunRequestsAreClosedAndFreeTheirSlot) {
  // The stall limit is 200 ms and there is one slot, so a stalled client that kept its place would
  // block the next one.
  JsonRpcUdsFixture server({}, 1, std::chrono::milliseconds(200));
  // The three beginnings stop at different stages: inside a JSON line, after one byte that could
  // start a signal, and inside the word that opens an offer.
  for (std::string_view begun : {std::string_view("{\"id\":"), std::string_view("\xEC"), std::string_view("PROTO")}) {
    TestClient stalled = server.connect();
    ASSERT_TRUE(stalled.send(begun));
    EXPECT_TRUE(stalled.reads_end_of_stream()) << begun;
  }
  EXPECT_TRUE(server.capture.contains("no progress for 200 ms while a request was being read"));
  // Idle connections are not begun requests: one that waited is still answered.
  TestClient idle;
  // The last stalled connection may still hold the only slot, and a refused client is closed
  // rather than silent, so connecting is retried. The 300 ms of silence outlast the 200 ms stall
  // limit, which shows that the limit does not run before a first byte.
  ASSERT_TRUE(eventually([&] {
    idle = server.connect();
    return idle.stays_silent(300);
  }));
  ASSERT_TRUE(idle.send(kPingLine));
  const auto answer = idle.read_exact(kPongLine.size());
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::string(answer->begin(), answer->end()), kPongLine);
}

// A client that keeps a request going one byte at a time never stalls, but the request must
// still be whole by the deadline, whichever form it takes.
TEST(JsonRpcUdsServer, TrickledRequestsAreClosedAtTheMessageDeadline) {
  // The stall limit of 10 s is far above the deadline of 300 ms, so a connection closed early here
  // was closed by the deadline.
  JsonRpcUdsFixture server({}, 1000, std::chrono::milliseconds(10'000), std::chrono::milliseconds(300));
  // No drip byte completes its request: spaces and x never end a line. The binary row gives its
  // length, 18 bytes of offer and 4 of frame, because a plain literal would be cut at the first
  // zero byte.
  const testing::TrickleCase cases[] = {
      {"a line", "{\"id\":", ' ', "WARN UDS connection error error=\"request not received whole within 300 ms"},
      {"a line after the signal", "\xED\x01[", ' ', "WARN UDS connection error error=\"request not received whole"},
      {"an offer line", "PROTO", 'x', "WARN UDS connection error error=\"request not received whole"},
      {"a negotiated binary frame", std::string_view("PROTOCOLS: binrpc\n\x00\x00\x10\x00", 22), '\0',
       "WARN Requests stream errored out: request not received whole within 300 ms of its first byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Several rows expect the same words, so the log is emptied to keep an earlier row from
    // satisfying a later one.
    server.capture.clear();
    TestClient client = server.connect();
    EXPECT_TRUE(client.trickle_until_closed(c.begun, c.drip, 20, 1000));
    EXPECT_TRUE(eventually([&] { return server.capture.contains(c.logged); })) << server.capture.text();
  }
}

// The deadline is per request: a connection that sends each line in pieces, each line whole
// well within the deadline, is served for as long as it likes, after an idle wait longer than
// the deadline as well.
TEST(JsonRpcUdsServer, TheMessageDeadlineCountsEachRequestFromItsFirstByte) {
  // The silence of 1100 ms is longer than the deadline of 1000 ms, so a deadline counted from the
  // connect would already have passed.
  JsonRpcUdsFixture server({}, 1000, std::chrono::milliseconds(10'000), std::chrono::milliseconds(1000));
  TestClient client = server.connect();
  ASSERT_TRUE(client.stays_silent(1100));
  const std::string_view line = kPingLine;
  for (int i = 0; i < 15; ++i) {
    // The 41-byte line goes out in four pieces, with about 120 ms of pauses per request. Fifteen
    // requests take about 1.8 s, beyond the deadline in total though each stays far below it.
    for (std::size_t at = 0; at < line.size(); at += 12) {
      ASSERT_TRUE(client.send(line.substr(at, 12)));
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    const auto answer = client.read_exact(kPongLine.size());
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ(std::string(answer->begin(), answer->end()), kPongLine);
  }
  EXPECT_FALSE(server.capture.contains("request not received whole")) << server.capture.text();
}

TEST(JsonRpcUdsServer, FamilyIdWithoutSeedRefusesEveryConnectionUnanswered) {
  JsonRpcUdsFixture server(std::map<std::string, std::string>{{"DRAVOLUMEN_FAMILY_ID", "alpha"}});
  EXPECT_TRUE(server.capture.contains("FAMILY_ID is set but FAMILY_SEED is missing"));
  // A plain line, a line opening with an array, an offer and a signal are the ways in. The offer
  // too must get no PROTOCOL line, so the refusal comes before negotiation.
  for (std::string input : {std::string(kPingLine), std::string("[") + std::string(kPingLine) + "]\n",
                            std::string("PROTOCOLS: jsonrpc\n"), std::string("\xED\x01") + std::string(kPingLine)}) {
    EXPECT_EQ(server.exchange(input), "") << input;
  }
  EXPECT_TRUE(server.capture.contains("WARN ZELQ required but no FAMILY_SEED \u2014 rejecting connection"));
  EXPECT_TRUE(server.capture.contains("ZELQ: no family seed"));
  EXPECT_TRUE(server.dispatcher->calls.empty());
}

TEST(JsonRpcUdsServer, ShutdownRemovesItsFilesAndEarlierConnectionsGoOn) {
  JsonRpcUdsFixture server;
  TestClient early = server.connect();
  ASSERT_TRUE(early.send(kPingLine));
  // Waiting for the answer makes sure the connection was accepted before the shutdown is sent.
  ASSERT_TRUE(early.read_exact(kPongLine.size()));
  server.shutdown->send(true);
  // The flag is set by the callback given to start, and the files are looked at only after it.
  ASSERT_TRUE(eventually([&] { return server.stopped.load(); }));
  EXPECT_FALSE(fs::exists(server.path));
  // fs::exists follows links and is false for a dangling one, so a leftover link would go
  // unnoticed without is_symlink.
  EXPECT_FALSE(fs::is_symlink(server.path.parent_path() / "dag.sock"));
  EXPECT_TRUE(server.capture.contains("INFO UDS listener shutting down"));
  EXPECT_TRUE(server.capture.contains("INFO cleaned up UDS socket path=" + server.path.string()));
  ASSERT_TRUE(early.send(kPingLine));
  EXPECT_TRUE(early.read_exact(kPongLine.size()));
}

TEST(JsonRpcUdsServer, SendersGoneStopTheServer) {
  JsonRpcUdsFixture server;
  // Nothing is sent: dropping the sender is enough to stop the server, with the same removal of
  // the socket.
  server.shutdown.reset();
  ASSERT_TRUE(eventually([&] { return server.stopped.load(); }));
  EXPECT_FALSE(fs::exists(server.path));
}

// The server that owns the bound socket last removes it; one moved from removes nothing.
TEST(JsonRpcUdsServer, ABoundServerNeverStartedLeavesNothingBehind) {
  core::log::Capture capture;
  SocketTempDir temp;
  const fs::path path = temp.path() / "dravolumen.sock";
  WorkerPool pool(1);
  JsonRpcUdsServerOptions options;
  options.pools = pool;
  std::optional<JsonRpcUdsServer> owner;
  {
    auto bound = JsonRpcUdsServer::bind(path, std::move(options));
    ASSERT_TRUE(bound) << bound.error().message;
    owner.emplace(std::move(*bound));
  }
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(fs::is_symlink(temp.path() / "dag.sock"));
  // Destroying the owner must clean up by itself, since start was never called and no shutdown
  // runs.
  owner.reset();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::is_symlink(temp.path() / "dag.sock"));
  EXPECT_TRUE(capture.contains("INFO cleaned up UDS socket path=" + path.string()));
}

TEST(JsonRpcUdsServer, BindRefusalsLeaveWhatIsAtThePath) {
  core::log::Capture capture;
  SocketTempDir temp;
  const fs::path path = temp.path() / "file.sock";
  { std::ofstream(path) << "keep"; }
  WorkerPool pool(1);
  JsonRpcUdsServerOptions options;
  options.pools = pool;
  // An existing regular file is reported as an error, not replaced, and the refused bind leaves no
  // dag.sock link either.
  auto bound = JsonRpcUdsServer::bind(path, std::move(options));
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().message, path.string() + " exists and is not a socket");
  EXPECT_TRUE(capture.contains("ERROR UDS JSON-RPC server error"));
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_FALSE(fs::exists(temp.path() / "dag.sock"));
}

}  // namespace jsonrpc_uds_server_test
}  // namespace dravolumen::rpc
