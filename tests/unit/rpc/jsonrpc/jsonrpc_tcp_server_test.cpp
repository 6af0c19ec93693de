/*
 * Drives the listener over real sockets and checks replies byte for byte, along with log lines and
 * the calls the stub dispatcher recorded. The port speaks two forms, newline-delimited JSON and
 * HTTP, and many tests run the same ping through both. The tests cover the choice of form,
 * deadlines, peer origin, the connection limit, shutdown, a held port and when the auth mode is
 * read. Server work runs on other threads, so effects without a reply to wait for are polled with
 * `eventually`, while a completed reply serves as proof that a connection was accepted and its
 * request dispatched.
 */
#include "rpc/jsonrpc/jsonrpc_tcp_server.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <gtest/gtest.h>

#include "rpc/jsonrpc/tcp_connection.hpp"
#include "unit/rpc/jsonrpc/jsonrpc_tcp_fixture.hpp"

namespace dravolumen::rpc {
namespace jsonrpc_tcp_server_test {

using testing::eventually;
using testing::http_post;
using testing::JsonRpcTcpFixture;
using testing::read_http_reply;
using testing::TestClient;

constexpr std::string_view kPing = R"j({"jsonrpc":"2.0","method":"ping","id":1})j";
// Compared as exact text, so the key order matters: "id" comes before "jsonrpc" in replies, unlike
// in the request.
constexpr std::string_view kPong = R"j({"id":1,"jsonrpc":"2.0","result":{"pong":true}})j";

// Reads one line ("\n" included); nothing when the stream ends first.
std::optional<std::string> read_line(const TestClient& client) {
  std::string line;
  for (;;) {
    // Byte-wise reading leaves any following line in the stream for the next call.
    auto byte = client.read_exact(1);
    if (!byte) return std::nullopt;
    line.push_back(static_cast<char>((*byte)[0]));
    if (line.back() == '\n') return line;
  }
}

TEST(TcpWireForm, OnlyBracesAndBracketsAreNewline) {
  EXPECT_EQ(tcp_wire_form('{'), TcpWireForm::Newline);
  EXPECT_EQ(tcp_wire_form('['), TcpWireForm::Newline);
  // No first byte at all, as when a peer closes without sending, counts as HTTP.
  EXPECT_EQ(tcp_wire_form(std::nullopt), TcpWireForm::Http);
  // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
  // loop.
  for (int byte = 0; byte < 256; ++byte) {
    if (byte == '{' || byte == '[') continue;
    EXPECT_EQ(tcp_wire_form(static_cast<unsigned char>(byte)), TcpWireForm::Http) << byte;
  }
}

struct TcpFixture : ::testing::Test {
  JsonRpcTcpFixture server;
};

TEST_F(TcpFixture, FirstByteChoosesTheForm) {
  {
    auto client = server.connect();
    ASSERT_TRUE(client.send(std::string{kPing} + "\n"));
    EXPECT_EQ(read_line(client), std::string{kPong} + "\n");
    ASSERT_TRUE(client.send(std::string{"[]\n"}));
    EXPECT_EQ(read_line(client),
              R"j({"error":{"code":-32600,"message":"Batch request must not be empty"},"id":null,"jsonrpc":"2.0"})j"
              "\n");
    // An 'h' as the first byte would have chosen HTTP, but this connection was settled by its
    // opening '{', so the text is answered as a malformed JSON line.
    ASSERT_TRUE(client.send(std::string_view{"hello\n"}));
    EXPECT_EQ(read_line(client),
              R"j({"error":{"code":-32700,"data":"expected value at line 1 column 1","message":"Parse error"},"id":null,"jsonrpc":"2.0"})j"
              "\n");
  }
  {
    auto client = server.connect();
    // A line may end in CRLF; the reply still ends in a bare "\n". The leading '[' selects the
    // newline form for a batch.
    ASSERT_TRUE(client.send(R"j([{"jsonrpc":"2.0","method":"ping","id":2}])j"
                            "\r\n"));
    EXPECT_EQ(read_line(client), R"j([{"id":2,"jsonrpc":"2.0","result":{"pong":true}}])j"
                                 "\n");
  }
  {
    auto client = server.connect();
    EXPECT_TRUE(client.send(http_post(kPing)));
    EXPECT_EQ(read_http_reply(client).body, kPong);
  }
}

TEST_F(TcpFixture, ConnectAndCloseLogsDetectedHttpOnly) {
  core::log::Capture capture;
  {
    auto client = server.connect();
    // Ends the client's sending side before any byte, which takes the no-first-byte path to HTTP.
    client.shutdown_write();
    EXPECT_TRUE(client.reads_end_of_stream()) << capture.text();
  }
  EXPECT_TRUE(eventually([&] { return capture.contains("DEBUG detected HTTP peer=127.0.0.1:"); })) << capture.text();
  EXPECT_FALSE(capture.contains("TCP connection ended"));
}

TEST_F(TcpFixture, SilentConnectionWaitsWithoutLimit) {
  auto client = server.connect();
  // Nothing has been sent yet, so no request has begun; the ping that follows proves the
  // connection is still served.
  EXPECT_TRUE(client.stays_silent(300));
  ASSERT_TRUE(client.send(std::string{kPing} + "\n"));
  EXPECT_EQ(read_line(client), std::string{kPong} + "\n");
}

// Both forms of the port close a request still trickling in at the deadline: the line and the
// HTTP request alike, in its header or its body.
TEST(JsonRpcTcpConnection, TrickledRequestsAreClosedAtTheMessageDeadline) {
  JsonRpcTcpOptions options;
  // Far longer than the 300 ms deadline, so that the message deadline is what closes these
  // connections.
  options.stall_timeout = std::chrono::milliseconds(10'000);
  options.message_deadline = std::chrono::milliseconds(300);
  core::log::Capture capture;
  JsonRpcTcpFixture server(options);
  // None of the three can complete by dripping: the line never gets its newline, the header never
  // its blank line, and the body is declared as 100000 bytes.
  const testing::TrickleCase cases[] = {
      {"a line", "{\"id\":", ' ', "request not received whole within 300 ms of its first byte"},
      {"an HTTP header", "POST /rpc HTTP/1.1\r\nX-Long: ", 'a',
       "error=\"httpserv error: request not received whole within 300 ms of its first byte\""},
      {"an HTTP body", "POST /rpc HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n", 'a',
       "error=\"httpserv error: request not received whole within 300 ms of its first byte\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both HTTP cases expect the same log text, so without clearing, the second could pass on the
    // first one's line.
    capture.clear();
    auto client = server.connect();
    EXPECT_TRUE(client.trickle_until_closed(c.begun, c.drip, 20, 1000));
    EXPECT_TRUE(eventually([&] { return capture.contains(c.logged); })) << capture.text();
  }
}

// Keep-alive requests each get their own deadline: a connection sending each request in pieces
// is served past the deadline's length.
TEST(JsonRpcTcpConnection, EachHttpRequestHasItsOwnDeadline) {
  JsonRpcTcpOptions options;
  options.message_deadline = std::chrono::milliseconds(1000);
  JsonRpcTcpFixture server(options);
  auto client = server.connect();
  const std::string request = http_post(std::string{kPing});
  // Twelve rounds of four pieces with 30 ms pauses take at least 1440 ms, past the 1000 ms
  // deadline, while each request alone needs only a small part of it.
  for (int i = 0; i < 12; ++i) {
    // The request is 91 bytes, so the step is 91 / 4 + 1 = 23 and the pieces start at 0, 23, 46
    // and 69. The added one keeps the remainder from making a fifth piece.
    for (std::size_t at = 0; at < request.size(); at += request.size() / 4 + 1) {
      ASSERT_TRUE(client.send(std::string_view(request).substr(at, request.size() / 4 + 1)));
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    const auto reply = read_http_reply(client);
    ASSERT_TRUE(reply.complete) << i;
    EXPECT_EQ(reply.body, kPong);
  }
}

TEST_F(TcpFixture, LoopbackPeersAreLoopbackOnBothForms) {
  auto lines = server.connect();
  ASSERT_TRUE(lines.send(std::string{kPing} + "\n"));
  ASSERT_TRUE(read_line(lines));
  auto http = server.connect();
  ASSERT_TRUE(http.send(http_post(kPing)));
  ASSERT_TRUE(read_http_reply(http).complete);
  // The newline request was answered before the HTTP one was sent, so calls[0] is the newline form
  // and calls[1] HTTP.
  ASSERT_EQ(server.dispatcher.calls.size(), 2u);
  EXPECT_EQ(server.dispatcher.calls[0].origin, CallerOrigin::Loopback);
  EXPECT_EQ(server.dispatcher.calls[1].origin, CallerOrigin::Loopback);
}

// An IPv4 address of this host outside 127.0.0.0/8, if it has one.
std::optional<std::string> non_loopback_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
    // An interface can be listed without an address, so the null check must come before the family
    // is read.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || (entry->ifa_flags & IFF_UP) == 0) continue;
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if ((ntohl(v4->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) != nullptr) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

TEST(TcpOrigin, NonLoopbackPeersAreRemoteOnBothForms) {
  const auto address = non_loopback_address();
  if (!address) GTEST_SKIP() << "no non-loopback IPv4 address on this host";
  // Listening on the host's own outward address makes a local client's peer address non-loopback
  // too, so no second machine is needed.
  JsonRpcTcpFixture server{{}, *address};
  ASSERT_TRUE(server.server);
  const auto connect = [&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server.server->port());
    ::inet_pton(AF_INET, address->c_str(), &to.sin_addr);
    // EXPECT rather than ASSERT, because ASSERT returns void and this lambda returns a client.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    return TestClient(fd);
  };
  auto lines = connect();
  ASSERT_TRUE(lines.send(std::string{kPing} + "\n"));
  ASSERT_TRUE(read_line(lines));
  auto http = connect();
  ASSERT_TRUE(http.send(http_post(kPing)));
  ASSERT_TRUE(read_http_reply(http).complete);
  ASSERT_EQ(server.dispatcher.calls.size(), 2u);
  EXPECT_EQ(server.dispatcher.calls[0].origin, CallerOrigin::Remote);
  EXPECT_EQ(server.dispatcher.calls[1].origin, CallerOrigin::Remote);
}

TEST(JsonRpcTcpListener, LimitRefusesAtOnceAndAdmitsAgainAfterAClose) {
  core::log::Capture capture;
  JsonRpcTcpOptions options;
  options.max_connections = 2;
  JsonRpcTcpFixture server{options};
  std::optional<TestClient> first = server.connect();
  auto second = server.connect();
  // A reply on each of the two connections shows that both were admitted and hold their places
  // before the third one arrives.
  ASSERT_TRUE(first->send(std::string{kPing} + "\n"));
  ASSERT_TRUE(read_line(*first));
  ASSERT_TRUE(second.send(std::string{kPing} + "\n") && read_line(second));
  auto refused = server.connect();
  EXPECT_TRUE(refused.reads_end_of_stream());
  EXPECT_TRUE(eventually([&] { return capture.contains("WARN connection rejected: limit reached peer=127.0.0.1:"); }))
      << capture.text();
  first.reset();
  std::optional<std::string> answered;
  // The server notices the close in its own time, so early attempts may still be refused; those
  // read end of stream and are retried. `second` stays open, leaving just one place to win.
  ASSERT_TRUE(eventually([&] {
    auto again = server.connect();
    if (!again.send(std::string{kPing} + "\n")) return false;
    answered = read_line(again);
    return answered.has_value();
  }));
  EXPECT_EQ(answered, std::string{kPong} + "\n");
}

TEST(JsonRpcTcpListener, StopsWhenTheSenderGoesAndServesOpenConnectionsOn) {
  // Declared before the server so that it is destroyed after it and sees the whole run.
  core::log::Capture capture;
  JsonRpcTcpFixture server;
  auto open_lines = server.connect();
  auto open_http = server.connect();
  // Settles both connections in their forms first, so the later requests test connections that
  // were open before the shutdown.
  ASSERT_TRUE(open_lines.send(std::string{kPing} + "\n") && read_line(open_lines));
  ASSERT_TRUE(open_http.send(http_post(kPing)) && read_http_reply(open_http).complete);
  // Destroys the sender without sending anything; its disappearance alone must stop the listener.
  server.shutdown.reset();
  // New connections are tried only after the stop callback has run, as they could still be
  // accepted before it.
  ASSERT_TRUE(eventually([&] { return server.stopped.load(); }));
  EXPECT_TRUE(capture.contains("INFO JSON-RPC TCP listener shutting down"));
  EXPECT_FALSE(server.connect().valid());
  ASSERT_TRUE(open_lines.send(std::string{kPing} + "\n"));
  EXPECT_EQ(read_line(open_lines), std::string{kPong} + "\n");
  ASSERT_TRUE(open_http.send(http_post(kPing)));
  EXPECT_EQ(read_http_reply(open_http).body, kPong);
}

TEST(JsonRpcTcpListener, TrueOnTheChannelStops) {
  JsonRpcTcpFixture server;
  // The sender stays alive here, so it is the value sent that stops the listener.
  server.shutdown->send(true);
  EXPECT_TRUE(eventually([&] { return server.stopped.load(); }));
}

TEST(JsonRpcTcpListener, BindReportsAHeldPortBeforeServing) {
  core::log::Capture capture;
  JsonRpcTcpFixture first;
  testing::StubDispatcher dispatcher;
  JsonRpcTcpOptions options;
  options.dispatcher = std::shared_ptr<MethodDispatcher>(&dispatcher, [](MethodDispatcher*) {});
  options.make_gate = [](AuthMode mode) { return MethodGate{nullptr, mode}; };
  // `first` holds this port already. The failure has to come from bind itself, as start is never
  // called.
  auto second = JsonRpcTcpServer::bind("127.0.0.1", first.server->port(), std::move(options));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().os_error, EADDRINUSE);
  EXPECT_TRUE(capture.contains("ERROR JSON-RPC server error address=127.0.0.1:" + std::to_string(first.server->port()) +
                               " error=\"Address already in use\"")) << capture.text();
  const std::string text = capture.text();
  // Equal first and last positions rule out a second listening line, so the failed bind didn't
  // announce itself.
  EXPECT_EQ(text.find("JSON-RPC server listening"), text.rfind("JSON-RPC server listening"));  // the first's only
  auto client = first.connect();
  ASSERT_TRUE(client.send(std::string{kPing} + "\n"));
  EXPECT_EQ(read_line(client), std::string{kPong} + "\n");
}

TEST(JsonRpcTcpListener, AuthModeIsReadPerNewlineConnectionAndOnceForTheRouter) {
  std::atomic<int> reads{0};
  std::vector<AuthMode> modes;
  std::mutex mutex;
  testing::StubDispatcher dispatcher;
  JsonRpcTcpOptions options;
  options.dispatcher = std::shared_ptr<MethodDispatcher>(&dispatcher, [](MethodDispatcher*) {});
  options.make_gate = [&](AuthMode mode) {
    // Gates may be made on the I/O threads while the test thread is running, so `modes` is
    // guarded.
    std::lock_guard lock{mutex};
    modes.push_back(mode);
    return MethodGate{nullptr, mode};
  };
  options.env = [&](std::string_view name) -> std::optional<std::string> {
    if (name != "DRAVOLUMEN_AUTH_MODE") return std::nullopt;
    // Only the first read gives "strict", which makes the order of reads visible in the recorded
    // modes.
    return ++reads == 1 ? "strict" : "permissive";
  };
  testing::IoThreads io;
  auto bound = JsonRpcTcpServer::bind("127.0.0.1", 0, std::move(options));
  ASSERT_TRUE(bound);
  bound->start(io.loops);
  for (int i = 0; i < 2; ++i) {
    auto lines = TestClient::tcp_loopback(bound->port());
    ASSERT_TRUE(lines.send(std::string{kPing} + "\n") && read_line(lines));
    auto http = TestClient::tcp_loopback(bound->port());
    ASSERT_TRUE(http.send(http_post(kPing)) && read_http_reply(http).complete);
  }
  std::lock_guard lock{mutex};
  // Four connections give three gates: one Enforced from the first read, for the router, then one
  // Permissive for each newline connection. The two HTTP connections add none, since they share
  // the router's gate.
  EXPECT_EQ(modes, (std::vector<AuthMode>{AuthMode::Enforced, AuthMode::Permissive, AuthMode::Permissive}));
}

}  // namespace jsonrpc_tcp_server_test
}  // namespace dravolumen::rpc
