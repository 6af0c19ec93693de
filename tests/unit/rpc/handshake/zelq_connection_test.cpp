// The family handshake in front of the Unix JSON-RPC server, in process, with the handshake's
// time shortened: what a slow, oversized or misbehaving client gets, the negotiation's
// decisions and the sealed loop's refusals.

#include "rpc/handshake/zelq_connection.hpp"

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "blackbox/zelq_peer.hpp"
#include "unit/rpc/jsonrpc/jsonrpc_uds_fixture.hpp"

namespace dravolumen::rpc {
namespace zelq_connection_test {

using namespace testing;
using namespace zelq_peer;

constexpr std::string_view kSeed = "in-process family seed of the tests";
constexpr std::string_view kPing = "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"ping\"}";
constexpr std::string_view kPong = "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"pong\":true}}";

std::map<std::string, std::string> family_env() {
  return {{"DRAVOLUMEN_FAMILY_ID", "alpha"}, {"DRAVOLUMEN_FAMILY_SEED", std::string(kSeed)}};
}

struct ZelqFixture : JsonRpcUdsFixture {
  explicit ZelqFixture(std::chrono::milliseconds handshake = std::chrono::milliseconds(10'000))
      : JsonRpcUdsFixture(family_env(), 1000, std::chrono::milliseconds(30'000), std::chrono::milliseconds(60'000),
                          handshake) {}

  PeerSocket peer() const {
    auto connected = PeerSocket::connect(path.string());
    EXPECT_TRUE(connected);
    return connected ? std::move(*connected) : PeerSocket(-1);
  }

  // A connection past a JSON-line handshake.
  std::pair<PeerSocket, PeerSession> authenticated() const {
    PeerSocket socket = peer();
    PeerSession session;
    EXPECT_TRUE(peer_json_line_handshake(socket, peer_bytes(kSeed), "chacha20_poly1305", session)) << session.complete;
    return {std::move(socket), std::move(session)};
  }
};

TEST(ZelqConnection, ASilentClientFailsTheHandshakeInTimeWhileOthersAreServed) {
  // The limit holds for every handshake: well above what the served client's takes in an
  // instrumented build on a loaded machine.
  ZelqFixture server(std::chrono::milliseconds(1500));
  PeerSocket silent = server.peer();
  ASSERT_TRUE(silent.send_line(peer_client_hello_line(peer_random(32))));
  ASSERT_TRUE(silent.line());  // the ServerHello; then nothing more is sent

  auto [socket, session] = server.authenticated();
  ASSERT_TRUE(socket.send_line(kPing));
  EXPECT_EQ(socket.line(), kPong);

  EXPECT_EQ(silent.line(),
            "{\"error\":\"handshake_failed\",\"reason\":\"ZELQ I/O error: handshake not completed within 1500 ms\"}");
  EXPECT_TRUE(silent.ends());
  EXPECT_TRUE(eventually([&] { return server.capture.contains("ZELQ JSON-line handshake failed: ZELQ I/O error"); }));

  // Past the handshake, idle time is the client's own.
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  ASSERT_TRUE(socket.send_line(kPing));
  EXPECT_EQ(socket.line(), kPong);
}

TEST(ZelqConnection, AnOversizeFirstFrameIsRefusedAtItsHeader) {
  ZelqFixture server;
  PeerSocket socket = server.peer();
  ASSERT_TRUE(socket.send(std::string("\x00\x01\x00\x01", 4)));  // 65,537 bytes declared, none sent
  EXPECT_EQ(socket.frame(), "{\"error\":\"handshake_failed\",\"reason\":\"family_verification\"}");
  EXPECT_TRUE(socket.ends());
  EXPECT_TRUE(eventually([&] {
    return server.capture.contains("ZELQ handshake failed: ZELQ I/O error: ZELQ frame too large: 65537 bytes (max 65536)");
  }));
  // A framed ClientHello of another version fails alike, with the same reason on the wire.
  PeerSocket old = server.peer();
  ASSERT_TRUE(old.send_frame("{\"version\":2,\"client_ephemeral_pub\":" + peer_array_text(PeerBytes(32, 1)) + "}"));
  EXPECT_EQ(old.frame(), "{\"error\":\"handshake_failed\",\"reason\":\"family_verification\"}");
  EXPECT_TRUE(eventually([&] { return server.capture.contains("ZELQ version mismatch: expected 1, got 2"); }));
  EXPECT_TRUE(server.dispatcher->calls.empty());
}

TEST(ZelqConnection, TheFirstLineAfterTheHandshakeDecidesPlainOrSealed) {
  ZelqFixture server;
  const auto negotiate = [](std::string_view params, std::string_view id = "\"id\":5,") {
    return "{" + std::string(id) + "\"jsonrpc\":\"2.0\",\"method\":\"zelq.negotiate\"" + std::string(params) + "}";
  };
  struct Case {
    std::string first;           // with {session} for the session id
    std::optional<std::string> reply;  // nothing: no reply to the first line; "~…": a reply holding …
  };
  const Case cases[] = {
      {negotiate(""), std::nullopt},
      {negotiate(R"(,"params":{"session_id":"{session}","ciphers":["chacha20-poly1305"]})"), std::nullopt},
      {negotiate(R"(,"params":{"session_id":"{SESSION}","ciphers":["chacha20-poly1305"],"client_nonce":""})"),
       R"({"error":{"code":-32602,"message":"session_id mismatch"},"id":5,"jsonrpc":"2.0"})"},
      {negotiate(R"(,"params":{"session_id":"{session}","ciphers":["ChaCha20-Poly1305"],"client_nonce":""})", ""),
       R"({"id":null,"jsonrpc":"2.0","result":{"cipher":"null","server_nonce":""}})"},
      {negotiate(R"(,"params":{"session_id":"{session}","ciphers":["chacha20-poly1305"],"client_nonce":"abc"})"),
       std::nullopt},
      {"{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"ZELQ.NEGOTIATE\"}", "~\"code\":-32601"},
      {std::string(kPing), std::string(kPong)},
  };
  for (const Case& c : cases) {
    auto [socket, session] = server.authenticated();
    std::string upper = session.session_id;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::string first = c.first;
    if (auto at = first.find("{session}"); at != std::string::npos) first.replace(at, 9, session.session_id);
    if (auto at = first.find("{SESSION}"); at != std::string::npos) first.replace(at, 9, upper);
    ASSERT_TRUE(socket.send_line(first + "\r"));
    if (c.reply && c.reply->starts_with("~")) {
      EXPECT_NE(socket.line().value_or("").find(c.reply->substr(1)), std::string::npos) << first;
    } else if (c.reply) {
      EXPECT_EQ(socket.line(), *c.reply) << first;
    }
    // Whatever came of the first line, the connection is plain now.
    ASSERT_TRUE(socket.send_line(kPing));
    EXPECT_EQ(socket.line(), kPong) << first;
  }
  EXPECT_TRUE(server.capture.contains("WARN ZELQ Phase 3 negotiate failed error=\"ZELQ serialization error: invalid type: null"));
  EXPECT_TRUE(server.capture.contains("ZELQ key derivation error: client_nonce base64: invalid length 3"));
  EXPECT_TRUE(server.capture.contains("ZELQ Phase 3 declined (null cipher), serving plaintext JSON-RPC"));
  for (const auto& call : server.dispatcher->calls) EXPECT_EQ(call.origin, CallerOrigin::ZelqAuthenticated);
}

TEST(ZelqConnection, SealedFramesAreAnsweredInOrderAndAnythingElseEndsTheConnection) {
  ZelqFixture server;
  {
    auto [socket, session] = server.authenticated();
    auto keys = peer_negotiate(socket, session);
    ASSERT_TRUE(keys);
    // Two frames back to back, answered in order; an empty text is no JSON.
    ASSERT_TRUE(socket.send_frame(peer_seal(keys->c2s, kPing)) &&
                socket.send_frame(peer_seal(keys->c2s, "[" + std::string(kPing) + "]")));
    EXPECT_EQ(peer_open(keys->s2c, *socket.frame()), kPong);
    // The batch is not split: one answer comes for it, whatever the envelope makes of it.
    const std::string batch_answer = peer_open(keys->s2c, socket.frame().value_or("")).value_or("");
    EXPECT_TRUE(batch_answer.find("\"jsonrpc\":\"2.0\"") != std::string::npos) << batch_answer;
    const std::string empty_answer = peer_sealed_call(socket, *keys, "").value_or("");
    EXPECT_TRUE(empty_answer.starts_with(R"({"error":{"code":-32700,"data":"EOF while parsing a value)")) << empty_answer;
    ASSERT_TRUE(socket.send_frame(std::string(27, 'x')));
    EXPECT_TRUE(socket.ends());
  }
  EXPECT_TRUE(eventually([&] {
    return server.capture.contains(
        "Phase 3 decrypt: ZELQ key derivation error: Phase 3 frame too short: 27 bytes (need >= 28)");
  }));
  {
    // A client that seals with the server's key, or sends a plain line, is cut off unanswered.
    auto [socket, session] = server.authenticated();
    auto keys = peer_negotiate(socket, session);
    ASSERT_TRUE(keys);
    ASSERT_TRUE(socket.send_frame(peer_seal(keys->s2c, kPing)));
    EXPECT_TRUE(socket.ends());
  }
  {
    auto [socket, session] = server.authenticated();
    ASSERT_TRUE(peer_negotiate(socket, session));
    ASSERT_TRUE(socket.send_line(kPing));
    EXPECT_TRUE(socket.ends());
  }
}

}  // namespace zelq_connection_test
}  // namespace dravolumen::rpc
