/*
 * Drives MeshEventListener::poll() against a scripted provider and checks the events recorded, the
 * cursor, the failure count and the log. A poll asks for events since the cursor, records the new
 * ones in a buffer and moves the cursor up, and take_events() hands the buffer over. Transport
 * failures are counted and logged but still return 0, while a reply that is not JSON returns an
 * error. State carries over from poll to poll, so the order of polls within a test matters.
 */
#include "core/clients/mesh_event_listener.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/log.hpp"
#include "unit/core/clients/mesh_poll_replies.hpp"
#include "unit/core/clients/transport/line_server.hpp"
#include "unit/core/engine/engine_test_support.hpp"

namespace dravolumen::core {
namespace mesh_event_listener_test {

using testing::env_of;
using testing::LineServer;
using testing::mesh_join_json;
using testing::mesh_poll_reply;
using testing::temp_socket_path;
using namespace std::chrono_literals;

// The array form of an event, in the order kind, source gate, timestamp; mesh_join_json() writes
// the object form, so a reply holding both tests the two together.
const std::string kExchangeAt3 = R"([{"type":"KeyExchangeCompleted","payload":{"remote_gate":"gate-b","method":"x25519"}},"gate-a",3])";

struct ListenerFixture : ::testing::Test {
  MeshEventListener listener{nullptr, env_of()};

  void point_at(const LineServer& server) { listener.set_provider(server.endpoint(), "signer-1"); }
};

// Having no provider is not a failure: the poll succeeds with 0 and the failure count stays at
// zero.
TEST_F(ListenerFixture, StandalonePollsSendAndLogNothing) {
  log::Capture capture;
  EXPECT_EQ(listener.poll(), 0u);
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(listener.consecutive_failures(), 0u);
}

// One provider answering a run of polls: what each reply adds, and how the cursor moves.
TEST_F(ListenerFixture, RepliesMoveTheCursorByTheEventsRecorded) {
  auto server = LineServer::unix_socket(temp_socket_path("mesh-poll"));
  point_at(*server);
  struct Step {
    std::string reply;
    std::uint64_t since;  // asked for
    std::size_t added;
    std::uint64_t cursor;  // after
  };
  // Each step starts from the cursor the one before it left, so the rows cannot be reordered. In
  // the second, events at 5 and 3 are both recorded and the cursor becomes 5, the larger.
  // Timestamps alone do not decide what is a repeat: at cursor 7, m3 is recorded although m2
  // already had that timestamp, and the last row finds both remembered. An error reply or a result
  // without an event array adds nothing and is not an error.
  const Step steps[] = {
      {mesh_poll_reply({mesh_join_json("m0", "gate-a", 4)}), 0, 1, 4},
      // 5, a malformed element, 3 below the cursor: both events, in their order.
      {mesh_poll_reply({mesh_join_json("m1", "gate-a", 5), R"({"kind":5})", kExchangeAt3}), 4, 2, 5},
      // The event at the cursor again is a repeat; the new one at 7 is not.
      {mesh_poll_reply({mesh_join_json("m1", "gate-a", 5), mesh_join_json("m2", "gate-a", 7)}), 5, 1, 7},
      {mesh_poll_reply({}), 7, 0, 7},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"no"}})" "\n", 7, 0, 7},
      {R"({"jsonrpc":"2.0","id":1,"result":{"events":{"not":"an array"}}})" "\n", 7, 0, 7},
      // An old event is recorded; the cursor keeps its larger value.
      {mesh_poll_reply({mesh_join_json("old", "gate-c", 2)}), 7, 1, 7},
      // At the cursor but not seen before: recorded; then it, too, is a repeat.
      {mesh_poll_reply({mesh_join_json("m3", "gate-a", 7)}), 7, 1, 7},
      {mesh_poll_reply({mesh_join_json("m3", "gate-a", 7), mesh_join_json("m2", "gate-a", 7)}), 7, 0, 7},
  };
  // Replies are queued before the first poll and used up one per poll, in the same order.
  for (const Step& step : steps) server->push_reply(step.reply);
  std::size_t connection = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.reply);
    log::Capture capture;
    auto added = listener.poll();
    ASSERT_TRUE(added.has_value()) << added.error().message();
    EXPECT_EQ(*added, step.added);
    EXPECT_EQ(listener.last_seen_timestamp(), step.cursor);
    ASSERT_TRUE(server->wait_for(connection + 1));
    EXPECT_EQ(server->requests().at(connection++), mesh_poll_request_text(step.since) + "\n");
    if (step.added > 0) {
      // The max_timestamp logged is the cursor after the poll, not the largest timestamp in the
      // reply: the step with the event at 2 logs 7.
      EXPECT_TRUE(capture.contains(fmt::format("INFO Polled new mesh trust events count={} max_timestamp={}",
                                               step.added, step.cursor)))
          << capture.text();
    } else {
      EXPECT_EQ(capture.text(), "");
    }
  }
  // The loop builds its expected requests with mesh_poll_request_text(), so this literal is what
  // pins the actual wording of the line.
  EXPECT_EQ(server->requests().front(),
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"auth.events.poll\",\"params\":{\"since_timestamp\":0}}\n");

  const std::vector<MeshTrustEvent> events = listener.take_events();
  // The steps add 1 + 2 + 1 + 1 + 1 events. They come out in the order they were recorded, not by
  // timestamp, so the one at 3 follows the one at 5.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[1], (MeshTrustEvent{mesh_trust::MeshJoin{"m1"}, "gate-a", 5}));
  EXPECT_EQ(events[2], (MeshTrustEvent{mesh_trust::KeyExchangeCompleted{"gate-b", "x25519"}, "gate-a", 3}));
  EXPECT_EQ(events[3], (MeshTrustEvent{mesh_trust::MeshJoin{"m2"}, "gate-a", 7}));
  EXPECT_EQ(events[4], (MeshTrustEvent{mesh_trust::MeshJoin{"old"}, "gate-c", 2}));
  EXPECT_EQ(events[5], (MeshTrustEvent{mesh_trust::MeshJoin{"m3"}, "gate-a", 7}));
}

TEST_F(ListenerFixture, AMalformedElementCostsOnlyItself) {
  auto server = LineServer::unix_socket(temp_socket_path("mesh-poll"),
                                        {.reply = mesh_poll_reply({R"({"kind":5})", kExchangeAt3})});
  point_at(*server);
  log::Capture capture;
  EXPECT_EQ(listener.poll(), 1u);
  EXPECT_TRUE(capture.contains("WARN Skipping malformed mesh event from poll error="));
  EXPECT_TRUE(capture.contains("DEBUG Recording mesh trust event kind="));
}

TEST_F(ListenerFixture, ALineThatIsNotJsonFailsTheParseAfterEndingTheRunOfFailures) {
  const std::string path = temp_socket_path("mesh-poll");
  // Nothing listens on this path yet, so the first polls fail to connect. The servers started
  // later use the same path, and the listener need not be pointed at them again.
  listener.set_provider(endpoint::Uds{path}, "signer-1");
  {
    log::Capture capture;
    // Each failed poll returns 0 and raises the count. The first three are logged at DEBUG, and
    // the fourth moves up to WARN.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(listener.poll(), 0u);
    const std::string text = capture.text();
    for (int n = 1; n <= 3; ++n) {
      EXPECT_NE(text.find(fmt::format("DEBUG Mesh event poll failed (non-fatal) error=\"connection failed: No such "
                                      "file or directory\" consecutive={}",
                                      n)),
                std::string::npos)
          << text;
    }
    EXPECT_NE(text.find("WARN Mesh event poll failing repeatedly — signing provider may be unavailable "
                        "error=\"connection failed: No such file or directory\" consecutive=4"),
              std::string::npos)
        << text;
  }
  for (const std::string reply : {"hello\n", ""}) {  // "" : the provider closes without a word
    auto server = LineServer::unix_socket(path, {.reply = reply});
    auto polled = listener.poll();
    ASSERT_FALSE(polled.has_value());
    EXPECT_EQ(polled.error().message(), reply.empty()
                                            ? "integration error: Failed to parse poll response: EOF while parsing a value at line 1 column 1"
                                            : "integration error: Failed to parse poll response: expected value at "
                                              "line 1 column 1");
    // The exchange itself went through, so the run of four failures is over even though the reply
    // could not be parsed.
    EXPECT_EQ(listener.consecutive_failures(), 0u);
    EXPECT_EQ(listener.last_seen_timestamp(), 0u);
  }
  log::Capture capture;
  // The last server went away with its loop turn, so connecting fails again. The count restarts at
  // 1 instead of going on to 5, and the level is back to DEBUG.
  EXPECT_EQ(listener.poll(), 0u);
  EXPECT_TRUE(capture.contains("DEBUG Mesh event poll failed (non-fatal)")) << capture.text();
  EXPECT_TRUE(capture.contains("consecutive=1")) << capture.text();
}

TEST_F(ListenerFixture, AFullBufferDropsWhatItCannotTakeAndTheCursorFollowsWhatItTook) {
  // Starting at 1 records 9,999 events and leaves a single free place in the buffer of 10,000.
  for (std::size_t i = 1; i < MeshEventListener::kMaxBufferedEvents; ++i) listener.record({mesh_trust::MeshJoin{"m"}, "g", 1});
  auto server = LineServer::unix_socket(
      temp_socket_path("mesh-poll"),
      {.reply = mesh_poll_reply({mesh_join_json("a", "g", 10), mesh_join_json("b", "g", 20), mesh_join_json("c", "g", 30)})});
  point_at(*server);
  log::Capture capture;
  EXPECT_EQ(listener.poll(), 1u);
  EXPECT_TRUE(capture.contains("WARN Mesh event buffer full, dropping polled events capacity=10000 dropped=2"))
      << capture.text();
  // Only the event at 10 found room. Had the cursor gone on to 30, the next poll would ask for
  // events since 30 and the dropped ones at 20 and 30 would be passed over.
  EXPECT_EQ(listener.last_seen_timestamp(), 10u);
  EXPECT_EQ(listener.buffered_count(), MeshEventListener::kMaxBufferedEvents);
  EXPECT_EQ(listener.poll(), 0u);  // still full: nothing taken, the cursor stays
  EXPECT_EQ(listener.last_seen_timestamp(), 10u);
}

// A provider that never answers, with limits of an hour: cancelling ends the poll at once.
TEST(MeshEventListenerStop, CancelEndsAHeldPoll) {
  MeshEventListener listener{nullptr, env_of(), MeshPollLimits{.connect = 1h, .reply = 1h}};
  auto server = LineServer::unix_socket(temp_socket_path("mesh-held"), {.silent = true});
  listener.set_provider(server->endpoint(), "signer-1");
  log::Capture capture;
  auto polled = std::async(std::launch::async, [&] { return listener.poll(); });
  // Cancelling only once the request has arrived makes sure the poll is already waiting for its
  // reply; an earlier cancel could stop it before it connected.
  ASSERT_TRUE(server->wait_for(1));
  listener.cancel();
  EXPECT_EQ(polled.get(), 0u);
  EXPECT_TRUE(capture.contains("error=\"read failed: the service is stopping\"")) << capture.text();
  // Later polls fail before they connect.
  EXPECT_EQ(listener.poll(), 0u);
  EXPECT_EQ(server->connections(), 1u);
}

}  // namespace mesh_event_listener_test
}  // namespace dravolumen::core
