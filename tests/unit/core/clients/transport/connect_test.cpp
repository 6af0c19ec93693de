/*
 * Drives connect_with_zelq and connect_endpoint over real local sockets, with a LineServer playing
 * the peer from a script. Most of the exchanges go through call(), which supplies a fixed request
 * and default deadlines, so a test states only what it varies. Where the request matters, the test
 * waits for the server to record it before comparing. Failures are told apart by message text,
 * whose first words name the stage that failed. The last test covers the strict mode variables and
 * needs no socket.
 */
#include "core/clients/transport/connect.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include <boost/json/object.hpp>

#include "core/clients/transport/zelq_strict_mode.hpp"
#include "unit/core/clients/transport/line_server.hpp"
#include "unit/core/engine/engine_test_support.hpp"

namespace dravolumen::core {
namespace connect_test {

using testing::env_of;
using testing::LineServer;
using testing::temp_socket_path;
using namespace std::chrono_literals;

// The members are inserted out of order and one string holds a newline, so the line that is sent
// has to show both sorting and escaping.
boost::json::value sample_request() {
  boost::json::object params;
  params["text"] = "two\nlines";
  params["b"] = 2;
  params["a"] = 1;
  boost::json::object request;
  request["params"] = std::move(params);
  request["method"] = "m";
  request["jsonrpc"] = "2.0";
  request["id"] = 1;
  return request;
}

// The newline inside text is escaped, so the only raw one is the terminator. Without that the peer
// would see two lines.
const std::string kSampleLine =
    "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"m\",\"params\":{\"a\":1,\"b\":2,\"text\":\"two\\nlines\"}}\n";

// Only the environment and the response deadline can be varied; the other deadline stays at
// 2000ms.
std::expected<std::string, TransportError> call(const TransportEndpoint& endpoint, EnvLookup env = env_of(),
                                                std::chrono::milliseconds response = 2000ms) {
  return connect_with_zelq(endpoint, sample_request(), 2000ms, response, env);
}

// The end of the stream ends an answer just as a newline does, and a newline that was read stays
// in the answer.
TEST(ConnectWithZelq, SendsOneSortedLineAndReturnsTheFirstAnswerLine) {
  struct Case {
    std::string reply;
    std::string answer;
  };
  const Case cases[] = {
      {"{\"result\":1}\n", "{\"result\":1}\n"},
      {"first\nsecond\n", "first\n"},  // whatever follows the first line is dropped
      {"no newline", "no newline"},     // the peer closed without one
      {"", ""},                         // closed without a byte: an empty answer
  };
  for (const Case& c : cases) {
    for (bool tcp : {false, true}) {
      LineServer::Script script;
      script.reply = c.reply;
      // A new server for each row and transport makes front() the request of this very round.
      auto server = tcp ? LineServer::tcp(script) : LineServer::unix_socket(temp_socket_path("connect"), script);
      auto answer = call(server->endpoint());
      ASSERT_TRUE(answer) << answer.error().message();
      EXPECT_EQ(*answer, c.answer);
      ASSERT_TRUE(server->wait_for(1));
      EXPECT_EQ(server->requests().front(), kSampleLine);
    }
  }
}

TEST(ConnectWithZelq, AnswerThatIsNotUtf8IsAReadFailure) {
  LineServer::Script script;
  // The bytes 0xff and 0xfe never occur in UTF-8. The newline completes the line, so the failure
  // comes from the text check and not from a missing end.
  script.reply = "\xff\xfe\n";
  auto server = LineServer::unix_socket(temp_socket_path("utf8"), script);
  auto answer = call(server->endpoint());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "read failed: stream did not contain valid UTF-8");
}

TEST(ConnectWithZelq, SilentPeerTimesOutOnTheResponseDeadline) {
  for (bool tcp : {false, true}) {
    LineServer::Script script;
    script.silent = true;
    auto server = tcp ? LineServer::tcp(script) : LineServer::unix_socket(temp_socket_path("silent"), script);
    // Only the response deadline is cut to 100ms, so the expected message can come from no other
    // limit within that time.
    auto answer = call(server->endpoint(), env_of(), 100ms);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "response timed out");
  }
}

// Two separate bounds are tested: time for a request that cannot be written, and size for an
// answer that is too long.
TEST(ConnectWithZelq, WritingIsBoundedByTheResponseDeadlineAndTheAnswerLineBy16MiB) {
  // A peer that never reads: a request larger than every socket buffer cannot be written.
  for (bool tcp : {false, true}) {
    LineServer::Script script;
    script.read_request = false;
    script.silent = true;
    auto server = tcp ? LineServer::tcp(script) : LineServer::unix_socket(temp_socket_path("noread"), script);
    boost::json::object request;
    // The shift gives 16,777,216 bytes, which the kernel will not buffer for a peer that reads
    // nothing, so the write has to stall.
    request["params"] = std::string(16u << 20, 'x');
    // The 200ms response deadline must stop the write, well before the 2000ms one. The message
    // names the write, which keeps this case distinct from a peer that read the request but stayed
    // silent.
    auto answer = connect_with_zelq(server->endpoint(), request, 2000ms, 200ms, env_of());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "write failed: timed out");
  }
  // A case without an error must be accepted at full length.
  struct Case {
    std::string reply;
    std::optional<std::string> error;
  };
  // The newline counts towards the limit: one byte less than the limit plus a newline just fits,
  // while the full limit plus a newline is one too many. The last row shows that the reader gives
  // up without waiting for a newline.
  const Case cases[] = {
      {std::string(kMaxAnswerLineBytes - 1, 'a') + "\n", std::nullopt},  // exactly the limit, newline included
      {std::string(kMaxAnswerLineBytes, 'a') + "\n", "read failed: answer line exceeds 16 MiB"},
      {std::string(kMaxAnswerLineBytes + 1, 'a'), "read failed: answer line exceeds 16 MiB"},  // and no newline
  };
  for (const Case& c : cases) {
    LineServer::Script script;
    script.reply = c.reply;
    auto server = LineServer::unix_socket(temp_socket_path("long"), script);
    auto answer = call(server->endpoint());
    if (c.error) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message(), *c.error);
    } else {
      ASSERT_TRUE(answer) << answer.error().message();
      EXPECT_EQ(answer->size(), kMaxAnswerLineBytes);
    }
  }
}

TEST(ConnectWithZelq, AbstractSocketNamesConnectByTheirExactLength) {
  // On Linux a leading null byte puts the name in the abstract namespace, where no file is
  // created. The process id keeps test runs that overlap from sharing a name.
  const std::string name = std::string(1, '\0') + "dv" + std::to_string(::getpid()) + "x";
  auto server = LineServer::unix_socket(name);
  auto answer = call(server->endpoint());
  ASSERT_TRUE(answer) << answer.error().message();
  // One byte more names another socket, which nobody listens on.
  auto other = call(endpoint::Uds{name + "y"});
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().message().starts_with("connection failed: ")) << other.error().message();
}

TEST(ConnectEndpoint, RefusesAddressesItCannotForm) {
  const std::string nul(1, '\0');
  // On Linux the address field holds 108 bytes. A path also needs its terminating null, so 108
  // letters are one too many; an abstract name counts its leading null, so 1 + 108 = 109 does not
  // fit either.
  const std::pair<TransportEndpoint, std::string> cases[] = {
      {endpoint::Uds{nul + std::string(108, 'a')},
       "connection failed: abstract socket name must be shorter than SUN_LEN"},
      {endpoint::Uds{std::string(108, 'a')}, "connection failed: path must be shorter than SUN_LEN"},
      {endpoint::Uds{"/tmp/a" + nul + "b"}, "connection failed: paths must not contain interior null bytes"},
      {endpoint::MeshRelay{"peer-1", "storage:permanent:commit"},
       "connection failed: mesh relay (peer-1/storage:permanent:commit) requires discovery routing"},
  };
  for (const auto& [endpoint, text] : cases) {
    auto stream = connect_endpoint(endpoint, 1000ms);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().message(), text);
    // The same text is expected through the full exchange, so connect_with_zelq must pass a
    // connect error on unchanged.
    auto answer = call(endpoint);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), text);
  }
  // Just below the limits the addresses form; nothing listens there, so the connect itself fails.
  for (const TransportEndpoint& endpoint : {TransportEndpoint{endpoint::Uds{nul + std::string(107, 'a')}},
                                            TransportEndpoint{endpoint::Uds{std::string(107, 'a')}}}) {
    // The abstract name now fills all 108 bytes and the path leaves one for its null. The
    // remaining error is the system's own, so the test only rules out the length message.
    auto stream = connect_endpoint(endpoint, 1000ms);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().message().find("SUN_LEN"), std::string::npos) << stream.error().message();
  }
}

TEST(ConnectEndpoint, TcpHostsResolveAndRefusalsAndUnknownHostsFail) {
  auto server = LineServer::tcp();
  // The port is read back from the server's endpoint, so that localhost can be paired with the
  // port really in use.
  const auto port = std::get<endpoint::Tcp>(server->endpoint()).port;
  auto by_name = connect_endpoint(endpoint::Tcp{"localhost", port}, 2000ms);
  ASSERT_TRUE(by_name) << by_name.error().message();
  EXPECT_EQ(by_name->kind(), TransportStream::Kind::Tcp);
  // This relies on nothing listening on port 1 of the loopback address.
  auto refused = connect_endpoint(endpoint::Tcp{"127.0.0.1", 1}, 2000ms);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("connection failed: ")) << refused.error().message();
  // The invalid top-level domain is reserved and never resolves. The longer deadline leaves room
  // for a slow resolver.
  auto unknown = connect_endpoint(endpoint::Tcp{"no-such-host.invalid", 80}, 5000ms);
  ASSERT_FALSE(unknown);
  // Resolver messages differ between systems, so the test only rules out a prefix with no reason
  // after it.
  EXPECT_NE(unknown.error().message(), "connection failed: ");
}

TEST(ConnectWithZelq, StrictModeWithoutSeedRefusesUnixSocketsUnwrittenAndLeavesTcpAlone) {
  // Only the mode variable is set. With no seed in this environment the handshake cannot be
  // carried out.
  const EnvLookup strict = env_of({{"ZELQ_STRICT_MODE", "1"}});
  LineServer::Script script;
  script.reply = "ok\n";
  auto uds = LineServer::unix_socket(temp_socket_path("strict"), script);
  auto refused = call(uds->endpoint(), strict);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "connection failed: ZELQ handshake failed: FAMILY_SEED not available \u2014 cannot perform ZELQ handshake");
  // The connection is made before the handshake fails, so the server still records one request, an
  // empty one.
  ASSERT_TRUE(uds->wait_for(1));
  EXPECT_EQ(uds->requests().front(), "");  // the peer saw the connection close, not a byte

  auto tcp = LineServer::tcp(script);
  // The same strict environment must leave TCP as it was, with the plain request line going out.
  auto answer = call(tcp->endpoint(), strict);
  ASSERT_TRUE(answer) << answer.error().message();
  ASSERT_TRUE(tcp->wait_for(1));
  EXPECT_EQ(tcp->requests().front(), kSampleLine);
}

TEST(ZelqStrictMode, FirstSetVariableDecides) {
  // OSTRUNE_UDS_REQUIRE_ZELQ is consulted first, and once it is set, even to 0 or to an empty
  // value, ZELQ_STRICT_MODE no longer matters. After trimming, the value must be exactly 1, so 01
  // and true leave the mode off.
  const std::pair<std::map<std::string, std::string>, bool> cases[] = {
      {{}, false},
      {{{"OSTRUNE_UDS_REQUIRE_ZELQ", " 1 "}}, true},
      {{{"OSTRUNE_UDS_REQUIRE_ZELQ", "0"}, {"ZELQ_STRICT_MODE", "1"}}, false},
      {{{"OSTRUNE_UDS_REQUIRE_ZELQ", ""}, {"ZELQ_STRICT_MODE", "1"}}, false},
      {{{"ZELQ_STRICT_MODE", "1\n"}}, true},
      {{{"ZELQ_STRICT_MODE", "01"}}, false},
      {{{"ZELQ_STRICT_MODE", "true"}}, false},
      // Unicode white space around the value: no-break space, ideographic space, line separator.
      {{{"ZELQ_STRICT_MODE", "\u00a01\u00a0"}}, true},
      {{{"OSTRUNE_UDS_REQUIRE_ZELQ", "\u30001\u2028"}}, true},
      {{{"ZELQ_STRICT_MODE", "1\u200b"}}, false},  // a zero-width space is not white space
  };
  for (const auto& [vars, strict] : cases) EXPECT_EQ(zelq_strict_mode_enabled(env_of(vars)), strict);
}

}  // namespace connect_test
}  // namespace dravolumen::core
