// `dravolumen server` beside a fake discovery service that lists a fake signing provider on a
// Unix socket: every request that carries a token is verified by that provider, and the
// background task polls it for mesh trust events and records them as vertices. A provider that
// is missing, fails, or holds its answer costs only its own calls.

#include <signal.h>

#include <chrono>
#include <deque>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "blackbox/blackbox_support.hpp"
#include "blackbox/fake_siblings/fake_discovery.hpp"
#include "blackbox/fake_siblings/fake_provider.hpp"
#include "blackbox/siblings_fixture.hpp"

namespace dravolumen::blackbox {
namespace provider_paths_blackbox_test {

using namespace dravolumen::fake_siblings;

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// `exp` is the claim's JSON text as the provider writes it.
std::string claims_answer(std::string_view exp, std::string_view scopes) {
  return R"({"valid":true,"claims":{"sub":"svc-a","exp":)" + std::string(exp) + R"(},"scopes":)" +
         std::string(scopes) + "}";
}
std::string claims_answer(std::int64_t exp, std::string_view scopes) {
  return claims_answer(std::to_string(exp), scopes);
}

const std::string kPollLineOf0 =
    "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"auth.events.poll\",\"params\":{\"since_timestamp\":0}}\n";

std::string verify_line(std::string_view token) {
  return R"({"id":1,"jsonrpc":"2.0","method":"auth.verify_tessal","params":{"token":")" + std::string(token) + "\"}}\n";
}

std::string create_with(std::string_view token) {
  if (token.empty()) return R"({"jsonrpc":"2.0","id":1,"method":"dag.session.create","params":{}})";
  return R"({"jsonrpc":"2.0","id":1,"method":"dag.session.create","params":{"_bearer_token":")" + std::string(token) +
         "\"}}";
}

const std::string kGateRefusal = "permission denied: method 'dag.session.create' requires a capability token";

class ProviderPathsBlackbox : public SiblingsBlackbox {
 protected:
  ProviderPathsBlackbox() {
    discovery.set_services("signing", {{"e1", "signer-1", signer_path(), "", std::nullopt}});
    start_provider();
  }

  std::string signer_path() const { return (temp.path() / "signer.sock").string(); }

  // The signing provider: tokens by name, polls from the queue (no events once it is empty).
  void start_provider() {
    provider = FakeProviderService::json_line_unix(signer_path(), [this](const ProviderCall& call) {
      if (call.method == "auth.verify_tessal") {
        if (call.params.find("tok-good") != std::string::npos) return ProviderAnswer::result(claims_answer(unix_now() + 3600, R"(["dag.*"])"));
        if (call.params.find("tok-star") != std::string::npos) return ProviderAnswer::result(claims_answer(unix_now() + 3600, R"(["*"])"));
        if (call.params.find("tok-old") != std::string::npos) return ProviderAnswer::result(claims_answer(unix_now() - 60, R"(["*"])"));
        if (call.params.find("tok-e9") != std::string::npos) return ProviderAnswer::result(claims_answer("1.7e9", R"(["*"])"));
        if (call.params.find("tok-textexp") != std::string::npos) {
          return ProviderAnswer::result(claims_answer("\"4000000000\"", R"(["*"])"));
        }
        if (call.params.find("tok-hold") != std::string::npos) return ProviderAnswer::silent();
        return ProviderAnswer::result(R"({"valid":false})");
      }
      if (call.method == "auth.events.poll") {
        std::lock_guard lock(polls_mutex);
        if (polls.empty()) return ProviderAnswer::result(R"({"events":[]})");
        ProviderAnswer next = std::move(polls.front());
        polls.pop_front();
        return next;
      }
      return ProviderAnswer::error("no such method");
    });
  }
  void queue_poll(ProviderAnswer answer) {
    std::lock_guard lock(polls_mutex);
    polls.push_back(std::move(answer));
  }

  // Trace logging (a token must not show even there), the gate's mode, and a poll every second
  // or, where only the gate is looked at, one an hour.
  Env env(std::string_view mode, bool poll_every_second = true) const {
    Env out = SiblingsBlackbox::env(discovery.address());
    out["SPDLOG_LEVEL"] = "trace";
    out["DRAVOLUMEN_AUTH_MODE"] = std::string(mode);
    out["DRAVOLUMEN_MESH_POLL_INTERVAL_SECS"] = poll_every_second ? "1" : "3600";
    return out;
  }

  std::unique_ptr<ServerProcess> start(std::string_view mode, bool poll_every_second = true) {
    auto server = std::make_unique<ServerProcess>(std::vector<std::string>{"server", "--port", "0"},
                                                  env(mode, poll_every_second));
    EXPECT_TRUE(server->wait_for_line("dravoLumen service ready (UDS + TCP)")) << server->out();
    const auto port = number_after(server->out(), "JSON-RPC server listening (dual-mode: HTTP + newline) address=127.0.0.1:");
    EXPECT_TRUE(port.has_value()) << server->out();
    tcp_port = static_cast<unsigned short>(port.value_or(0));
    return server;
  }

  std::string on_unix(const std::string& line) const { return request(line, kGuard).value_or("<no answer>"); }
  std::string on_tcp(const std::string& line) const {
    return tcp_request_line(tcp_port, line, kGuard).value_or("<no answer>");
  }
  // Beyond a provider call's longest wait (5 s to connect, 10 s to answer).
  static constexpr std::chrono::seconds kGuard{20};

  // Before the provider, whose handlers read them: the provider goes first and waits for them.
  std::mutex polls_mutex;
  std::deque<ProviderAnswer> polls;
  FakeDiscovery discovery;
  std::unique_ptr<FakeProviderService> provider;
  unsigned short tcp_port = 0;
};

bool is_result(const std::string& answer) { return answer.find("\"result\":") != std::string::npos; }
bool is_refusal(const std::string& answer) { return answer.find("\"code\":-32001") != std::string::npos; }

TEST_F(ProviderPathsBlackbox, PermissiveGateVerifiesEveryTokenWithTheProvider) {
  auto server = start("permissive", false);
  struct Row {
    std::string token;
    std::string method_line;
    bool allowed;
    std::string log;  // what the server logs for it
  };
  const std::string record_line =
      R"({"jsonrpc":"2.0","id":1,"method":"mesh.events.record","params":{"_bearer_token":"tok-good","kind":{"type":"MeshJoin","payload":{"mesh_id":"m"}},"source_gate":"g","timestamp":1}})";
  const Row rows[] = {
      {"", create_with(""), true, "method gate: unauthenticated call to protected method (permissive — allowing)"},
      {"tok-good", create_with("tok-good"), true, ""},
      {"tok-good", record_line, false, "method gate: token scope does not cover method"},
      {"tok-bad", create_with("tok-bad"), false,
       "method gate: capability token verification failed error=\"invalid verify response: token marked invalid by "
       "provider\""},
      {"tok-old", create_with("tok-old"), false, "error=\"invalid verify response: token expired\""},
      {"tok-e9", create_with("tok-e9"), false, "error=\"invalid verify response: token expired\""},
      {"tok-textexp", create_with("tok-textexp"), false, "error=\"invalid verify response: exp is not a number\""},
  };
  std::size_t verifications = 0;
  for (const bool tcp : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE((tcp ? "tcp " : "unix ") + row.method_line);
      const std::string answer = tcp ? on_tcp(row.method_line) : on_unix(row.method_line);
      EXPECT_EQ(is_result(answer), row.allowed) << answer;
      if (!row.allowed) {
        EXPECT_TRUE(is_refusal(answer)) << answer;
      }
      if (row.method_line == create_with("tok-bad")) {
        EXPECT_NE(answer.find(kGateRefusal), std::string::npos) << answer;
      }
      if (!row.token.empty()) {
        ++verifications;
        ASSERT_TRUE(provider->wait_for_calls(verifications));
        const ProviderCall call = provider->calls().back();
        EXPECT_EQ(provider->server().received(call.connection), verify_line(row.token));
      }
      // Log lines may trail the answer: the logger writes them on a thread of its own.
      if (!row.log.empty()) {
        EXPECT_TRUE(server->wait_for_line(row.log)) << server->out();
      }
    }
  }
  // Each verification had a connection of its own.
  EXPECT_EQ(provider->server().connection_count(), verifications);
  EXPECT_TRUE(server->wait_for_line("method gate: token scope does not cover method method=mesh.events.record"));
  EXPECT_TRUE(server->wait_for_line("subject=svc-a"));
  EXPECT_TRUE(server->wait_for_line("method gate: token present but verification failed"));

  // "auth.check" shows the verified claims.
  const std::string check = on_unix(R"({"jsonrpc":"2.0","id":1,"method":"auth.check","params":{"_bearer_token":"tok-good"}})");
  EXPECT_NE(check.find(R"("authenticated":true,"enforcement":"permissive","expires_in":)"), std::string::npos) << check;
  EXPECT_NE(check.find(R"("scopes":["dag.*"],"subject":"svc-a","verified":true)"), std::string::npos) << check;

  // On a TCP line, a token whose scopes cover everything may push a mesh event; no token may not.
  std::string star_record = record_line;
  star_record.replace(star_record.find("tok-good"), 8, "tok-star");
  EXPECT_TRUE(is_result(on_tcp(star_record))) << server->out();
  std::string tokenless_record = record_line;
  tokenless_record.replace(tokenless_record.find(R"("_bearer_token":"tok-good",)"), 27, "");
  EXPECT_FALSE(is_result(on_tcp(tokenless_record)));
  EXPECT_TRUE(server->wait_for_line("method gate: mesh event from unidentified caller refused"));

  const std::string out = stop(*server).out;
  for (const char* token : {"tok-good", "tok-bad", "tok-old", "tok-star"}) {
    EXPECT_EQ(out.find(token), std::string::npos) << token << " appears in the output";
  }
}

TEST_F(ProviderPathsBlackbox, EnforcedGateRefusesWhatTheProviderCannotVouchFor) {
  auto server = start("enforced", false);
  EXPECT_TRUE(is_refusal(on_unix(create_with(""))));
  EXPECT_TRUE(server->wait_for_line("method gate: REJECTED unauthenticated call to protected method"));
  EXPECT_TRUE(is_result(on_unix(create_with("tok-good")))) << server->out();
  EXPECT_TRUE(is_result(on_tcp(create_with("tok-good")))) << server->out();

  provider.reset();  // the provider's socket is gone
  EXPECT_TRUE(is_refusal(on_unix(create_with("tok-good"))));
  EXPECT_TRUE(server->wait_for_line("error=\"transport error: connection failed: ")) << server->out();
  stop(*server);
}

TEST_F(ProviderPathsBlackbox, WithoutAListedProviderTheModeDecides) {
  discovery.set_services("signing", {});
  {
    auto server = start("permissive", false);
    EXPECT_TRUE(is_result(on_unix(create_with("tok-good"))));
    EXPECT_TRUE(server->wait_for_line("method gate: no crypto:signing provider — falling back to presence-only verification "
                                 "(permissive)"))
        << server->out();
    const std::string check = on_unix(R"({"jsonrpc":"2.0","id":1,"method":"auth.check","params":{"_bearer_token":"tok-good"}})");
    EXPECT_NE(check.find(R"("verified":false)"), std::string::npos) << check;
    stop(*server);
  }
  {
    auto server = start("enforced", false);
    EXPECT_TRUE(is_refusal(on_unix(create_with("tok-good"))));
    EXPECT_TRUE(server->wait_for_line("ERROR dravo_lumen_rpc::jsonrpc::method_gate_verifier: method gate: no crypto:signing provider — token unverified (fail-closed)"))
        << server->out();
    stop(*server);
  }
  EXPECT_TRUE(provider->calls_of("auth.verify_tessal").empty());
}

// While the provider holds one verification, other connections are answered; a stop then
// ends the held one, which is told the service is stopping (its token was never refused), and
// the run ends cleanly.
TEST_F(ProviderPathsBlackbox, AHeldVerificationHoldsNothingElse) {
  auto server = start("permissive", false);
  auto held = std::async(std::launch::async, [this] { return on_unix(create_with("tok-hold")); });
  ASSERT_TRUE(provider->wait_for_calls(1));
  EXPECT_TRUE(is_result(on_unix(R"({"jsonrpc":"2.0","id":1,"method":"health.check","params":{}})")));
  EXPECT_TRUE(is_result(on_unix(R"({"jsonrpc":"2.0","id":1,"method":"dag.session.list","params":{}})")));
  EXPECT_TRUE(is_result(on_tcp(R"({"jsonrpc":"2.0","id":1,"method":"health.check","params":{}})")));
  const std::string out = stop(*server).out;
  const std::string answer = held.get();
  EXPECT_NE(answer.find(R"("code":-32002)"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"("data":"the service is stopping")"), std::string::npos) << answer;
  EXPECT_FALSE(is_refusal(answer)) << answer;
  EXPECT_EQ(out.find("tok-hold"), std::string::npos);
}

// Three hundred connections whose tokens a silent provider never vouches for: the
// verifications beyond their share of the provider pool wait their turn inside the limits of a
// verification (5 s to connect, 10 s to answer), so each request is refused within them,
// however long the queue, and none waits for the verifications ahead of it to time out in turn.
TEST_F(ProviderPathsBlackbox, EveryVerificationIsAnsweredWithinItsLimitsWhateverTheQueue) {
  auto server = start("enforced", false);
  constexpr int kConnections = 300;
  std::vector<std::unique_ptr<UdsClient>> clients;
  for (int i = 0; i < kConnections; ++i) clients.push_back(std::make_unique<UdsClient>(socket()));
  const auto sent = std::chrono::steady_clock::now();
  for (const auto& client : clients) ASSERT_TRUE(client->send(create_with("tok-hold") + "\n"));
  // The limits of one verification, and slack for the instrumented build.
  const auto answered_by = sent + std::chrono::seconds(15) + std::chrono::seconds(5);
  int late = 0;
  for (const auto& client : clients) {
    client->receive_limit(std::chrono::seconds(60));
    const std::string answer = client->line();
    EXPECT_TRUE(is_refusal(answer)) << answer;
    if (std::chrono::steady_clock::now() > answered_by) ++late;
  }
  EXPECT_EQ(late, 0) << "requests answered past the limits of their verification";
  stop(*server);
}

TEST_F(ProviderPathsBlackbox, PolledTrustEventsBecomeVerticesOfTheMeshSession) {
  const std::string join_at_5 =
      R"({"kind":{"type":"MeshJoin","payload":{"mesh_id":"m1"}},"source_gate":"gate-a","timestamp":5})";
  const std::string exchange_at_3 =
      R"([{"type":"KeyExchangeCompleted","payload":{"remote_gate":"gate-b","method":"x25519"}},"gate-a",3])";
  queue_poll(ProviderAnswer::result(R"({"events":[)" + join_at_5 + R"(,{"kind":5},)" + exchange_at_3 + "]}"));
  auto server = start("permissive");
  ASSERT_TRUE(server->wait_for_line("Appended mesh trust events to DAG count=2")) << server->out();
  const std::vector<ProviderCall> first = provider->calls_of("auth.events.poll");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(provider->server().received(first[0].connection), kPollLineOf0);
  EXPECT_TRUE(lines_in_order(server->out(), {"Skipping malformed mesh event from poll",
                                             "Polled new mesh trust events count=2 max_timestamp=5",
                                             "Auto-provisioned mesh-trust session for cross-gate events id=",
                                             "Appended mesh trust events to DAG count=2 session_id="}));
  const std::string list = on_unix(R"({"jsonrpc":"2.0","id":1,"method":"dag.session.list","params":{}})");
  EXPECT_NE(list.find("\"description\":\"mesh-trust-events\""), std::string::npos) << list;

  // The next poll asks since 5: the first event again adds nothing, a new one at 7 adds one.
  queue_poll(ProviderAnswer::result(R"({"events":[)" + join_at_5 + "]}"));
  queue_poll(ProviderAnswer::result(
      R"({"events":[{"kind":{"type":"MeshJoin","payload":{"mesh_id":"m2"}},"source_gate":"gate-a","timestamp":7}]})"));
  ASSERT_TRUE(server->wait_for_line("Polled new mesh trust events count=1 max_timestamp=7")) << server->out();
  const std::vector<ProviderCall> later = provider->calls_of("auth.events.poll");
  ASSERT_GE(later.size(), 3u);
  EXPECT_NE(provider->server().received(later[1].connection).find("\"since_timestamp\":5"), std::string::npos);

  // A pushed event becomes a vertex at the next pass.
  const std::size_t before_push = server->out().size();
  const std::string pushed = on_unix(
      R"({"jsonrpc":"2.0","id":1,"method":"mesh.events.record","params":{"kind":{"type":"MeshJoin","payload":{"mesh_id":"pushed"}},"source_gate":"gate-z","timestamp":1}})");
  EXPECT_TRUE(is_result(pushed)) << pushed;
  ASSERT_TRUE(server->wait_for_line_after(before_push, "Appended mesh trust events to DAG count=1")) << server->out();
  const std::string out = stop(*server).out;
  EXPECT_EQ(out.find("Polled new mesh trust events count=1 max_timestamp=5"), std::string::npos) << out;
}

TEST_F(ProviderPathsBlackbox, PollFailuresAreCountedAndNeverStopTheService) {
  provider.reset();
  auto server = start("permissive");
  ASSERT_TRUE(server->wait_for_line("consecutive=4")) << server->out();
  EXPECT_TRUE(lines_in_order(
      server->out(),
      {"DEBUG dravo_lumen_core::clients::mesh: Mesh event poll failed (non-fatal)", "consecutive=1",
       "DEBUG dravo_lumen_core::clients::mesh: Mesh event poll failed (non-fatal)", "consecutive=2",
       "DEBUG dravo_lumen_core::clients::mesh: Mesh event poll failed (non-fatal)", "consecutive=3",
       "WARN dravo_lumen_core::clients::mesh: Mesh event poll failing repeatedly — signing provider may be unavailable error=\"connection failed: "}));
  EXPECT_TRUE(is_result(on_unix(R"({"jsonrpc":"2.0","id":1,"method":"health.check","params":{}})")));

  // Back with a line that is not JSON: the run of failures ends, the parse fails.
  start_provider();
  queue_poll(ProviderAnswer::raw("hello\n"));
  ASSERT_TRUE(server->wait_for_line("Mesh poll error (will retry) error=\"integration error: Failed to parse poll "
                                    "response: expected value at line 1 column 1\""))
      << server->out();
  // Gone again: the count starts over.
  const std::size_t before = server->out().size();
  provider.reset();
  ASSERT_TRUE(server->wait_for_line_after(before, "Mesh event poll failed (non-fatal)")) << server->out();
  ASSERT_TRUE(server->wait_for_line_after(before, "consecutive=")) << server->out();
  const std::string after = server->out().substr(before);
  EXPECT_EQ(after.find("consecutive="), after.find("consecutive=1")) << after;
  stop(*server);
}

TEST_F(ProviderPathsBlackbox, AStopEndsAHeldPoll) {
  queue_poll(ProviderAnswer::silent());
  auto server = start("permissive");
  ASSERT_TRUE(provider->wait_for_calls(1));
  stop(*server);
}

}  // namespace provider_paths_blackbox_test
}  // namespace dravolumen::blackbox
