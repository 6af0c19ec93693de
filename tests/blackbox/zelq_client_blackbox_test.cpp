// The client side of the family handshake from outside: `dravolumen server` in strict mode
// proves the family seed to a provenance provider on a Unix socket before each notice of a
// dehydration, and carries on when the provider refuses it.

#include <openssl/hmac.h>

#include <signal.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blackbox/blackbox_support.hpp"
#include "blackbox/fake_siblings/fake_zelq.hpp"
#include "blackbox/fake_siblings/recording_server.hpp"

namespace dravolumen::blackbox {
namespace zelq_client_blackbox_test {

namespace fs = std::filesystem;
using fake_siblings::FakeZelqScript;
using fake_siblings::RecordingServer;

// env() hands the server this seed with a space before it and a newline after it, while the
// expected MAC is keyed with these bare bytes, so the handshake matches only if the server trims.
constexpr std::string_view kSeed = "blackbox strict-mode seed";

// The key is used as it stands, with no derivation step. SHA-256 gives 32 bytes, which become 44
// base64 characters ending in one "=".
std::string hmac_base64(std::string_view key, std::string_view data) {
  unsigned char mac[32];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &length);
  return fake_siblings::fake_base64(std::string_view(reinterpret_cast<const char*>(mac), length));
}

class ZelqClientBlackbox : public ::testing::Test {
 protected:
  // The provider path goes into the JSON text unescaped, so it must hold no quote or backslash.
  Env env(const fs::path& provider) const {
    return {{"XDG_RUNTIME_DIR", (temp_.path() / "xdg").string()},
            {"ZELQ_STRICT_MODE", "1"},
            {"FAMILY_SEED", " " + std::string(kSeed) + "\n"},
            {"PROVENANCE_ENDPOINT", "{\"transport\":\"uds\",\"path\":\"" + provider.string() + "\"}"}};
  }
  // Must stay under the XDG_RUNTIME_DIR that env() sets, or the requests go to a socket the server
  // never opened.
  fs::path socket() const { return temp_.path() / "xdg" / "quaddex" / "dravolumen.sock"; }

  // A session created and dehydrated over JSON-RPC; the dehydration's answer line.
  std::string dehydrate() const {
    auto created = unix_request_line(socket(), "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"dag.session.create\",\"params\":{}}");
    EXPECT_TRUE(created);
    // Matches compact JSON only: a space after the colon would make the search miss. The id is the
    // 36 characters that follow the opening quote.
    const std::string key = "\"result\":\"";
    const std::size_t at = created->find(key);
    EXPECT_NE(at, std::string::npos) << *created;
    const std::string id = created->substr(at + key.size(), 36);
    auto answer = unix_request_line(
        socket(), "{\"id\":2,\"jsonrpc\":\"2.0\",\"method\":\"dag.dehydration.trigger\",\"params\":{\"session_id\":\"" + id + "\"}}");
    EXPECT_TRUE(answer);
    return answer.value_or("");
  }

  // The handler keeps its own copy of the script, because it runs after this call has returned.
  // Changes a test makes to its script afterwards have no effect.
  std::unique_ptr<RecordingServer> start_provider(FakeZelqScript script) const {
    return RecordingServer::unix_socket(temp_.path() / "provenance.sock", [script](fake_siblings::Connection& c) {
      serve_zelq_provider(c, script);
    });
  }

  // The server started against `provider`, with one session dehydrated and answered.
  std::unique_ptr<ServerProcess> start_and_dehydrate(const RecordingServer& provider) const {
    // The provider must already be listening, since its path is part of the server's environment.
    // The ready line is awaited before the first request.
    auto server = std::make_unique<ServerProcess>(std::vector<std::string>{"server"}, env(provider.path()));
    EXPECT_TRUE(server->wait_for_line("dravoLumen service ready (UDS-only)")) << server->out();
    const std::string answer = dehydrate();
    // Both tests pass through here, so this is also the check that a refused handshake leaves the
    // dehydration with a result.
    EXPECT_NE(answer.find("\"result\""), std::string::npos) << answer;
    return server;
  }

  TempDir temp_;
};

TEST_F(ZelqClientBlackbox, EveryProvenanceNoticeFollowsAHandshakeWithTheTrimmedSeed) {
  const FakeZelqScript script;
  auto provider = start_provider(script);
  auto server = start_and_dehydrate(*provider);
  // The dehydration's answer does not show that the provider has read everything, so wait until
  // the latest connection has ended before looking at its bytes.
  ASSERT_TRUE(provider->wait_until([](const auto& records) {
    return !records.empty() && records.back().ended;
  }));
  // 43 base64 characters and one "=" decode to 32 bytes. The match covers the whole line, newline
  // included, so member order and spacing count.
  const std::regex hello(R"(\{"protocol":"zelq","version":1,"client_ephemeral_pub":"[A-Za-z0-9+/]{43}="\}\n)");
  const std::string response = "{\"response\":\"" + hmac_base64(kSeed, script.challenge) +
                               "\",\"preferred_cipher\":\"chacha20_poly1305\"}\n";
  const auto records = provider->records();
  ASSERT_FALSE(records.empty());
  for (const auto& record : records) {
    const std::string& bytes = record.received;
    const std::size_t first = bytes.find('\n');
    // Fatal, because the split below relies on the newline being found.
    ASSERT_NE(first, std::string::npos) << bytes;
    EXPECT_TRUE(std::regex_match(bytes.substr(0, first + 1), hello)) << bytes;
    const std::string rest = bytes.substr(first + 1);
    ASSERT_TRUE(rest.starts_with(response)) << rest;
    const std::string request = rest.substr(response.size());
    // The prefix stops inside the method name, so any contribution.record_ method passes.
    EXPECT_TRUE(request.starts_with("{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"contribution.record_")) << request;
    // One newline, at the very end, means a single request per connection.
    EXPECT_EQ(std::count(request.begin(), request.end(), '\n'), 1) << request;
    EXPECT_TRUE(request.ends_with("\n"));
  }
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait().status, 0);
}

TEST_F(ZelqClientBlackbox, ARefusedHandshakeIsLoggedAndTheDehydrationStillAnswers) {
  FakeZelqScript script;
  // Set before start_provider copies the script.
  script.reject = true;
  auto provider = start_provider(script);
  auto server = start_and_dehydrate(*provider);
  EXPECT_TRUE(server->wait_for_line("ZELQ client: server rejected handshake error=handshake_failed reason=family_verification",
                                   std::chrono::seconds(10)))
      << server->out();
  EXPECT_TRUE(server->wait_for_line("(non-fatal)", std::chrono::seconds(10))) << server->out();
  // The provider must have received no notice on any connection once it refused the proof.
  for (const auto& record : provider->records()) {
    EXPECT_EQ(record.received.find("contribution.record_"), std::string::npos) << record.received;
  }
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait().status, 0);
  // Checked after the exit, so output from the shutdown counts too.
  EXPECT_EQ(server->out().find(kSeed), std::string::npos);
}

}  // namespace zelq_client_blackbox_test
}  // namespace dravolumen::blackbox
