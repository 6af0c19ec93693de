/*
 * Checks how gossip events are written as JSON and how GossipEmitter sends them over a connection.
 * The first test converts events directly, while the others emit one event through an emitter and
 * compare the line a LineServer received or the text that was logged. The tests take no result
 * from emit(), so its outcome is read from a log::Capture opened just before the call.
 */
#include "core/clients/gossip_emitter.hpp"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/codec/json.hpp"
#include "unit/core/clients/transport/line_server.hpp"
#include "unit/core/engine/engine_test_support.hpp"

namespace dravolumen::core {
namespace gossip_emitter_test {

using testing::env_of;
using testing::LineServer;
using testing::temp_socket_path;

TEST(GossipEvent, KindTextsAndSortedJsonForms) {
  struct Case {
    GossipEvent event;
    std::string_view kind;
    std::string json;
  };
  // The JSON is compared byte for byte, so key order counts: keys are sorted, which puts
  // "imported_count" ahead of "kind". A Federated event without a source gate still writes the
  // key, as null, and an empty batch writes an empty array.
  const Case cases[] = {
      {gossip_event::SessionDehydrated{"s-1", std::string(64, 'a'), 3}, "session.dehydrated",
       R"({"kind":"SessionDehydrated","merkle_root":")" + std::string(64, 'a') + R"(","session_id":"s-1","vertex_count":3})"},
      {gossip_event::BatchDehydrated{2, {"s-1", "s-2"}}, "batch.dehydrated",
       R"({"kind":"BatchDehydrated","session_count":2,"session_ids":["s-1","s-2"]})"},
      {gossip_event::BatchDehydrated{0, {}}, "batch.dehydrated", R"({"kind":"BatchDehydrated","session_count":0,"session_ids":[]})"},
      {gossip_event::Federated{"s-1", 4, std::nullopt}, "federated",
       R"({"imported_count":4,"kind":"Federated","session_id":"s-1","source_gate":null})"},
      {gossip_event::Federated{"s-1", 4, "g"}, "federated",
       R"({"imported_count":4,"kind":"Federated","session_id":"s-1","source_gate":"g"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gossip_event_kind(c.event), c.kind);
    EXPECT_EQ(json::serialize(gossip_event_to_json(c.event)), c.json);
  }
}

TEST(GossipEmitter, OneSpreadLineOverUnixAndTcpAndTheReplyLoggedAsRead) {
  const SessionId id = SessionId::generate();
  const gossip_event::SessionDehydrated event{id.to_string(), std::string(64, 'f'), 3};
  // One expected line serves both transports, because each turn of the loop builds a new emitter
  // whose first request carries id 1.
  const std::string expected =
      fmt::format("{{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"gossip.spread\",\"params\":{{\"domain\":\"dag\",\"event\":"
                  "{{\"kind\":\"SessionDehydrated\",\"merkle_root\":\"{}\",\"session_id\":\"{}\",\"vertex_count\":3}},"
                  "\"source_tarvel\":\"dravoLumen\"}}}}\n",
                  std::string(64, 'f'), id.to_string());
  for (bool tcp : {false, true}) {
    LineServer::Script script{.reply = "spread\n"};
    auto server = tcp ? LineServer::tcp(script) : LineServer::unix_socket(temp_socket_path("gossip"), script);
    GossipEmitter emitter(nullptr, env_of());
    emitter.connection().connect(server->endpoint());
    log::Capture capture;
    emitter.emit(event);
    ASSERT_TRUE(server->wait_for(1));
    EXPECT_EQ(server->requests().front(), expected);
    // The reply need not be JSON to count as a success. It is logged with its own line end,
    // escaped to a backslash and an n; the last newline here ends the log line.
    EXPECT_TRUE(capture.contains("INFO Gossip emitted: spread\\n kind=session.dehydrated\n")) << capture.text();
  }
}

TEST(GossipEmitter, FailuresAreOneWarningAndAnUnconnectedEmitterIsSilent) {
  const gossip_event::Federated event{"s-1", 1, std::nullopt};
  {
    GossipEmitter unconnected(nullptr, env_of());
    log::Capture capture;
    unconnected.emit(event);
    EXPECT_EQ(capture.text(), "");
  }
  struct Case {
    std::optional<LineServer::Script> server;  // none: the endpoint below
    TransportEndpoint endpoint;
    std::string warning;
  };
  // An error reply is quoted whole, without its line end. The mesh relay needs no server, since
  // connecting to it fails by itself. In the last reply 0xC3 opens a two-byte UTF-8 sequence, but
  // 0x28 cannot continue it.
  const Case cases[] = {
      {LineServer::Script{.reply = "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":1},\"id\":1}\n"}, {},
       "WARN Gossip emission failed (non-fatal) kind=federated "
       "error=\"{\\\"jsonrpc\\\":\\\"2.0\\\",\\\"error\\\":{\\\"code\\\":1},\\\"id\\\":1}\"\n"},
      {std::nullopt, endpoint::MeshRelay{"peer", "gossip:relay"},
       "WARN Gossip emission failed (non-fatal) kind=federated error=\"connection failed: mesh relay (peer/gossip:relay) "
       "requires discovery routing\"\n"},
      {LineServer::Script{.reply = "\xc3\x28\n"}, {},
       "WARN Gossip emission failed (non-fatal) kind=federated error=\"read failed: stream did not contain valid UTF-8\"\n"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<LineServer> server;
    if (c.server) server = LineServer::unix_socket(temp_socket_path("gfail"), *c.server);
    GossipEmitter emitter(nullptr, env_of());
    emitter.connection().connect(server ? server->endpoint() : c.endpoint);
    log::Capture capture;
    emitter.emit(event);
    EXPECT_TRUE(capture.contains(c.warning)) << capture.text();
    EXPECT_FALSE(capture.contains("INFO"));
  }
}

}  // namespace gossip_emitter_test
}  // namespace dravolumen::core
