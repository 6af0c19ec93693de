// `dravolumen server` reaching the signing and permanent-storage providers a fake discovery
// service names, over each of the three transports (HTTP on a Unix socket, a Unix socket after
// the family handshake, binary RPC on TCP): appends signed, federation verified, dehydrations
// committed, and what a provider that hangs, dies or answers wrong costs.

#include <algorithm>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blackbox/blackbox_support.hpp"
#include "blackbox/fake_siblings/fake_discovery.hpp"
#include "blackbox/fake_siblings/fake_provider.hpp"
#include "blackbox/siblings_fixture.hpp"
#include "core/base/base64.hpp"
#include "core/base/blake3_hash.hpp"
#include "core/base/hex.hpp"
#include "core/codec/json.hpp"

namespace dravolumen::blackbox {
namespace provider_blackbox_test {

using namespace dravolumen::fake_siblings;
namespace bj = boost::json;

enum class Transport { HttpUnix, ZelqUnix, BinrpcTcp };

const char* transport_name(Transport transport) {
  switch (transport) {
    case Transport::HttpUnix: return "HTTP on a Unix socket";
    case Transport::ZelqUnix: return "Unix socket after the handshake";
    case Transport::BinrpcTcp: return "binary RPC on TCP";
  }
  return "";
}

constexpr Transport kTransports[] = {Transport::HttpUnix, Transport::ZelqUnix, Transport::BinrpcTcp};

const std::string kSignature(64, '\x5A');  // what usual_provider signs with

std::string base64_of(std::string_view bytes) {
  return core::encode_base64(core::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The JSON text of `bytes` as the service writes byte arrays.
std::string byte_array(const core::Bytes& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) out += (i == 0 ? "" : ",") + std::to_string(bytes[i]);
  return out + "]";
}

const std::string kSignatureJson = byte_array(core::Bytes(64, 0x5A));

bj::value parsed(std::string_view text) {
  auto value = core::json::parse(text);
  return value ? std::move(*value) : bj::value();
}

// The member `key` of the JSON object `text`; null when it has none.
bj::value member_of(std::string_view text, std::string_view key) {
  const bj::value value = parsed(text);
  const bj::value* member = value.is_object() ? value.as_object().if_contains(key) : nullptr;
  return member ? *member : bj::value();
}

// The string member `key` of a JSON object text, empty when it has none.
std::string member_text(std::string_view object, std::string_view key) {
  const bj::value member = member_of(object, key);
  return member.is_string() ? std::string(member.get_string()) : std::string();
}

// The "result" member of a reply line as compact JSON text, empty when there is none.
std::string result_json(const std::optional<std::string>& reply) {
  if (!reply) return {};
  const bj::value value = parsed(*reply);
  const bj::value* result = value.is_object() ? value.as_object().if_contains("result") : nullptr;
  return result ? core::json::serialize(*result) : std::string();
}

// The "result" of a reply line when it is a string, else empty.
std::string result_string(const std::optional<std::string>& reply) { return member_text(reply.value_or(""), "result"); }

// The error message of a reply line, empty when it has none.
std::string error_message(const std::optional<std::string>& reply) {
  return member_text(core::json::serialize(member_of(reply.value_or(""), "error")), "message");
}

std::string request_line(std::string_view method, const std::string& params) {
  return R"({"id":1,"jsonrpc":"2.0","method":")" + std::string(method) + R"(","params":)" + params + "}";
}

class ProviderBlackbox : public SiblingsBlackbox {
 protected:
  // The fake provider for `transport`, at T/signer.sock or on a loopback port.
  void start_provider(Transport transport, ProviderScript script = usual_provider()) {
    provider.reset();  // a Unix socket's file goes with its server: the old one goes first
    const std::string socket_path = path("signer.sock");
    switch (transport) {
      case Transport::HttpUnix: provider = FakeProviderService::http_unix(socket_path, std::move(script)); break;
      case Transport::ZelqUnix: provider = FakeProviderService::zelq_unix(socket_path, std::move(script)); break;
      case Transport::BinrpcTcp: provider = FakeProviderService::binrpc_tcp(std::move(script)); break;
    }
  }

  // The discovery service lists the provider under the peer service names given.
  void list_provider(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      discovery.set_services(name, {{"e-" + name, "fake-" + name, provider->address(), "", std::nullopt}});
    }
  }

  // The server on the fake discovery service, in strict handshake mode for the handshake road;
  // true once it is ready.
  bool start_server(Transport transport) {
    Env environment = env(discovery.address());
    if (transport == Transport::ZelqUnix) {
      environment["OSTRUNE_UDS_REQUIRE_ZELQ"] = "1";
      environment["DRAVOLUMEN_FAMILY_SEED"] = "provider black-box seed";
    }
    server = std::make_unique<ServerProcess>(std::vector<std::string>{"server", "--port", "0"}, environment);
    return server->wait_for_line("dravoLumen service ready (UDS + TCP)");
  }

  // The stop, and no provider listed went without an adapter.
  void stop_server() {
    const RunResult run = stop(*server);
    EXPECT_EQ(run.out.find("No transport adapter available"), std::string::npos) << run.out;
  }

  std::optional<std::string> call(std::string_view method, const std::string& params,
                                  std::chrono::seconds guard = std::chrono::seconds(10)) const {
    return request(request_line(method, params), guard);
  }

  std::string new_session() const {
    return result_string(call("dag.session.create", "{}"));
  }

  // An append's reply line; `agent` empty appends without one.
  std::optional<std::string> append(const std::string& session, const std::string& agent,
                                    std::chrono::seconds guard = std::chrono::seconds(10)) const {
    std::string params = R"({"session_id":")" + session + R"(","event_type":"SessionStart")";
    if (!agent.empty()) params += R"(,"agent":")" + agent + "\"";
    return call("dag.event.append", params + "}", guard);
  }

  // The vertex as "dag.vertex.get" shows it.
  std::string vertex_json(const std::string& session, const std::string& id) const {
    return result_json(call("dag.vertex.get", R"({"session_id":")" + session + R"(","vertex_id":")" + id + "\"}"));
  }

  // The "signature" member of the vertex, as JSON text.
  std::string signature_of(const std::string& session, const std::string& id) const {
    return core::json::serialize(member_of(vertex_json(session, id), "signature"));
  }

  // The id an append with agent did:key:alice answers with (signed or not).
  std::string agent_append(const std::string& session, std::chrono::seconds guard = std::chrono::seconds(10)) const {
    const auto reply = append(session, "did:key:alice", guard);
    const std::string id = result_string(reply);
    EXPECT_EQ(id.size(), 64u) << reply.value_or("(no reply)");
    return id;
  }

  FakeDiscovery discovery;
  std::unique_ptr<FakeProviderService> provider;
  std::unique_ptr<ServerProcess> server;
};

TEST_F(ProviderBlackbox, SignsVerifiesAndCommitsThroughEachTransport) {
  for (const Transport transport : kTransports) {
    SCOPED_TRACE(transport_name(transport));
    start_provider(transport);
    list_provider({"signing", "permanent-storage"});
    ASSERT_TRUE(start_server(transport)) << server->out();
    const bool sorted = transport != Transport::BinrpcTcp;  // Unix sockets sort the params

    // The append with an agent is signed over its canonical bytes, whose BLAKE3 is its id.
    const std::string session = new_session();
    const std::string id = agent_append(session);
    auto signs = provider->calls_of("crypto.sign_ed25519");
    ASSERT_EQ(signs.size(), 1u);
    const std::string message = member_text(signs[0].params, "message");
    EXPECT_EQ(signs[0].params, sorted ? R"({"key_id":"did:key:alice","message":")" + message + "\"}"
                                      : R"({"message":")" + message + R"(","key_id":"did:key:alice"})");
    const auto canonical = core::decode_base64(message);
    ASSERT_TRUE(canonical) << message;
    EXPECT_EQ(core::to_hex(core::blake3(*canonical)), id);
    EXPECT_EQ(signature_of(session, id), kSignatureJson);

    // Without an agent nothing is asked.
    const std::string anonymous = result_string(append(session, ""));
    EXPECT_EQ(anonymous.size(), 64u);
    EXPECT_EQ(signature_of(session, anonymous), "null");
    EXPECT_EQ(provider->calls_of("crypto.sign_ed25519").size(), 1u);

    // Federation of the signed vertex asks the provider once per vertex; its verdict decides.
    const std::string vertex = vertex_json(session, id);
    for (const bool valid : {true, false}) {
      provider->set_script(usual_provider(kSignature, valid));
      const auto federated = call("dag.federate", R"({"session_id":")" + new_session() + R"(","vertices":[)" + vertex +
                                                      R"(],"verify_signatures":true})");
      const bj::value outcome = parsed(result_json(federated));
      ASSERT_TRUE(outcome.is_object()) << federated.value_or("(no reply)");
      EXPECT_EQ(outcome.as_object().at("imported").to_number<int>(), valid ? 1 : 0) << *federated;
      const bj::value* rejected = outcome.as_object().if_contains("rejected");
      EXPECT_EQ(rejected ? rejected->to_number<int>() : 0, valid ? 0 : 1) << *federated;
    }
    const auto verifies = provider->calls_of("crypto.verify_ed25519");
    ASSERT_EQ(verifies.size(), 2u);
    for (const ProviderCall& verify : verifies) {
      EXPECT_EQ(member_text(verify.params, "message"), message);
      EXPECT_EQ(member_text(verify.params, "public_key"), "did:key:alice");
      EXPECT_EQ(member_text(verify.params, "signature"), base64_of(kSignature));
    }

    // The dehydration commits its summary to the provider and completes with its reference.
    const auto triggered = call("dag.dehydration.trigger", R"({"session_id":")" + session + "\"}");
    EXPECT_NE(result_json(triggered), "") << triggered.value_or("(no reply)");
    const auto commits = provider->calls_of("commit.session");
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_TRUE(commits[0].params.starts_with(sorted ? R"({"summary":{"agents":)" : R"({"summary":{"session_id":")"))
        << commits[0].params;
    EXPECT_EQ(result_json(call("dag.dehydration.status", R"({"session_id":")" + session + "\"}")),
              R"({"Completed":{"commit_ref":{"entry_hash":)" + byte_array(core::Bytes(32, 17)) +
                  R"(,"index":7,"spine_id":"fake-spine"}}})");

    // In strict mode every connection opened with the client's hello, and each request came
    // last on its connection as one line.
    if (transport == Transport::ZelqUnix) {
      const auto records = provider->server().records();
      for (const ConnectionRecord& record : records) {
        EXPECT_TRUE(record.received.starts_with(R"({"protocol":"zelq","version":1,)")) << record.received;
      }
      for (const ProviderCall& made : provider->calls()) {
        ASSERT_LT(made.connection, records.size());
        EXPECT_TRUE(records[made.connection].received.ends_with("}\n" + made.body + "\n"))
            << records[made.connection].received;
      }
    }
    stop_server();
  }
}

// With "signing" unlisted, the first append resolves "crypto:signing" through the discovery
// service and signs through the provider its reply names; with no storage anywhere the
// dehydration completes with a local-only reference.
TEST_F(ProviderBlackbox, UnlistedProvidersAreResolvedThroughDiscoveryOrStayLocal) {
  start_provider(Transport::HttpUnix);
  const std::string address = provider->address();
  discovery.set_http_script([address](const HttpRequest& request, std::size_t) {
    if (request.body.find(R"("capability":"crypto:signing")") == std::string::npos) {
      return HttpReply{http_response(200, resolve_result_body({}))};
    }
    return HttpReply{http_response(200, resolve_result_body({{"resolved-signer", address, {"crypto:signing"}}}))};
  });
  ASSERT_TRUE(start_server(Transport::HttpUnix)) << server->out();

  const std::string session = new_session();
  const std::string id = agent_append(session);
  EXPECT_EQ(provider->calls_of("crypto.sign_ed25519").size(), 1u);
  EXPECT_EQ(signature_of(session, id), kSignatureJson);
  const auto requests = discovery.http_requests();
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const HttpRequest& request) {
    return request.body.find(R"("capability":"crypto:signing")") != std::string::npos;
  }));

  const std::string root = result_string(call("dag.dehydration.trigger", R"({"session_id":")" + session + "\"}"));
  ASSERT_EQ(root.size(), 64u);
  const std::string root_bytes = byte_array(core::from_hex(root).value_or(core::Bytes{}));
  EXPECT_EQ(result_json(call("dag.dehydration.status", R"({"session_id":")" + session + "\"}")),
            R"({"Completed":{"commit_ref":{"entry_hash":)" + root_bytes + R"(,"index":0,"spine_id":"local-)" + session +
                "\"}}}");
  EXPECT_TRUE(server->wait_for_line("No permanent storage provider available — creating local-only commit reference"))
      << server->out();
  EXPECT_EQ(provider->calls_of("commit.session").size(), 0u);
  stop_server();
}

// A signature of the wrong length leaves the vertex unsigned; a storage provider that is gone
// fails the dehydration, its status with it.
TEST_F(ProviderBlackbox, AWrongSignatureOrAMissingStorageProviderIsRefused) {
  start_provider(Transport::HttpUnix, usual_provider(std::string(63, '\x01')));
  list_provider({"signing", "permanent-storage"});
  ASSERT_TRUE(start_server(Transport::HttpUnix)) << server->out();

  const std::string session = new_session();
  const std::string id = agent_append(session);
  EXPECT_EQ(provider->calls_of("crypto.sign_ed25519").size(), 1u);
  EXPECT_EQ(signature_of(session, id), "null");
  EXPECT_TRUE(server->wait_for_line("Failed to sign vertex — continuing unsigned error=\"integration error: Invalid "
                                    "signature length from provider: 63 bytes (expected 64)\""))
      << server->out();

  provider->server().stop();
  const auto triggered = call("dag.dehydration.trigger", R"({"session_id":")" + session + "\"}");
  const std::string failure = error_message(triggered);
  EXPECT_NE(failure.find("Failed to commit to permanent storage: "), std::string::npos) << triggered.value_or("");
  const bj::value status = parsed(result_json(call("dag.dehydration.status", R"({"session_id":")" + session + "\"}")));
  ASSERT_TRUE(status.is_object() && status.as_object().contains("Failed")) << status;
  const std::string recorded = member_text(core::json::serialize(status.as_object().at("Failed")), "error");
  EXPECT_NE(recorded.find("Failed to commit to permanent storage: "), std::string::npos) << recorded;
  EXPECT_NE(failure.find(recorded), std::string::npos) << failure << " / " << recorded;
  stop_server();
}

// Over binary RPC: a provider that never answers costs the append its deadline and no more (the
// vertex unsigned), one that is gone costs nothing, and once it is back on its port appends are
// signed again.
TEST_F(ProviderBlackbox, ABinaryRpcProviderThatHangsOrDiesCostsOnlyItsCalls) {
  const ProviderScript usual = usual_provider();
  start_provider(Transport::BinrpcTcp, [usual](const ProviderCall& call) {
    return call.method == "crypto.sign_ed25519" ? ProviderAnswer::silent() : usual(call);
  });
  list_provider({"signing"});
  ASSERT_TRUE(start_server(Transport::BinrpcTcp)) << server->out();
  const std::string session = new_session();

  // While the provider holds the append, the service answers other calls.
  auto waiting = std::async(std::launch::async, [&] { return agent_append(session, std::chrono::seconds(60)); });
  ASSERT_TRUE(provider->server().wait_until([&](const auto&) {
    return !provider->calls_of("crypto.sign_ed25519").empty();
  })) << server->out();
  EXPECT_EQ(new_session().size(), 36u);
  EXPECT_NE(result_json(call("health.liveness", "{}")), "");
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  const std::string unanswered = waiting.get();
  EXPECT_EQ(signature_of(session, unanswered), "null");
  EXPECT_TRUE(server->wait_for_line("Failed to sign vertex — continuing unsigned error=\"integration error: binrpc call "
                                    "failed: the request exceeded its deadline\""))
      << server->out();
  EXPECT_TRUE(provider->server().wait_until([&](const auto&) { return provider->cancels() >= 1; }));

  const unsigned short port = provider->server().port();
  provider->server().stop();
  // The service learns that the provider closed its connection when it reads the close. An
  // append that comes first (a loaded machine lets it) fails on the old channel, "the channel
  // was disconnected…", which retires it; every append after that connects anew, refused.
  for (int i = 0; i < 2; ++i) {
    const std::string refused = agent_append(session);
    EXPECT_EQ(signature_of(session, refused), "null") << i;
  }
  EXPECT_TRUE(server->wait_for_line("Failed to sign vertex — continuing unsigned error=\"integration error: Failed to "
                                    "connect to binrpc service at 127.0.0.1:" +
                                    std::to_string(port) + ": Connection refused\""));

  provider.reset();
  provider = FakeProviderService::binrpc_tcp(usual, port);
  const std::string again = agent_append(session);
  EXPECT_EQ(signature_of(session, again), kSignatureJson);
  EXPECT_EQ(provider->calls_of("crypto.sign_ed25519").size(), 1u);
  stop_server();
}

}  // namespace provider_blackbox_test
}  // namespace dravolumen::blackbox
