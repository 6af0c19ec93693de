// The family handshake on the Unix socket of the real `dravolumen server`, spoken by a client
// written from the wire description with OpenSSL's own calls: both forms, the negotiation, the
// sealed phase, the failure replies, the refusals, and a debug log that never shows a secret.

#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blackbox/blackbox_support.hpp"
#include "blackbox/zelq_peer.hpp"

namespace dravolumen::blackbox {
namespace zelq_server_blackbox_test {

namespace fs = std::filesystem;
using namespace zelq_peer;

// A plain text (not hex, not Base64), so the server keys with its own bytes.
constexpr std::string_view kSeed = "blackbox family seed, long and random enough";

class ZelqServerBlackbox : public ::testing::Test {
 protected:
  fs::path runtime_dir() const { return temp_.path() / "xdg" / "quaddex"; }
  fs::path socket() const { return runtime_dir() / "dravolumen-alpha.sock"; }

  Env env(bool with_seed = true) const {
    Env e{{"XDG_RUNTIME_DIR", (temp_.path() / "xdg").string()},
          {"DRAVOLUMEN_FAMILY_ID", "alpha"},
          {"DRAVOLUMEN_AUTH_MODE", "strict"},
          {"SPDLOG_LEVEL", "debug"}};
    if (with_seed) e["DRAVOLUMEN_FAMILY_SEED"] = std::string(kSeed);
    return e;
  }

  PeerSocket connect() const {
    auto connected = PeerSocket::connect(socket().string());
    EXPECT_TRUE(connected);
    return connected ? std::move(*connected) : PeerSocket(-1);
  }

  static void stop(ServerProcess& server) {
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait().status, 0);
  }

  // Everything secret a client saw, in each form the log could show it.
  void remember_secrets(const PeerSession& session) {
    for (const PeerBytes* bytes : {&session.challenge, &session.mac}) {
      if (bytes->empty()) continue;
      secrets_.push_back(peer_base64(*bytes));
      secrets_.push_back(peer_hex(*bytes));
    }
  }
  void expect_no_secret_in(const std::string& log) const {
    EXPECT_EQ(log.find(kSeed), std::string::npos);
    for (const std::string& secret : secrets_) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }

  TempDir temp_;
  std::vector<std::string> secrets_;
};

const PeerBytes kSeedBytes = peer_bytes(kSeed);
const std::regex kServerHelloLine(
    R"(\{"version":1,"server_ephemeral_pub":"[A-Za-z0-9+/]{43}=","challenge":"[A-Za-z0-9+/]{43}=","session_id":"[0-9a-f]{32}"\})");
const std::regex kServerHelloFrame(R"(\{"version":1,"server_ephemeral_pub":\[(\d+,){31}\d+\],"challenge":\[(\d+,){31}\d+\]\})");
const std::regex kAcceptedReply(
    R"(\{"id":1,"jsonrpc":"2.0","result":\{"cipher":"chacha20-poly1305","server_nonce":"[A-Za-z0-9+/]{43}="\}\})");

std::string peer_info_request() { return "{\"id\":7,\"jsonrpc\":\"2.0\",\"method\":\"auth.peer_info\"}"; }

// A session made and read back through the sealed phase: the answers and their nonces.
void expect_sealed_session_calls(PeerSocket& socket, const PeerKeys& keys) {
  PeerBytes nonce;
  auto created = peer_sealed_call(socket, keys, "{\"id\":2,\"jsonrpc\":\"2.0\",\"method\":\"dag.session.create\",\"params\":{}}", &nonce);
  ASSERT_TRUE(created);
  EXPECT_EQ(nonce, PeerBytes(12, 0));
  const auto session_id = peer_member(*created, "result");
  ASSERT_TRUE(session_id) << *created;
  auto got = peer_sealed_call(socket, keys,
                              "{\"id\":3,\"jsonrpc\":\"2.0\",\"method\":\"dag.session.get\",\"params\":{\"session_id\":\"" +
                                  *session_id + "\"}}",
                              &nonce);
  ASSERT_TRUE(got);
  PeerBytes second(12, 0);
  second[11] = 1;
  EXPECT_EQ(nonce, second);
  EXPECT_NE(got->find("\"id\":3"), std::string::npos) << *got;
  EXPECT_NE(got->find(*session_id), std::string::npos) << *got;
  EXPECT_EQ(got->find("error"), std::string::npos) << *got;
}

TEST_F(ZelqServerBlackbox, BothFormsAuthenticateAndSealWhileEveryOtherClientIsRefused) {
  ServerProcess server({"server"}, env());
  ASSERT_TRUE(server.wait_for_line("dravoLumen service ready (UDS-only)")) << server.out();

  {
    // JSON-line, then plain JSON-RPC as an authenticated caller.
    PeerSocket socket = connect();
    PeerSession session;
    ASSERT_TRUE(peer_json_line_handshake(socket, kSeedBytes, "chacha20_poly1305", session)) << session.complete;
    remember_secrets(session);
    EXPECT_TRUE(std::regex_match(session.server_hello, kServerHelloLine)) << session.server_hello;
    EXPECT_EQ(session.complete, "{\"cipher\":\"chacha20_poly1305\",\"session_id\":\"" + session.session_id + "\"}");
    ASSERT_TRUE(socket.send_line(peer_info_request()));
    auto answer = socket.line();
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find("\"origin\":\"ZelqAuthenticated\""), std::string::npos) << *answer;
    EXPECT_NE(answer->find("\"peer_uid\":" + std::to_string(::getuid())), std::string::npos) << *answer;
  }
  {
    // JSON-line, negotiation, sealed calls.
    PeerSocket socket = connect();
    PeerSession session;
    ASSERT_TRUE(peer_json_line_handshake(socket, kSeedBytes, "chacha20_poly1305", session)) << session.complete;
    remember_secrets(session);
    std::string reply;
    auto keys = peer_negotiate(socket, session, &reply);
    ASSERT_TRUE(keys) << reply;
    EXPECT_TRUE(std::regex_match(reply, kAcceptedReply)) << reply;
    expect_sealed_session_calls(socket, *keys);
  }
  {
    // Framed, "hmac_plain", then sealed as well: the negotiation decides, not the cipher named.
    PeerSocket socket = connect();
    PeerSession session;
    ASSERT_TRUE(peer_framed_handshake(socket, kSeedBytes, "hmac_plain", session)) << session.complete;
    remember_secrets(session);
    EXPECT_TRUE(std::regex_match(session.server_hello, kServerHelloFrame)) << session.server_hello;
    EXPECT_TRUE(std::regex_match(session.complete, std::regex(R"(\{"cipher":"hmac_plain","session_id":\[(\d+,){15}\d+\]\})")))
        << session.complete;
    auto keys = peer_negotiate(socket, session);
    ASSERT_TRUE(keys);
    expect_sealed_session_calls(socket, *keys);
  }
  {
    // A wrong seed, each form: the failure reply, then the end; the next client is served.
    PeerSocket line_socket = connect();
    PeerSession line_session;
    EXPECT_FALSE(peer_json_line_handshake(line_socket, peer_bytes("another seed"), "chacha20_poly1305", line_session));
    remember_secrets(line_session);
    EXPECT_EQ(line_session.complete,
              "{\"error\":\"handshake_failed\",\"reason\":\"ZELQ handshake failed: family verification\"}");
    EXPECT_TRUE(line_socket.ends());

    PeerSocket frame_socket = connect();
    PeerSession frame_session;
    const PeerBytes client_public = peer_x25519_public(peer_random(32));
    ASSERT_TRUE(frame_socket.send_frame("{\"version\":1,\"client_ephemeral_pub\":" + peer_array_text(client_public) + "}"));
    ASSERT_TRUE(frame_socket.frame());
    ASSERT_TRUE(frame_socket.send_frame("{\"response\":" + peer_array_text(PeerBytes(32, 7)) +
                                        ",\"preferred_cipher\":\"null\"}"));
    EXPECT_EQ(frame_socket.exact(4 + 59), std::string("\x00\x00\x00\x3B", 4) +
                                               "{\"error\":\"handshake_failed\",\"reason\":\"family_verification\"}");
    EXPECT_TRUE(frame_socket.ends());

    EXPECT_TRUE(server.wait_for_line("ZELQ JSON-line handshake failed: ZELQ handshake failed: family verification",
                                     std::chrono::seconds(10)));
    EXPECT_TRUE(server.wait_for_line("ZELQ handshake failed, dropping connection", std::chrono::seconds(10)));
    EXPECT_TRUE(lines_in_order(server.out(), {"WARN", "ZELQ JSON-line handshake failed", "UDS connection error",
                                              "ZELQ JSON-line handshake failed: ZELQ handshake failed: family verification"}));

    PeerSocket next = connect();
    PeerSession session;
    EXPECT_TRUE(peer_json_line_handshake(next, kSeedBytes, "null", session)) << session.complete;
    remember_secrets(session);
  }
  {
    // Clients that do not open the handshake.
    const std::string required =
        "{\"error\":{\"code\":-32001,\"message\":\"ZELQ handshake required\"},\"id\":null,\"jsonrpc\":\"2.0\"}";
    // A first line past the 64 KiB every message before the proof may take is refused alike.
    const std::string over_long = "{\"protocol\":\"zelq\",\"pad\":\"" + std::string(70000, 'x') + "\"}\n";
    for (std::string_view input : {std::string_view("{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"health.liveness\"}\n"),
                                   std::string_view("[{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"health.liveness\"}]\n"),
                                   std::string_view(over_long)}) {
      PeerSocket socket = connect();
      ASSERT_TRUE(socket.send(input));
      EXPECT_EQ(socket.line(), required) << input.substr(0, 80);
      EXPECT_TRUE(socket.ends());
    }
    PeerSocket offer = connect();
    ASSERT_TRUE(offer.send("PROTOCOLS: jsonrpc\n"));
    EXPECT_TRUE(offer.ends());
    EXPECT_TRUE(server.wait_for_line("ZELQ: handshake required", std::chrono::seconds(10)));
  }
  stop(server);
  expect_no_secret_in(server.out());
}

// The usual append sealed, and the same message with its "2.0" written with an escape, which
// only the general path reads: the same answer but for the new vertex's id, both let through the
// strict gate as family-trusted, and both vertices in the session.
TEST_F(ZelqServerBlackbox, ASealedAppendIsAnsweredAsTheGeneralPathAnswersIt) {
  ServerProcess server({"server"}, env());
  ASSERT_TRUE(server.wait_for_line("dravoLumen service ready (UDS-only)")) << server.out();
  PeerSocket socket = connect();
  PeerSession session;
  ASSERT_TRUE(peer_json_line_handshake(socket, kSeedBytes, "chacha20_poly1305", session)) << session.complete;
  auto keys = peer_negotiate(socket, session);
  ASSERT_TRUE(keys);
  auto created = peer_sealed_call(socket, *keys, "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"dag.session.create\",\"params\":{}}");
  ASSERT_TRUE(created);
  const auto session_id = peer_member(*created, "result");
  ASSERT_TRUE(session_id) << *created;
  const std::string append = "{\"id\":2,\"jsonrpc\":\"2.0\",\"method\":\"dag.event.append\",\"params\":{\"session_id\":\"" +
                             *session_id + "\",\"event_type\":\"SessionStart\"}}";
  const std::string direct = peer_sealed_call(socket, *keys, append).value_or("");
  const std::string general =
      peer_sealed_call(socket, *keys, std::regex_replace(append, std::regex(R"("2\.0")"), R"("2\u002e0")")).value_or("");
  const std::regex answer(R"re(\{"id":2,"jsonrpc":"2\.0","result":"([0-9a-f]{64})"\})re");
  std::smatch first;
  std::smatch second;
  ASSERT_TRUE(std::regex_match(direct, first, answer)) << direct;
  ASSERT_TRUE(std::regex_match(general, second, answer)) << general;
  const std::string frontier = peer_sealed_call(socket, *keys,
                                                "{\"id\":3,\"jsonrpc\":\"2.0\",\"method\":\"dag.frontier.get\","
                                                "\"params\":{\"session_id\":\"" + *session_id + "\"}}")
                                   .value_or("");
  EXPECT_NE(frontier.find(first[1].str()), std::string::npos) << frontier;
  EXPECT_NE(frontier.find(second[1].str()), std::string::npos) << frontier;
  stop(server);
  EXPECT_EQ(server.out().find("REJECTED"), std::string::npos) << server.out();
}

// The negotiation's params are read as strictly as the handshake's messages: a key given twice
// is refused where it stands, with no reply, and the connection goes on in plain JSON-RPC.
TEST_F(ZelqServerBlackbox, ANegotiationThatGivesAKeyTwiceIsRefusedAndTheConnectionStaysPlain) {
  ServerProcess server({"server"}, env());
  ASSERT_TRUE(server.wait_for_line("dravoLumen service ready (UDS-only)")) << server.out();
  PeerSocket socket = connect();
  PeerSession session;
  ASSERT_TRUE(peer_json_line_handshake(socket, kSeedBytes, "chacha20_poly1305", session)) << session.complete;
  remember_secrets(session);
  // Both copies carry the right id, so only the repeat itself can refuse it.
  const std::string negotiate = "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"zelq.negotiate\",\"params\":{\"session_id\":\"" +
                                session.session_id + "\",\"session_id\":\"" + session.session_id +
                                "\",\"ciphers\":[\"chacha20-poly1305\"],\"client_nonce\":\"" +
                                peer_base64(peer_random(16)) + "\"}}";
  ASSERT_TRUE(socket.send_line(negotiate));
  ASSERT_TRUE(socket.send_line(peer_info_request()));
  auto answer = socket.line();
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find("\"id\":7"), std::string::npos) << *answer;
  EXPECT_NE(answer->find("\"origin\":\"ZelqAuthenticated\""), std::string::npos) << *answer;
  // The place is that of the second key: its closing quote is byte 120 of the line.
  EXPECT_TRUE(server.wait_for_line(
      "ZELQ Phase 3 negotiate failed error=\"ZELQ serialization error: duplicate field `session_id` at line 1 column 120\"",
      std::chrono::seconds(10)))
      << server.out();
  stop(server);
  expect_no_secret_in(server.out());
}

TEST_F(ZelqServerBlackbox, WithoutASeedEveryConnectionEndsUnanswered) {
  ServerProcess server({"server"}, env(false));
  ASSERT_TRUE(server.wait_for_line("dravoLumen service ready (UDS-only)")) << server.out();
  for (std::string_view input : {std::string_view("{\"protocol\":\"zelq\",\"version\":1,\"client_ephemeral_pub\":\"\"}\n"),
                                 std::string_view("[]\n"), std::string_view("PROTOCOLS: jsonrpc\n"),
                                 std::string_view("\x00\x00\x00\x02{}", 6)}) {
    PeerSocket socket = connect();
    ASSERT_TRUE(socket.send(input));
    EXPECT_TRUE(socket.ends()) << input;
  }
  EXPECT_TRUE(server.wait_for_line("ZELQ required but no FAMILY_SEED \u2014 rejecting connection", std::chrono::seconds(10)));
  EXPECT_TRUE(server.wait_for_line("ZELQ: no family seed", std::chrono::seconds(10)));
  stop(server);
}

}  // namespace zelq_server_blackbox_test
}  // namespace dravolumen::blackbox
