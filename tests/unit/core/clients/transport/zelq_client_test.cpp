/*
 * Runs the client side of the ZELQ handshake against a scripted server on a Unix socket. The
 * client sends a hello line, gets a challenge, answers with an HMAC of it keyed by the seed from
 * the environment, and waits for the completion line. A ScriptedPeer serves one connection on its
 * own thread and records the lines it reads, which a test may look at only after lines() has
 * joined that thread. The last test goes through connect_with_zelq, which sends a JSON request
 * over the same stream once the handshake is done.
 */
#include "core/clients/transport/zelq_client.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "core/base/base64.hpp"
#include "core/base/crypto.hpp"
#include "core/base/hex.hpp"
#include "core/base/log.hpp"
#include "core/clients/transport/connect.hpp"
#include "unit/core/clients/transport/line_server.hpp"
#include "unit/core/engine/engine_test_support.hpp"

namespace dravolumen::core {
namespace zelq_client_test {

using testing::env_of;
using testing::temp_socket_path;
using namespace std::chrono_literals;

// The seed is used as text: the MAC key is these 32 characters themselves, not the 16 bytes they
// would give as hex digits.
constexpr std::string_view kPinnedSeed = "0123456789abcdef0123456789abcdef";

// The challenge goes in as given, so a test can pass malformed base64. `extra` lands just before
// the closing brace and must therefore start with a comma.
std::string server_hello(std::string_view challenge_base64, std::string_view extra = "") {
  return "{\"version\":1,\"server_ephemeral_pub\":\"" + encode_base64(Bytes(32, 9)) + "\",\"challenge\":\"" +
         std::string(challenge_base64) + "\",\"session_id\":\"00112233445566778899aabbccddeeff\"" +
         std::string(extra) + "}\n";
}
// The session id is the one server_hello sends. The newline belongs to the reply, since the client
// reads by line.
const std::string kComplete = "{\"cipher\":\"chacha20_poly1305\",\"session_id\":\"00112233445566778899aabbccddeeff\"}\n";
// The client's error message carries the reason; the error code appears in the log line only.
const std::string kRejected = "{\"error\":\"handshake_failed\",\"reason\":\"family_verification\"}\n";

// One connection of a handshake server that answers each line it reads with the next scripted
// reply and closes the connection after the script. Records every line as read.
class ScriptedPeer {
 public:
  // The socket is bound and listening before the constructor returns, so a client may connect at
  // once even if the thread has not reached accept yet.
  explicit ScriptedPeer(std::vector<std::string> replies) : path_(temp_socket_path("zelq")) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // At most size - 1 bytes are copied into the zeroed structure, so the path keeps its
    // terminating NUL. That matters because bind is given the size of the whole structure.
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    // bind refuses a path that already exists, so a leftover file has to go first.
    std::filesystem::remove(path_);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    // The thread owns the script and fills lines_ without a lock; whoever reads lines_ has to join
    // the thread first.
    thread_ = std::thread([this, replies = std::move(replies)] {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      // Each reply answers one line; the line after the last reply is read too, so the client
      // sees the end of the stream, not a reset, where the script ends.
      for (std::size_t i = 0; i <= replies.size(); ++i) {
        // Reading byte by byte takes nothing beyond the newline, so later bytes stay in the socket
        // for the next round. With two replies the loop runs up to three times: hello, response,
        // request.
        std::string line;
        char c;
        while (::recv(client, &c, 1, 0) == 1) {
          line.push_back(c);
          if (c == '\n') break;
        }
        // No bytes at all means the client has closed its end. A line cut short by the close is
        // still recorded, without its newline.
        if (line.empty()) break;
        lines_.push_back(line);
        if (i == replies.size()) break;
        ::send(client, replies[i].data(), replies[i].size(), MSG_NOSIGNAL);
      }
      ::close(client);
    });
  }
  // Shutting down the listening socket wakes a thread still blocked in accept, so the join returns
  // even when no client ever connected.
  ~ScriptedPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    // lines() may already have joined the thread.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    std::filesystem::remove(path_);
  }

  // Connects and runs the handshake with `env`.
  std::expected<ZelqClientSession, ZelqClientError> handshake(const EnvLookup& env) {
    auto stream = connect_endpoint(endpoint::Uds{path_}, 2000ms);
    EXPECT_TRUE(stream);
    // One reader serves the whole handshake, because it may hold bytes beyond the line just
    // returned. The stream is local to this call, and the peer's wait for a further line ends when
    // it is closed.
    StreamLineReader lines(stream->native_handle());
    return zelq_client_handshake(stream->native_handle(), lines, StreamClock::now() + 5s, env);
  }
  // The lines read, once the connection has ended.
  const std::vector<std::string>& lines() {
    // The join makes the thread's writes visible here. It also means one call per peer: joining a
    // second time would throw, so callers that need more than one line keep the reference.
    thread_.join();
    return lines_;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::thread thread_;
  std::vector<std::string> lines_;
};

// Builds the client's second line independently of the code under test, with the seed's characters
// taken directly as key bytes.
std::string expected_response_line(std::string_view seed, const Bytes& challenge) {
  const Bytes key(seed.begin(), seed.end());
  return "{\"response\":\"" + encode_base64(crypto::hmac_sha256(key, challenge)->view()) +
         "\",\"preferred_cipher\":\"chacha20_poly1305\"}\n";
}

TEST(ZelqClient, ProvesTheTrimmedSeedOverTheChallengeAlone) {
  // The pinned MAC: HMAC-SHA256 keyed with the seed text over 32 bytes of 01.
  EXPECT_EQ(to_hex(crypto::hmac_sha256(Bytes(kPinnedSeed.begin(), kPinnedSeed.end()), Bytes(32, 1))->view()),
            "5e5ff07d7d15a86919c7d85747896e4c02954ec2de82f527a3b4e5638db7a66c");
  // The second form adds a leading space and a trailing newline, yet must give the same MAC as the
  // bare seed.
  for (std::string seed : {std::string(kPinnedSeed), " " + std::string(kPinnedSeed) + "\n"}) {
    ScriptedPeer peer({server_hello(encode_base64(Bytes(32, 1))), kComplete});
    auto session = peer.handshake(env_of({{"FAMILY_SEED", seed}}));
    ASSERT_TRUE(session) << session.error().message();
    EXPECT_EQ(session->session_id, "00112233445566778899aabbccddeeff");
    EXPECT_EQ(session->cipher, "chacha20_poly1305");
    const auto& lines = peer.lines();
    // Hello and response are all the client writes; the peer's third read finds the end of the
    // stream.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], expected_response_line(kPinnedSeed, Bytes(32, 1)));
  }
  // Any length of challenge is taken, and the MAC covers exactly it.
  ScriptedPeer short_challenge({server_hello(encode_base64(Bytes(16, 3))), kComplete});
  ASSERT_TRUE(short_challenge.handshake(env_of({{"DRAVOLUMEN_FAMILY_SEED", "s"}})));
  // A seed of one character and a challenge of 16 bytes both work, so neither length is fixed.
  EXPECT_EQ(short_challenge.lines()[1], expected_response_line("s", Bytes(16, 3)));
}

TEST(ZelqClient, ClientHelloIsThreeKeysWithAFreshValue) {
  std::vector<std::string> values;
  for (int run = 0; run < 2; ++run) {
    ScriptedPeer peer({server_hello(encode_base64(Bytes(32, 1))), kComplete});
    ASSERT_TRUE(peer.handshake(env_of({{"FAMILY_SEED", "s"}})));
    const std::string& hello = peer.lines()[0];
    const std::string prefix = "{\"protocol\":\"zelq\",\"version\":1,\"client_ephemeral_pub\":\"";
    ASSERT_TRUE(hello.starts_with(prefix)) << hello;
    ASSERT_TRUE(hello.ends_with("\"}\n")) << hello;
    // The 3 is the length of the closing quote, brace and newline checked just above; what remains
    // is the base64 value.
    const std::string value = hello.substr(prefix.size(), hello.size() - prefix.size() - 3);
    EXPECT_EQ(decode_base64(value)->size(), 32u);
    values.push_back(value);
  }
  // The value is made per handshake: two runs with the same seed must differ.
  EXPECT_NE(values[0], values[1]);
}

TEST(ZelqClient, ServerRepliesThatEndTheHandshake) {
  // The capture has to exist before the cases run, since the log line is looked for after the
  // loop.
  log::Capture capture;
  const std::string challenge = encode_base64(Bytes(32, 1));
  struct Case {
    // An empty script closes the connection after reading the hello.
    std::vector<std::string> replies;
    std::string error;  // the message, or its start when it ends in "…"
  };
  // A line counts as a rejection when it has both `error` and `reason`, in place of either server
  // reply; without `reason` it is parsed as the expected reply and fails on a missing field.
  // Version 2 parses and is then refused as unsupported, while 256 already fails as a number out
  // of range. An ended stream is an empty response in place of the server hello, but a parse error
  // in place of the completion.
  const Case cases[] = {
      {{}, "Malformed server response: empty response from server"},
      {{"  \n"}, "Malformed server response: empty response from server"},
      {{kRejected}, "Server rejected handshake: family_verification"},
      {{server_hello(challenge), kRejected}, "Server rejected handshake: family_verification"},
      {{"{\"error\":\"handshake_failed\"}\n"}, "Malformed server response: parse ServerHello: missing field `version`…"},
      {{"{\"error\":5,\"reason\":\"r\"}\n"}, "Malformed server response: parse error response: invalid type: integer `5`…"},
      {{"{\"version\":2,\"server_ephemeral_pub\":\"\",\"challenge\":\"\",\"session_id\":\"\"}\n"},
       "Malformed server response: unsupported ZELQ version: expected 1, got 2"},
      {{"{\"version\":256,\"server_ephemeral_pub\":\"\",\"challenge\":\"\",\"session_id\":\"\"}\n"},
       "Malformed server response: parse ServerHello: invalid value: integer `256`…"},
      {{"{\"version\":1,\"server_ephemeral_pub\":\"\",\"challenge\":\"\"}\n"},
       "Malformed server response: parse ServerHello: missing field `session_id`…"},
      {{server_hello("Zg")}, "Malformed server response: decode challenge: invalid length 2"},
      {{server_hello(challenge)}, "Malformed server response: parse HandshakeComplete: EOF while parsing a value…"},
      {{server_hello(challenge), "{\"cipher\":\"null\"}\n"},
       "Malformed server response: parse HandshakeComplete: missing field `session_id`…"},
      {{std::string(70000, ' ') + "\n"}, "I/O error during ZELQ handshake: reply line exceeds 65536 bytes"},
      {{"\xff\n"}, "I/O error during ZELQ handshake: stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer(c.replies);
    auto session = peer.handshake(env_of({{"FAMILY_SEED", "s"}}));
    ASSERT_FALSE(session) << c.error;
    const std::string message = session.error().message();
    if (c.error.ends_with("…")) {
      // The ellipsis takes three bytes in UTF-8, so dropping three leaves the prefix to compare.
      EXPECT_TRUE(message.starts_with(c.error.substr(0, c.error.size() - 3))) << message;
    } else {
      EXPECT_EQ(message, c.error);
    }
  }
  EXPECT_TRUE(capture.contains("WARN ZELQ client: server rejected handshake error=handshake_failed reason=family_verification"));

  // What completes: an extra key, any cipher text.
  ScriptedPeer lenient({server_hello(challenge, ",\"extra\":[1]"), "{\"cipher\":\"null\",\"session_id\":\"x\"}\n"});
  auto session = lenient.handshake(env_of({{"FAMILY_SEED", "s"}}));
  ASSERT_TRUE(session) << session.error().message();
  // The cipher is reported as the server wrote it, even though the client asked for another.
  EXPECT_EQ(session->cipher, "null");
}

TEST(ZelqClient, NoSeedWritesNothing) {
  ScriptedPeer peer({server_hello(encode_base64(Bytes(32, 1)))});
  // DRAVOLUMEN_FAMILY_SEED comes first, and its blank value counts as no seed. The lookup does not
  // fall back to FAMILY_SEED, although that one is set.
  auto session = peer.handshake(env_of({{"DRAVOLUMEN_FAMILY_SEED", "   "}, {"FAMILY_SEED", "s"}}));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message(), "FAMILY_SEED not available \u2014 cannot perform ZELQ handshake");
}

// The keys are inserted in the order the expected request line shows, because a Boost.JSON object
// keeps insertion order when written.
boost::json::value call_request() {
  boost::json::object request;
  request["id"] = 1;
  request["jsonrpc"] = "2.0";
  request["method"] = "m";
  return request;
}

TEST(ConnectWithZelq, StrictModeRunsTheHandshakeFirstOnUnixSocketsOnly) {
  const std::string answer = "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":true}\n";
  {
    // The answer may follow HandshakeComplete in the same write: it is kept.
    ScriptedPeer peer({server_hello(encode_base64(Bytes(32, 1))), kComplete + answer});
    // The answer arrives before the client has sent its request, so bytes read ahead during the
    // handshake must carry over to the wait for the response.
    auto result = connect_with_zelq(endpoint::Uds{peer.path()}, call_request(), 2000ms, 2000ms,
                                    env_of({{"ZELQ_STRICT_MODE", "1"}, {"FAMILY_SEED", "s"}}));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, answer);
  }
  {
    // Here the answer is a third reply, sent after the request line has been read.
    ScriptedPeer peer({server_hello(encode_base64(Bytes(32, 1))), kComplete, answer});
    auto result = connect_with_zelq(endpoint::Uds{peer.path()}, call_request(), 2000ms, 2000ms,
                                    env_of({{"ZELQ_STRICT_MODE", "1"}, {"FAMILY_SEED", "s"}}));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, answer);
    // After the handshake the request travels as one compact JSON line ending in a newline.
    EXPECT_EQ(peer.lines().back(), "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"m\"}\n");
  }
  {
    ScriptedPeer peer({kRejected});
    auto result = connect_with_zelq(endpoint::Uds{peer.path()}, call_request(), 2000ms, 2000ms,
                                    env_of({{"ZELQ_STRICT_MODE", "1"}, {"FAMILY_SEED", "s"}}));
    ASSERT_FALSE(result);
    // Three layers add to this text: the connection error, the handshake step and the handshake's
    // own message.
    EXPECT_EQ(result.error().message(), "connection failed: ZELQ handshake failed: Server rejected handshake: family_verification");
  }
}

}  // namespace zelq_client_test
}  // namespace dravolumen::core
