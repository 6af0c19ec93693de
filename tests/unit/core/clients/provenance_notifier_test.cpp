/*
 * Checks what a ProvenanceNotifier writes to a provider and what it logs about the outcome. The
 * tests that need a provider start a LineServer, connect a notifier to its endpoint and open a log
 * capture only then, so the capture holds the output of the notices alone. A notice leaves as one
 * JSON-RPC line, and the tests wait for the server to have it before they read the recorded
 * requests. Log formatting for replies and errors is also tested directly through log_outcome,
 * without a socket.
 */
#include "core/clients/provenance_notifier.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/codec/json.hpp"
#include "unit/core/clients/transport/line_server.hpp"
#include "unit/core/engine/engine_test_support.hpp"

namespace dravolumen::core {
namespace provenance_notifier_test {

using testing::env_of;
using testing::LineServer;
using testing::temp_socket_path;

// A notifier aimed at `server` (or at nothing when null), as a start that found it leaves it.
std::unique_ptr<ProvenanceNotifier> notifier_for(const LineServer* server) {
  // With a null server connect() is not called, which leaves the notifier without a provider.
  // Otherwise the endpoint is handed straight to its connection.
  auto notifier = std::make_unique<ProvenanceNotifier>(std::nullopt, 2000, nullptr, env_of());
  if (server) notifier->connection().connect(server->endpoint());
  return notifier;
}

// The same script serves either transport, which lets one test body loop over both.
std::unique_ptr<LineServer> line_server(bool tcp, LineServer::Script script = {}) {
  return tcp ? LineServer::tcp(std::move(script)) : LineServer::unix_socket(temp_socket_path("notice"), std::move(script));
}

// Only the session id and vertex count are set. The gateway witnesses start out empty until a test
// adds some.
DehydrationRun summary_run(const SessionId& id, std::uint64_t vertices) {
  DehydrationRun run;
  run.summary.session_id = id;
  run.summary.vertex_count = vertices;
  return run;
}

// Both transports must yield the same bytes, with keys sorted inside params as well as at the top
// level.
TEST(ProvenanceNotifier, SessionCommitIsOneSortedLineAndTheReplyIsLoggedAsRead) {
  for (bool tcp : {false, true}) {
    auto server = line_server(tcp, {.reply = "{\"result\":\"noted\"}\nsecond line\n"});
    const auto notifier = notifier_for(server.get());
    const SessionId id = SessionId::generate();
    // A new capture for each round keeps the first transport's lines from satisfying the checks on
    // the second.
    log::Capture capture;
    notifier->notify_session_commit(id);
    // The assertion ends the test if no request came, because front() on an empty list is
    // undefined.
    ASSERT_TRUE(server->wait_for(1));
    // Doubled braces are fmt's escape for single ones, so the four at the end print as two,
    // closing params and then the request.
    EXPECT_EQ(server->requests().front(),
              fmt::format("{{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"contribution.record_session\",\"params\":"
                          "{{\"session_id\":\"{}\",\"source_tarvel\":\"dravoLumen\"}}}}\n",
                          id.to_string()));
    // The reply line keeps its newline; what followed it is dropped.
    EXPECT_TRUE(capture.contains(
        "INFO " + log::render("Provenance provider notified of session commit: {\"result\":\"noted\"}\n",
                              {{"context", id.to_string()}})))
        << capture.text();
    EXPECT_FALSE(capture.contains("second line"));
  }
}

// One run is sent twice, first inside a batch of three and then alone as an enriched notice, so
// that the two forms can be compared.
TEST(ProvenanceNotifier, BatchAndEnrichedNoticesCarryTheirSummariesInOrder) {
  auto server = LineServer::unix_socket(temp_socket_path("batch"));
  const auto notifier = notifier_for(server.get());
  std::vector<DehydrationRun> runs;
  // The vertex counts become 1, 2 and 3. The separate session ids are what lets the order check
  // below tell the runs apart.
  for (std::uint64_t i = 0; i < 3; ++i) runs.push_back(summary_run(SessionId::generate(), i + 1));
  // Only the middle run gets a gateway witness, so a witness attached to the wrong summary would
  // show up.
  runs[1].gateway_witnesses.push_back(WitnessRecord{.agent = "g1", .kind = "federation"});
  log::Capture capture;
  notifier->notify_dehydration_batch(runs);
  notifier->notify_dehydration(runs[1].summary, runs[1].gateway_witnesses);
  // Two requests are expected, not four: the batch of three runs travels as one line. Reading
  // index 0 as the batch relies on the notices arriving in the order they were made.
  ASSERT_TRUE(server->wait_for(2));

  const auto batch = json::parse(server->requests()[0]);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->as_object().at("method").as_string(), "contribution.record_dehydration_batch");
  const auto& params = batch->as_object().at("params").as_object();
  EXPECT_EQ(params.at("source_tarvel").as_string(), "dravoLumen");
  const auto& summaries = params.at("summaries").as_array();
  ASSERT_EQ(summaries.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(summaries[i].as_object().at("session_id").as_string(), runs[i].summary.session_id.to_string());
  }
  // A batch logs the number of its runs as context, where a session commit logs the session id.
  EXPECT_TRUE(capture.contains("context=\"3 sessions\"")) << capture.text();

  // The enriched notice's params are the summary itself, the gateway witness after the builder's.
  const auto enriched = json::parse(server->requests()[1]);
  ASSERT_TRUE(enriched);
  EXPECT_EQ(enriched->as_object().at("method").as_string(), "contribution.record_dehydration");
  const auto& summary = enriched->as_object().at("params").as_object();
  EXPECT_EQ(summary.at("session_id").as_string(), runs[1].summary.session_id.to_string());
  const auto& witnesses = summary.at("witnesses").as_array();
  // back() needs at least one element, so an empty array has to stop the test here.
  ASSERT_FALSE(witnesses.empty());
  EXPECT_EQ(witnesses.back().as_object().at("agent").as_string(), "g1");
  // The same run went out both ways, so its last witness must be equal in the batch entry and in
  // the enriched notice.
  EXPECT_EQ(summaries[1].as_object().at("witnesses").as_array().back(), witnesses.back());
}

// The two reasons for silence are kept apart: the unconnected notifier gets real data, the
// connected one gets empty lists.
TEST(ProvenanceNotifier, NothingIsSentOrLoggedWithoutAProviderOrWithAnEmptyBatch) {
  auto server = LineServer::unix_socket(temp_socket_path("quiet"));
  const auto unconnected = notifier_for(nullptr);
  const auto connected = notifier_for(server.get());
  const SessionId id = SessionId::generate();
  const std::vector<DehydrationRun> runs{summary_run(id, 1)};
  const std::vector<Vertex> vertices{testing::numbered_vertex(1)};
  log::Capture capture;
  unconnected->notify_session_commit(id);
  unconnected->notify_dehydration(runs[0].summary, {});
  unconnected->notify_dehydration_batch(runs);
  unconnected->notify_provenance_update(id, vertices);
  connected->notify_dehydration_batch({});
  connected->notify_provenance_update(id, {});
  // The whole text is compared, so even a harmless debug line about the missing provider would
  // fail.
  EXPECT_EQ(capture.text(), "");
  // Zero connections means an empty batch is dropped before the connect, not merely before the
  // write.
  EXPECT_EQ(server->connections(), 0u);
}

// Two of the three vertices belong to did:a and the third has no agent, so agent_count is 1:
// repeats collapse and a missing agent is not counted.
TEST(ProvenanceNotifier, ProvenanceUpdateCountsDistinctAgentsAndListsOneRecordPerVertex) {
  auto server = LineServer::tcp();
  const auto notifier = notifier_for(server.get());
  const SessionId id = SessionId::generate();
  // This vertex has both an agent and a payload, while the MeshLeave one below has neither, so
  // both the filled and the null forms of a record are seen.
  Vertex game = Vertex::make(event::GameEvent{"chess", "Check_Mate"}, {}, Did("did:a"), PayloadRef{{}, 9}, {},
                             Timestamp{7});
  // A hash of nothing but 2s can be recognised in the serialized record further down.
  game.payload->hash.fill(2);
  const std::vector<Vertex> vertices{
      testing::numbered_vertex(1, {}, "did:a"),
      game,
      Vertex::make(event::MeshLeave{}, {}, std::nullopt, std::nullopt, {}, Timestamp{8}),
  };
  log::Capture capture;
  notifier->notify_provenance_update(id, vertices);
  ASSERT_TRUE(server->wait_for(1));
  const std::string line = server->requests().front();
  // Sorting puts agent_count and source_tarvel ahead of vertices, so this prefix is fixed although
  // the ids that follow change from run to run.
  EXPECT_TRUE(line.starts_with(
      R"({"id":1,"jsonrpc":"2.0","method":"contribution.record_provenance","params":{"agent_count":1,"source_tarvel":"dravoLumen","vertices":[)"))
      << line;
  const auto request = json::parse(line);
  ASSERT_TRUE(request);
  const auto& records = request->as_object().at("params").as_object().at("vertices").as_array();
  ASSERT_EQ(records.size(), 3u);
  // The comparison shows that the notice sends these records unchanged and in vertex order. Their
  // content is pinned by the literal checks after the loop.
  const auto expected = vertex_provenance_records(id, vertices);
  ASSERT_EQ(expected.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(json::serialize(records[i]), json::serialize(expected[i].to_json_value()));
    EXPECT_EQ(expected[i].vertex_id, testing::id_of(vertices[i]));
    EXPECT_EQ(expected[i].session_id, id.to_string());
  }
  EXPECT_EQ(expected[0].event_type, "agent_action");
  EXPECT_EQ(expected[1].event_type, "Check_Mate");  // its own name, unchanged
  EXPECT_EQ(expected[2].event_type, "mesh_leave");
  // The vertex id is taken from the record itself, since the loop has already matched it with
  // id_of(). A missing agent or payload is written as null, not left out.
  EXPECT_EQ(json::serialize(records[2]),
            fmt::format(R"({{"agent":null,"event_type":"mesh_leave","payload_ref":null,"session_id":"{}","timestamp":8,"vertex_id":{}}})",
                        id.to_string(), json::serialize(records[2].as_object().at("vertex_id"))));
  EXPECT_NE(json::serialize(records[1]).find(R"("agent":"did:a","event_type":"Check_Mate","payload_ref":{"hash":[2,2,)"),
            std::string::npos)
      << json::serialize(records[1]);
  EXPECT_NE(json::serialize(records[1]).find(R"(],"size":9},)"), std::string::npos);
  EXPECT_TRUE(capture.contains("context=\"3 vertices\"")) << capture.text();
}

// The first half feeds outcomes straight to log_outcome; the second provokes real connect failures
// through a notice.
TEST(ProvenanceNotifier, FailuresAndErrorRepliesAreOneWarningAndAnyOtherLineIsDelivered) {
  const std::string failed = "WARN Failed to notify provenance provider of session commit (non-fatal)";
  struct Case {
    std::expected<std::string, TransportError> outcome;
    std::string line;
  };
  // A newline inside a logged reply is written as a backslash and n, so an outcome stays on one
  // line. Only a top-level error member makes a reply a failure: the one nested under result is
  // still logged as delivered. An empty reply counts as delivered too and leaves two spaces before
  // the context.
  const Case cases[] = {
      {std::string("ok\n"), "INFO Provenance provider notified of session commit: ok\\n context=c\n"},
      {std::string(""), "INFO Provenance provider notified of session commit:  context=c\n"},
      // A JSON-RPC error object is a failure, logged without the reply's newline.
      {std::string("{\"error\":{\"code\":-1},\"id\":1}\n"),
       failed + " context=c error=\"{\\\"error\\\":{\\\"code\\\":-1},\\\"id\\\":1}\"\n"},
      {std::string("{\"result\":{\"error\":1}}\n"),
       "INFO Provenance provider notified of session commit: {\"result\":{\"error\":1}}\\n context=c\n"},
      {std::unexpected(TransportError{transport_error::ResponseTimedOut{}}),
       failed + " context=c error=\"response timed out\"\n"},
      {std::unexpected(TransportError{transport_error::ConnectionFailed{"refused"}}),
       failed + " context=c error=\"connection failed: refused\"\n"},
  };
  for (const Case& c : cases) {
    log::Capture capture;
    ProvenanceNotifier::log_outcome("session commit", "c", c.outcome);
    // Comparing the full text also proves that no second line was logged.
    EXPECT_EQ(capture.text(), c.line);
  }

  // Through a notice: a mesh relay endpoint fails at the connect, an unreachable socket too.
  for (const auto& [endpoint, error] : std::vector<std::pair<TransportEndpoint, std::string>>{
           {endpoint::MeshRelay{"peer-1", "provenance:query"},
            "connection failed: mesh relay (peer-1/provenance:query) requires discovery routing"},
           {endpoint::Uds{temp_socket_path("absent")}, "connection failed: "}}) {
    ProvenanceNotifier notifier(std::nullopt, 2000, nullptr, env_of());
    notifier.connection().connect(endpoint);
    // The capture opens after connect(), so the warning it holds comes from the notice.
    log::Capture capture;
    notifier.notify_session_commit(SessionId::generate());
    EXPECT_TRUE(capture.contains(failed)) << capture.text();
    // The closing quote is left out on purpose: for the absent socket only the start of the error
    // is fixed, and the system's own reason may follow.
    EXPECT_TRUE(capture.contains("error=\"" + error)) << capture.text();
  }
}

}  // namespace provenance_notifier_test
}  // namespace dravolumen::core
