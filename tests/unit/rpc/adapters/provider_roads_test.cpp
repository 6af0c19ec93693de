// The providers reached through the real adapter factory from the facade: signing on append,
// verification on federation, the permanent commit of a dehydration, over HTTP on a Unix
// socket and over binary RPC on TCP, with the registry's discovery source as the seam that
// names the fakes.
#include <string>

#include <gtest/gtest.h>

#include "blackbox/fake_siblings/fake_provider.hpp"
#include "core/base/base64.hpp"
#include "core/base/blake3_hash.hpp"
#include "core/base/log.hpp"
#include "core/codec/json.hpp"
#include "rpc/adapters/adapter_factory.hpp"
#include "unit/core/clients/scripted_exchange.hpp"
#include "unit/core/clients/transport/line_server.hpp"
#include "unit/rpc/service/service_test_support.hpp"

namespace dravolumen::rpc {
namespace provider_roads_test {

using fake_siblings::FakeProviderService;
using fake_siblings::ProviderAnswer;
using fake_siblings::ProviderCall;

enum class Road { HttpUnix, BinrpcTcp };

// Each test calls start() before anything else, since it creates the fake provider, its address
// and the engine that the other steps use. Calling it again in a loop replaces the provider, so
// the recorded calls of each round start from zero.
class ProviderRoadsTest : public testing::ServiceTest {
 protected:
  // The parameter is the backend; the road is chosen per test.
  void start(Road road, fake_siblings::ProviderScript script = fake_siblings::usual_provider()) {
    if (road == Road::HttpUnix) {
      provider_ = FakeProviderService::http_unix(core::testing::temp_socket_path("roads"), std::move(script));
      address_ = provider_->address();
    } else {
      provider_ = FakeProviderService::binrpc_tcp(std::move(script));
      address_ = "127.0.0.1:" + std::to_string(provider_->server().port());
    }
    // The registry's discovery exchange lists the fake for signing and for permanent storage.
    script_->provide("crypto:signing", "fake-signer", address_);
    script_->provide("storage:permanent:commit", "fake-storage", address_);
    core::EngineIntegrations integrations;
    script_->install(integrations);
    // Assigned after install(), so the engine gets the real factory whatever install() filled in.
    integrations.adapter_factory = make_adapter_factory({.env = core::testing::env_of()});
    use_engine(make_engine(std::move(integrations)));
  }

  std::unique_ptr<FakeProviderService> provider_;
  // Made once per test, so a second start() registers its new address with the same exchange.
  std::shared_ptr<core::testing::ScriptedExchange> script_ = std::make_shared<core::testing::ScriptedExchange>();
  std::string address_;
};

TEST_P(ProviderRoadsTest, AppendWithAnAgentIsSignedByTheProvider) {
  for (Road road : {Road::HttpUnix, Road::BinrpcTcp}) {
    start(road);
    SERVICE_SKIP_WITHOUT_STORE();
    const core::SessionId s = new_session();
    auto id = call(request::AppendEvent{event(s, "signed", {}, "did:key:alice")});
    ASSERT_TRUE(id) << id.error().message();
    const auto signs = provider_->calls_of("crypto.sign_ed25519");
    ASSERT_EQ(signs.size(), 1u);
    auto params = core::json::parse(signs[0].params);
    ASSERT_TRUE(params && params->is_object()) << signs[0].params;
    const std::string message(params->as_object().at("message").as_string());
    // The two roads write the same fields in different orders: key_id first over HTTP, message
    // first over binary RPC. Comparing the whole text also proves that no other field is sent.
    const std::string expected_order =
        road == Road::HttpUnix ? R"({"key_id":"did:key:alice","message":")" + message + "\"}"
                               : R"({"message":")" + message + R"(","key_id":"did:key:alice"})";
    EXPECT_EQ(signs[0].params, expected_order);
    auto bytes = core::decode_base64(message);
    ASSERT_TRUE(bytes);
    // The signed message is the base64 of the bytes whose BLAKE3 hash is the vertex id, so the
    // signature covers exactly the content the id names.
    EXPECT_EQ(core::blake3(*bytes), id->bytes);
    const core::Vertex vertex = *engine_->get_vertex(s, *id);
    ASSERT_TRUE(vertex.signature);
    // The stored signature is the provider's 64 bytes of 0x5A, kept unchanged.
    EXPECT_EQ(vertex.signature->bytes(), core::Bytes(64, 0x5A));

    ASSERT_TRUE(call(request::AppendEvent{event(s, "anonymous", {*id})}));
    // The second event names no agent, so the count stays at one: there is no key to ask a
    // signature for.
    EXPECT_EQ(provider_->calls_of("crypto.sign_ed25519").size(), 1u);
  }
}

TEST_P(ProviderRoadsTest, SignatureOfTheWrongLengthLeavesTheVertexUnsigned) {
  // One byte short of the 64 a signature needs. The append must still succeed, with the vertex
  // stored unsigned and a log line giving the length.
  start(Road::HttpUnix, fake_siblings::usual_provider(std::string(63, '\x01')));
  SERVICE_SKIP_WITHOUT_STORE();
  // Must exist before the append, or the warning would be missed.
  core::log::Capture capture;
  const core::SessionId s = new_session();
  auto id = call(request::AppendEvent{event(s, "short", {}, "did:key:alice")});
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_FALSE(engine_->get_vertex(s, *id)->signature);
  EXPECT_TRUE(capture.contains("Failed to sign vertex — continuing unsigned error=\"integration error: Invalid "
                               "signature length from provider: 63 bytes (expected 64)\""));
}

TEST_P(ProviderRoadsTest, FederationAsksTheProviderToVerify) {
  for (bool valid : {true, false}) {
    start(Road::BinrpcTcp, fake_siblings::usual_provider(std::string(64, '\x5A'), valid));
    SERVICE_SKIP_WITHOUT_STORE();
    const core::SessionId s = new_session();
    core::Vertex remote = core::testing::numbered_vertex(1, {}, "did:key:remote");
    // 64 bytes of 7 have the right length but are no real signature, so the outcome follows the
    // provider's answer alone.
    remote.signature = core::Signature(core::Bytes(64, 7));
    auto result = call(request::Federate{s, {remote}, std::nullopt, true});
    ASSERT_TRUE(result) << result.error().message();
    // The one vertex is counted once, as imported or as rejected. A rejection does not fail the
    // federate call itself.
    EXPECT_EQ(result->imported, valid ? 1u : 0u);
    EXPECT_EQ(result->rejected, valid ? 0u : 1u);
    const auto verifies = provider_->calls_of("crypto.verify_ed25519");
    ASSERT_EQ(verifies.size(), 1u);
    auto params = core::json::parse(verifies[0].params);
    ASSERT_TRUE(params);
    // The vertex's agent goes out as the public key, and its signature as base64.
    EXPECT_EQ(params->as_object().at("public_key").as_string(), "did:key:remote");
    EXPECT_EQ(params->as_object().at("signature").as_string(), core::encode_base64(core::Bytes(64, 7)));
  }
}

TEST_P(ProviderRoadsTest, DehydrationCommitsToTheProvider) {
  for (Road road : {Road::HttpUnix, Road::BinrpcTcp}) {
    start(road);
    SERVICE_SKIP_WITHOUT_STORE();
    const core::SessionId s = new_session();
    append(s, "a");
    ASSERT_TRUE(call(request::Dehydrate{s}));
    const auto commits = provider_->calls_of("commit.session");
    ASSERT_EQ(commits.size(), 1u);
    // As with signing, field order depends on the road: the summary starts with agents over HTTP
    // and with session_id over binary RPC.
    EXPECT_TRUE(commits[0].params.starts_with(road == Road::HttpUnix ? R"({"summary":{"agents":)"
                                                                        : R"({"summary":{"session_id":")"))
        << commits[0].params;
    auto status = call(request::GetDehydrationStatus{s});
    ASSERT_TRUE(status);
    const auto* completed = std::get_if<core::dehydration_status::Completed>(&*status);
    ASSERT_NE(completed, nullptr);
    // Both roads must decode the provider's answer to the same commit reference: the spine name, a
    // hash of 32 bytes of 17, and 7.
    core::Hash32 hash;
    hash.fill(17);
    EXPECT_EQ(completed->commit_ref, (core::CommitRef{"fake-spine", hash, 7}));
  }
}

TEST_P(ProviderRoadsTest, StorageGoneFailsTheDehydration) {
  start(Road::HttpUnix);
  SERVICE_SKIP_WITHOUT_STORE();
  const core::SessionId s = new_session();
  append(s, "a");
  // Stopped only after the session has its event, and discovery still lists the address, so what
  // fails is the commit.
  provider_->server().stop();
  auto root = call(request::Dehydrate{s});
  ASSERT_FALSE(root);
  // Only the fixed part is searched for, as the rest of the text depends on how the connection
  // failed.
  EXPECT_NE(root.error().message().find("Failed to commit to permanent storage: "), std::string::npos)
      << root.error().message();
  auto status = call(request::GetDehydrationStatus{s});
  ASSERT_TRUE(status);
  // The failure is also recorded in the session's status, so a later query sees Failed and not a
  // dehydration still under way.
  EXPECT_TRUE(std::holds_alternative<core::dehydration_status::Failed>(*status));
}

// One backend is enough here, since these tests vary the road to the provider and not the store.
INSTANTIATE_TEST_SUITE_P(Backends, ProviderRoadsTest, ::testing::Values(testing::Backend::Memory),
                         testing::service_backend_label);

}  // namespace provider_roads_test
}  // namespace dravolumen::rpc
