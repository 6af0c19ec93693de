// The binary RPC servers in front of the real facade over a fresh in-memory engine, spoken to
// in raw bytes and through the client.
#include <gtest/gtest.h>

#include "core/base/uuid.hpp"
#include "core/engine/dag_engine.hpp"
#include "rpc/binrpc/dravolumen_rpc_client.hpp"
#include "rpc/service/dravolumen_rpc_server.hpp"
#include "unit/rpc/binrpc/binrpc_server_fixture.hpp"

namespace dravolumen::rpc {
namespace binrpc_facade_test {

using namespace testing;

// Reports any variable as unset, so the configuration does not depend on the environment the tests
// run in.
std::optional<std::string> facade_test_no_env(std::string_view) { return std::nullopt; }

// Builds a separate engine per call, so each test starts with no sessions and zero counters, which
// the exact replies below rely on. The environment hook has to be set before integrations is moved
// into the engine.
std::shared_ptr<DravoLumenRpcServer> fresh_facade() {
  core::EngineIntegrations integrations;
  integrations.env = facade_test_no_env;
  auto engine = core::DagEngine::make(core::RpcConfig::defaults(facade_test_no_env), std::move(integrations));
  (void)engine->start();
  return std::make_shared<DravoLumenRpcServer>(engine);
}

std::vector<std::uint8_t> call_bytes(int id, int index) {
  // The length prefix 0x17 is 23 and counts what follows it: 3 bytes here, 16 zeros and the 4
  // closing bytes.
  std::vector<std::uint8_t> bytes = bytes_of({0x00, 0x00, 0x00, 0x17, 0x00, 0x0A, 0x00});
  bytes.insert(bytes.end(), 16, 0);
  // The id and the index get one byte each, so larger values would be cut by the cast. The index
  // is the request's variant position, such as 0x1D, or 29, for Metrics.
  for (int b : {0x00, 0x00, id, index}) bytes.push_back(static_cast<std::uint8_t>(b));
  return bytes;
}

std::vector<std::uint8_t> with_header(const std::vector<std::uint8_t>& payload) { return frame_payload(payload); }

TEST(BinrpcFacadeBytes, ExactRepliesOverTheUnixSocket) {
  UdsServerFixture server(fresh_facade());
  auto client = server.connect();

  // Metrics as the first call, id 1.
  ASSERT_TRUE(client.send(call_bytes(1, 0x1D)));
  // Ten payload bytes: the call id, a zero, the variant index, a zero for success, then one byte
  // for each of the six counters.
  EXPECT_EQ(client.read_exact(14), bytes_of({0x00, 0x00, 0x00, 0x0A, 0x01, 0x00, 0x1D, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));

  // Health, id 7: 16 payload bytes, the last one the uptime.
  ASSERT_TRUE(client.send(call_bytes(7, 0x1C)));
  auto health = client.read_exact(20);
  ASSERT_TRUE(health);
  // The uptime depends on the clock, so its byte is read but left out of the comparison.
  EXPECT_EQ(std::vector<std::uint8_t>(health->begin(), health->end() - 1),
            bytes_of({0x00, 0x00, 0x00, 0x10, 0x07, 0x00, 0x1C, 0x00, 0x01, 0x07, 0x72, 0x75, 0x6E, 0x6E, 0x69, 0x6E,
                      0x67, 0x00, 0x00}));

  // list_sessions, id 2, on an empty engine.
  ASSERT_TRUE(client.send(call_bytes(2, 0x02)));
  EXPECT_EQ(client.read_exact(9), bytes_of({0x00, 0x00, 0x00, 0x05, 0x02, 0x00, 0x02, 0x00, 0x00}));

  // get_slice of an unknown slice, id 2.
  const auto unknown = *core::parse_uuid("0190f3a2-0000-7000-8000-0000000000ff");
  ASSERT_TRUE(client.send(call_frame(2, request::GetSlice{core::SliceId{unknown}})));
  auto slice = client.read_frame();
  ASSERT_TRUE(slice);
  // The prefix has 17 characters and the UUID 36, which makes 53, the 0x35 placed before the text
  // below. The 0x01 stands where successful replies have 0x00, and read_frame has already taken
  // off the length prefix.
  const std::string text = "slice not found: " + core::uuid_to_string(unknown);
  std::vector<std::uint8_t> expected = bytes_of({0x02, 0x00, 0x10, 0x01, 0x09, 0x35});
  expected.insert(expected.end(), text.begin(), text.end());
  EXPECT_EQ(*slice, expected);

  // A Cancel of nothing in flight gets nothing back, and the connection stays open.
  std::vector<std::uint8_t> cancel = bytes_of({0x00, 0x00, 0x00, 0x14, 0x01});
  // The prefix 0x14 is 20: the leading 0x01, 16 zeros and 3 bytes ending in id 7, the Health call
  // that was answered earlier.
  cancel.insert(cancel.end(), 16, 0);
  for (int b : {0x00, 0x00, 0x07}) cancel.push_back(static_cast<std::uint8_t>(b));
  ASSERT_TRUE(client.send(cancel));
  EXPECT_TRUE(client.stays_silent(200));
  // A late answer to the Cancel would arrive ahead of this reply and break the match.
  ASSERT_TRUE(client.send(call_bytes(3, 0x02)));
  EXPECT_EQ(client.read_exact(9), bytes_of({0x00, 0x00, 0x00, 0x05, 0x03, 0x00, 0x02, 0x00, 0x00}));
}

TEST(BinrpcFacadeBytes, DiscardOfANewSessionAndAnExpiredCreate) {
  auto facade = fresh_facade();
  UdsServerFixture server(facade);
  auto client = server.connect();

  // create_session with no time left, then list_sessions: only the second is answered, and
  // no session was made.
  auto create = call_frame(1, request::CreateSession{CreateSessionRequest{core::session_type::General{}}}, 0s);
  ASSERT_TRUE(client.send(concat({create, call_frame(2, request::ListSessions{})})));
  // An answer to id 1 arriving first would change the leading bytes, and a session left behind by
  // the create would make the closing count nonzero.
  EXPECT_EQ(client.read_exact(9), bytes_of({0x00, 0x00, 0x00, 0x05, 0x02, 0x00, 0x02, 0x00, 0x00}));

  // Made directly on the facade that the server also uses, which gives the test the session id it
  // needs for the discard frame.
  auto made = facade->create_session(DravoLumenRpcClient::default_context(),
                                     CreateSessionRequest{core::session_type::General{}});
  ASSERT_TRUE(made);
  ASSERT_TRUE(client.send(call_frame(5, request::DiscardSession{*made})));
  // Nothing follows the success byte, because a discard returns no value.
  EXPECT_EQ(client.read_exact(8), bytes_of({0x00, 0x00, 0x00, 0x04, 0x05, 0x00, 0x03, 0x00}));
}

TEST(BinrpcFacadeClient, AppendAndReadBackThroughTheClient) {
  UdsServerFixture server(fresh_facade());
  auto client = DravoLumenRpcClient::connect(UnixAddress{server.path}, 5s);
  ASSERT_TRUE(client) << client.error();
  const auto context = DravoLumenRpcClient::default_context();
  auto session = client->create_session(context, CreateSessionRequest{core::session_type::General{}});
  // Client calls return a result inside a result: the outer one tells whether the call went
  // through, the inner one holds the operation's value or error. Both are checked before the id is
  // taken with a double dereference.
  ASSERT_TRUE(session && *session);
  AppendEventRequest append{**session, core::event::AgentAction{"move"}, core::Did("did:key:z6Mktest"), {},
                            {{"x", "1"}}, std::nullopt};
  auto appended = client->append_event(context, append);
  ASSERT_TRUE(appended);
  ASSERT_TRUE(*appended) << appended->error().message();
  auto vertex = client->get_vertex(context, **session, **appended);
  ASSERT_TRUE(vertex && *vertex);
  EXPECT_EQ((*vertex)->id(), **appended);
  auto health = client->health(context);
  ASSERT_TRUE(health && *health);
  EXPECT_EQ((*health)->state, "running");
  EXPECT_EQ((*health)->active_sessions, 1u);
  auto sessions = client->list_sessions(context);
  ASSERT_TRUE(sessions && *sessions);
  ASSERT_EQ((*sessions)->size(), 1u);
  // One append gives a count of 1, so creating the session adds no vertex of its own.
  EXPECT_EQ((**sessions)[0].vertex_count, 1u);
  auto metrics = client->metrics(context);
  ASSERT_TRUE(metrics && *metrics);
  EXPECT_EQ((*metrics)->vertices_appended, 1u);
}

}  // namespace binrpc_facade_test
}  // namespace dravolumen::rpc
