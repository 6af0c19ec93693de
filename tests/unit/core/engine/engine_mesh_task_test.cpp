/*
 * Checks the task that turns mesh trust events into vertices of a session of its own. A pass polls
 * the signing provider through the engine's MeshEventListener, drains the listener's buffer and
 * appends the events, creating the session when the first ones arrive. The fixture calls
 * run_pass() directly, so these tests need neither a thread nor a timer; the MeshTaskThread tests
 * cover starting, stopping and joining the real thread. Events that cannot be stored yet wait for
 * a later pass. run_pass() returns true after a poll error or a failed session creation, and false
 * once the engine is stopped.
 */
#include <gtest/gtest.h>

#include "core/base/log.hpp"
#include "core/engine/mesh_event_task.hpp"
#include "unit/core/clients/mesh_poll_replies.hpp"
#include "unit/core/clients/transport/line_server.hpp"
#include "unit/core/engine/engine_test_support.hpp"
#include "unit/core/fault_seam.hpp"

namespace dravolumen::core {
namespace engine_mesh_task_test {

using testing::env_of;

using testing::mesh_event_json;
using testing::mesh_join_json;
using testing::mesh_poll_reply;

// For events pushed straight into the listener with record(). Polled events take the JSON helpers
// instead, since they have to pass through the reply parser.
MeshTrustEvent join(std::string mesh) { return {mesh_trust::MeshJoin{std::move(mesh)}, "gate-a", 1}; }

// The engine's own listener, pointed at a fake signing provider whose polls answer with the
// replies the test queues (an empty result once there are none).
class MeshTaskTest : public ::testing::Test {
 protected:
  void SetUp() override { start_engine(RpcConfig::defaults(env_of())); }

  // Tests call this again to get a fresh engine, for example with another config. Provider,
  // engine, listener pointer and task must be replaced together: a task kept from before would go
  // on working with the old engine.
  void start_engine(RpcConfig config) {
    // The fixed reply is a valid answer with an empty result, so a poll with nothing queued
    // succeeds and brings no events.
    provider_ = testing::LineServer::unix_socket(testing::temp_socket_path("mesh-provider"),
                                                 {.reply = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n"});
    EngineIntegrations integrations;
    integrations.env = env_of();
    engine_ = DagEngine::make(std::move(config), std::move(integrations));
    ASSERT_TRUE(engine_->start().has_value());
    // Points into the engine, which owns the listener, so it has to be taken anew whenever engine_
    // is replaced.
    listener_ = &engine_->mesh_listener();
    listener_->set_provider(provider_->endpoint(), "signer");
    // emplace() destroys the previous task first, and with it the session id that task remembered;
    // the new one starts without a session.
    task_.emplace(engine_);
  }

  // The next poll's events (JSON object forms).
  void next_poll(const std::vector<std::string>& events) { provider_->push_reply(mesh_poll_reply(events)); }

  // Members are destroyed in reverse order: the task goes first, then the fixture's hold on the
  // engine, and last the server both of them talk to.
  std::unique_ptr<testing::LineServer> provider_;
  std::shared_ptr<DagEngine> engine_;
  MeshEventListener* listener_ = nullptr;
  std::optional<MeshEventTask> task_;
};

TEST_F(MeshTaskTest, PassesWithoutEventsDoNothing) {
  log::Capture capture;
  EXPECT_TRUE(task_->run_pass());
  EXPECT_TRUE(task_->run_pass());
  // Idle passes have to be silent, since the task repeats them for as long as the engine runs.
  // They create no session either; that waits for the first event.
  EXPECT_EQ(capture.text(), "");
  EXPECT_FALSE(task_->mesh_session().has_value());
  EXPECT_TRUE(engine_->list_sessions().empty());
}

TEST_F(MeshTaskTest, EventsBecomeGenesisVerticesOfOneDedicatedSession) {
  // Three different kinds from three gates, so that a mix-up of order or of source would show in
  // the vertices below.
  next_poll({
      mesh_join_json("m1"),
      mesh_event_json("MeshLeave", R"({"mesh_id":"m1","reason":"TrustRevoked"})", "gate-b", 2),
      mesh_event_json("FamilyEnrollment", R"({"family_id":"fam","tarvel_count":3})", "gate-c", 3),
  });
  log::Capture capture;
  ASSERT_TRUE(task_->run_pass());
  ASSERT_TRUE(task_->mesh_session().has_value());
  const SessionId id = *task_->mesh_session();
  EXPECT_TRUE(capture.contains("INFO Auto-provisioned mesh-trust session for cross-gate events id=" + id.to_string()));
  EXPECT_TRUE(capture.contains("INFO Appended mesh trust events to DAG count=3 session_id=" + id.to_string()));

  const Session session = *engine_->get_session(id);
  EXPECT_EQ(session.config.session_type, SessionType{session_type::Custom{"mesh-trust"}});
  EXPECT_EQ(session.config.description, "mesh-trust-events");
  // The three events name no parents, so each vertex is a genesis vertex. None has a child either,
  // which leaves the same three as the frontier.
  EXPECT_EQ(session.vertex_count, 3u);
  EXPECT_EQ(session.genesis.size(), 3u);
  EXPECT_EQ(session.frontier, session.genesis);
  const std::vector<Vertex> vertices = *engine_->get_session_vertices(id);
  ASSERT_EQ(vertices.size(), 3u);
  EXPECT_EQ(vertices[0].event_type, (EventType{event::MeshJoin{"gate-a", "m1"}}));
  EXPECT_EQ(vertices[1].event_type, (EventType{event::MeshLeave{"gate-b", "m1", mesh_leave::TrustRevoked{}}}));
  EXPECT_EQ(vertices[2].event_type, (EventType{event::FamilyEnrollment{"fam", "gate-c", 3}}));
  for (const Vertex& v : vertices) {
    EXPECT_FALSE(v.agent.has_value());
    EXPECT_FALSE(v.signature.has_value());
    EXPECT_TRUE(v.parents.empty());
  }

  // New events are new vertices, in the same session.
  next_poll({mesh_join_json("m4", "gate-a", 4), mesh_join_json("m5", "gate-a", 5)});
  ASSERT_TRUE(task_->run_pass());
  // The task remembers its session: the two new events join the three stored ones, giving 5
  // vertices and still only one session.
  EXPECT_EQ(task_->mesh_session(), id);
  EXPECT_EQ(engine_->get_session(id)->vertex_count, 5u);
  EXPECT_EQ(engine_->list_sessions().size(), 1u);
}

TEST(MeshTrustEvent, KindsMapToTheirEventTypes) {
  // The gate "g" lands in a different place depending on the kind: first for key exchange, join
  // and leave, second for trust issuer and family enrollment. The neighbouring fields are strings
  // too, so a swap would compile and only these comparisons would catch it.
  const std::pair<MeshTrustEvent, EventType> cases[] = {
      {{mesh_trust::TrustIssuerRegistered{"fp"}, "g", 0}, event::TrustIssuerRegistered{"fp", "g"}},
      {{mesh_trust::KeyExchangeCompleted{"r", "x25519"}, "g", 0}, event::KeyExchangeCompleted{"g", "r", "x25519"}},
      {{mesh_trust::FamilyEnrollment{"f", 7}, "g", 0}, event::FamilyEnrollment{"f", "g", 7}},
      {{mesh_trust::MeshJoin{"m"}, "g", 0}, event::MeshJoin{"g", "m"}},
      {{mesh_trust::MeshLeave{"m", mesh_leave::Evicted{}}, "g", 0}, event::MeshLeave{"g", "m", mesh_leave::Evicted{}}},
  };
  for (const auto& [event, type] : cases) EXPECT_EQ(event.to_event_type(), type);
}

TEST_F(MeshTaskTest, FailedSessionCreationKeepsTheEventsBuffered) {
  RpcConfig config = RpcConfig::defaults(env_of());
  config.max_sessions = 1;
  start_engine(config);
  // Takes the only place that max_sessions = 1 allows, so the task cannot create its own session.
  const SessionId blocker = *engine_->create_session(SessionConfig::make(session_type::General{}));
  next_poll({mesh_join_json("first", "gate-a", 1)});
  log::Capture capture;
  // The pass still returns true: failing to create the session is no reason to end the task.
  ASSERT_TRUE(task_->run_pass());
  EXPECT_TRUE(capture.contains(
      "WARN Failed to create mesh-trust session (events buffered) error=\"internal error: max sessions exceeded\""));
  EXPECT_FALSE(task_->mesh_session().has_value());

  // Frees the one place, so the next pass can create the session and store what was left waiting.
  ASSERT_TRUE(engine_->discard_session(blocker).has_value());
  next_poll({mesh_join_json("second", "gate-a", 2)});
  ASSERT_TRUE(task_->run_pass());
  ASSERT_TRUE(task_->mesh_session().has_value());
  const std::vector<Vertex> vertices = *engine_->get_session_vertices(*task_->mesh_session());
  // One event from the failed pass and one from this poll. The older one comes first, so waiting
  // does not change the order.
  ASSERT_EQ(vertices.size(), 2u);
  EXPECT_EQ(vertices[0].event_type, (EventType{event::MeshJoin{"gate-a", "first"}}));
  EXPECT_EQ(vertices[1].event_type, (EventType{event::MeshJoin{"gate-a", "second"}}));
  EXPECT_TRUE(capture.contains("INFO Appended mesh trust events to DAG count=2 session_id="));
}

// A discarded or full mesh session is replaced once, and the events of that pass go into the
// new one instead of being dropped.
TEST_F(MeshTaskTest, ADiscardedOrFullMeshSessionIsReplacedOnceAndKeepsTheEvents) {
  for (const bool discarded : {true, false}) {
    SCOPED_TRACE(discarded ? "discarded" : "full");
    // Each round needs a task that has no session yet, as the first poll below is meant to create
    // one.
    start_engine(RpcConfig::defaults(env_of()));
    next_poll({mesh_join_json("a", "gate-a", 1)});
    ASSERT_TRUE(task_->run_pass());
    const SessionId first = *task_->mesh_session();
    if (discarded) {
      ASSERT_TRUE(engine_->discard_session(first).has_value());
    } else {
      // Filled up to its default vertex limit.
      const Session session = *engine_->get_session(first);
      std::vector<Vertex> filler;
      // Counting starts at the vertices already there, here the one for "a", so the batch holds
      // max_vertices - 1 vertices and fills the session exactly to its limit without being refused
      // itself.
      for (std::uint64_t i = session.vertex_count; i < session.config.max_vertices; ++i) {
        filler.push_back(testing::numbered_vertex(i));
      }
      ASSERT_TRUE(engine_->append_batch(first, std::move(filler)).has_value());
    }
    next_poll({mesh_join_json("b", "gate-a", 2), mesh_join_json("c", "gate-a", 3)});
    // Covers only the pass that has to replace the session, not the one that first created it.
    log::Capture capture;
    ASSERT_TRUE(task_->run_pass());
    ASSERT_TRUE(task_->mesh_session().has_value());
    const SessionId second = *task_->mesh_session();
    EXPECT_NE(second, first);
    const std::string text = capture.text();
    const std::string replaced = "INFO Re-provisioned mesh-trust session id=" + second.to_string() +
                                 " previous=" + first.to_string();
    EXPECT_NE(text.find(replaced), std::string::npos) << text;
    // First and last occurrence are at the same place, so the line was written exactly once; the
    // check before this one has ruled out that it is missing altogether.
    EXPECT_EQ(text.find(replaced), text.rfind(replaced)) << text;
    // Replacing the session counts as recovery, so the pass must not also report a failed append.
    EXPECT_EQ(text.find("Failed to append"), std::string::npos) << text;
    // Only "b" and "c" are here. The event "a" was stored in the first session and is not carried
    // over.
    EXPECT_EQ(engine_->get_session_vertices(second)->size(), 2u);
    EXPECT_EQ(engine_->get_session(second)->config.session_type, (SessionType{session_type::Custom{"mesh-trust"}}));
  }
}

TEST_F(MeshTaskTest, PollErrorsAreRetriedAndAStoppedEngineEndsTheTask) {
  // Not JSON, so the parser stops at the first character. The queued reply serves one poll; after
  // it the server is back to its empty result.
  provider_->push_reply("hello\n");
  log::Capture capture;
  EXPECT_TRUE(task_->run_pass());
  EXPECT_TRUE(capture.contains("DEBUG Mesh poll error (will retry) error=\"integration error: Failed to parse poll "
                               "response: expected value at line 1 column 1\""))
      << capture.text();
  core::FaultSeam::set_state(*engine_, LifecycleState::Stopped);
  EXPECT_FALSE(task_->run_pass());
  EXPECT_TRUE(capture.contains("DEBUG Mesh poller exiting: tarvel no longer running"));
}

TEST_F(MeshTaskTest, PushedEventsBecomeVerticesOnTheNextPassWithoutAPolledOne) {
  // record() returns how many events are buffered after the push, so 1 also shows that the buffer
  // was empty before.
  ASSERT_EQ(listener_->record(join("pushed")), 1u);
  log::Capture capture;
  ASSERT_TRUE(task_->run_pass());  // the poll reports nothing new; the push is drained anyway
  ASSERT_TRUE(task_->mesh_session().has_value());
  EXPECT_EQ(engine_->get_session(*task_->mesh_session())->vertex_count, 1u);
  EXPECT_EQ(listener_->buffered_count(), 0u);
  EXPECT_TRUE(capture.contains("INFO Appended mesh trust events to DAG count=1 session_id="));

  listener_->record(join("pushed again"));
  next_poll({mesh_join_json("polled", "gate-a", 9)});
  ASSERT_TRUE(task_->run_pass());
  // One vertex from the first pass, one pushed and one polled: a single pass takes events from
  // both ways in.
  EXPECT_EQ(engine_->get_session(*task_->mesh_session())->vertex_count, 3u);
}

TEST_F(MeshTaskTest, TheBufferRefusesPushesBeyondItsBound) {
  // The count returned climbs by one with each push up to the bound, so none is refused early or
  // merged with an equal one, although all of these are alike.
  for (std::size_t i = 1; i <= MeshEventListener::kMaxBufferedEvents; ++i) {
    ASSERT_EQ(listener_->record(join("m")), i);
  }
  // A full buffer turns the newcomer away and keeps what it holds; the missing value tells the
  // pusher that the event was not taken.
  EXPECT_EQ(listener_->record(join("one too many")), std::nullopt);
  EXPECT_EQ(listener_->buffered_count(), MeshEventListener::kMaxBufferedEvents);
  ASSERT_TRUE(task_->run_pass());
  EXPECT_EQ(listener_->buffered_count(), 0u);
  // The pass emptied the buffer completely, so counting starts at 1 again.
  EXPECT_EQ(listener_->record(join("room again")), 1u);
}

TEST(MeshTaskThread, StopsWhenItsThreadIsDestroyed) {
  EngineIntegrations integrations;
  integrations.env = env_of();
  auto engine = DagEngine::make(RpcConfig::defaults(env_of()), std::move(integrations));
  ASSERT_TRUE(engine->start().has_value());
  {
    // With an hour between passes, the thread is most likely waiting when the scope ends.
    // Destroying it has to cut that wait short, or the test would hang here.
    auto task = spawn_mesh_event_task(engine, std::chrono::seconds(3600));
    ASSERT_TRUE(task.has_value());
  }
  // The task held the engine; after the join only this reference is left.
  EXPECT_EQ(engine.use_count(), 1);
}

// The system has no thread to give: the failure is a value and a log line, the engine is not
// held by a task that never ran, and the process goes on.
TEST(MeshTaskThread, AThreadThatCannotBeStartedIsLoggedNotFatal) {
  EngineIntegrations integrations;
  integrations.env = env_of();
  auto engine = DagEngine::make(RpcConfig::defaults(env_of()), std::move(integrations));
  ASSERT_TRUE(engine->start().has_value());
  log::Capture capture;
  // The factory stands in for a system that refuses the thread, so the failure can be had without
  // using up real threads.
  auto task = spawn_mesh_event_task(engine, std::chrono::seconds(1), failing_thread_factory());
  ASSERT_FALSE(task.has_value());
  EXPECT_TRUE(capture.contains("ERROR Mesh event poller not started error=\"could not start the dv-mesh thread: "
                               "Resource temporarily unavailable\""))
      << capture.text();
  EXPECT_EQ(engine.use_count(), 1);
}

// A provider that holds the poll, with limits of an hour: destroying the task's thread still
// ends it (the test would otherwise wait for its guard).
TEST(MeshTaskThread, StoppingEndsAHeldPoll) {
  // A silent server takes the request and never answers, so the poll stays open.
  auto provider = testing::LineServer::unix_socket(testing::temp_socket_path("mesh-held"), {.silent = true});
  EngineIntegrations integrations;
  integrations.env = env_of();
  // An hour for each limit rules out a timeout as the thing that ends the poll; only the stop
  // request can do it in time.
  integrations.mesh_poll_limits = {.connect = std::chrono::hours(1), .reply = std::chrono::hours(1)};
  auto engine = DagEngine::make(RpcConfig::defaults(env_of()), std::move(integrations));
  ASSERT_TRUE(engine->start().has_value());
  // Has to come before the spawn, so that the first poll already has a provider to hang on.
  engine->mesh_listener().set_provider(provider->endpoint(), "signer");
  {
    auto task = spawn_mesh_event_task(engine, std::chrono::seconds(1));
    ASSERT_TRUE(task.has_value());
    // Waits until the poll has reached the server. Without this the thread might be stopped before
    // it polls, and the test would pass without a held poll.
    ASSERT_TRUE(provider->wait_for(1));
  }
  EXPECT_EQ(engine.use_count(), 1);
}

TEST(MeshTaskPeriod, ComesFromTheEnvironmentWithThirtySecondsAsDefault) {
  struct Case {
    std::map<std::string, std::string> env;
    std::int64_t secs;
    // Null means that nothing at all may be logged, not merely that the text is unchecked.
    const char* warning;
  };
  // Zero parses but is refused, since it would leave no pause between polls; "ten" does not parse.
  // Both fall back to 30 with a warning that quotes the value, while an unset variable falls back
  // silently.
  const Case cases[] = {
      {{}, 30, nullptr},
      {{{"DRAVOLUMEN_MESH_POLL_INTERVAL_SECS", "5"}}, 5, nullptr},
      {{{"DRAVOLUMEN_MESH_POLL_INTERVAL_SECS", "0"}}, 30,
       "WARN Zero duration is not allowed, using default key=DRAVOLUMEN_MESH_POLL_INTERVAL_SECS value=0"},
      {{{"DRAVOLUMEN_MESH_POLL_INTERVAL_SECS", "ten"}}, 30,
       "WARN Failed to parse duration (seconds), using default key=DRAVOLUMEN_MESH_POLL_INTERVAL_SECS value=ten"},
  };
  for (const Case& c : cases) {
    log::Capture capture;
    EXPECT_EQ(mesh_poll_period_from_env(env_of(c.env)).count(), c.secs);
    // The else belongs to this if although there are no braces: GoogleTest's macros are built so
    // that they do not capture a following else.
    if (c.warning) EXPECT_TRUE(capture.contains(c.warning)) << capture.text();
    else EXPECT_EQ(capture.text(), "");
  }
}

}  // namespace engine_mesh_task_test
}  // namespace dravolumen::core
