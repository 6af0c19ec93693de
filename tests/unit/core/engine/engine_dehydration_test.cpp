/*
 * Exercises session dehydration end to end against a real engine with its outside world faked. A
 * Rig builds and starts the engine with a scripted discovery source, one shared fake storage
 * provider and a fixed environment; its chain() fills sessions, and the tests call dehydrate or
 * dehydrate_batch on them. Results are checked from several sides: the returned root, the stored
 * status as JSON text, the metrics, captured log lines, and the requests that reached the storage
 * or the local line servers. Fake behaviour has to be set on the storage before the run starts,
 * and log capture has to begin before it too.
 */
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/json/object.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/hex.hpp"
#include "core/base/log.hpp"
#include "core/codec/json.hpp"
#include "core/engine/dag_engine.hpp"
#include "core/records/forms/session_json.hpp"
#include "unit/core/clients/transport/line_server.hpp"
#include "unit/core/engine/engine_test_support.hpp"
#include "unit/core/clients/adapters/call_only_adapter.hpp"

namespace dravolumen::core {
namespace engine_dehydration_test {

using testing::env_of;
using testing::LineServer;
using testing::numbered_vertex;
using testing::temp_socket_path;

constexpr std::string_view kStorage = "storage:permanent:commit";
// Start of the warning a run logs when it falls back to a local reference. The test appends the
// session id and error, so punctuation and spacing here must match the log exactly.
const std::string kLocalWarn =
    "WARN No permanent storage provider available — creating local-only commit reference (data will not be "
    "dehydrated to the ledger until a provider is available)";

// Scripted answers per capability, counting the queries.
class ScriptedDiscovery : public DiscoverySource {
 public:
  // The transparent comparator std::less<> lets discover() look up a string_view without first
  // building a std::string.
  explicit ScriptedDiscovery(std::map<std::string, DiscoveryOutcome, std::less<>> answers) : answers_(std::move(answers)) {}
  DiscoveryOutcome discover(std::string_view capability) override {
    auto it = answers_.find(capability);
    // A capability without a script gets NoProvider and is not counted, so calls counts just the
    // queries that had an answer waiting.
    if (it == answers_.end()) return discovery::NoProvider{};
    ++calls;
    return it->second;
  }
  // Atomic because discover() may be reached from several threads of a batch while a test reads
  // the count.
  std::atomic<int> calls{0};

 private:
  std::map<std::string, DiscoveryOutcome, std::less<>> answers_;
};

// A permanent-storage provider: answers with a scripted result or error, records the params,
// can throw, and can hold each call until released to measure how many run at once.
class FakeStorage : public testing::CallOnlyAdapter {
 public:
  std::expected<std::string, CoreError> call(std::string_view method, std::string_view params_text) override {
    const boost::json::object params = json::parse(params_text)->as_object();
    // The call counts as in flight from here until it has passed the gate, so calls parked at the
    // gate are included.
    const int now = ++in_flight;
    int seen = max_in_flight.load();
    // Raises the maximum without a lock. A failed exchange reloads seen, and the loop ends once
    // seen is at least now: with now 3 and seen 2, if another call stores 4 first, seen becomes 4
    // and nothing is written.
    while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
    }
    if (blocking) {
      // Waits on its own mutex, not the one guarding the records, so parked calls do not hold up
      // those that are recording.
      std::unique_lock lock(gate_mutex);
      gate.wait(lock, [&] { return released; });
    }
    --in_flight;
    {
      // Recording comes before the scripted failures below, so a call that throws or returns an
      // error still shows up in methods and params.
      std::lock_guard lock(mutex);
      methods.push_back(std::string(method));
      // The local JSON object named params hides the member, hence this->.
      this->params.push_back(std::string(params_text));
    }
    // The scripts are tried in a fixed order: throw, then error, then result, and the echo when
    // none is set.
    if (throws) throw std::runtime_error("boom");
    if (error) return std::unexpected(*error);
    if (result) return json::serialize(*result);
    // Echo a reference whose entry hash is the summary's root.
    boost::json::object ref;
    // Spine "spine-1" and index 7 differ from the local fallback, which uses a "local-" spine and
    // index 0, so a status shows which of the two produced it.
    ref["spine_id"] = "spine-1";
    ref["entry_hash"] = params.at("summary").as_object().at("merkle_root");
    ref["index"] = 7;
    boost::json::object out;
    out["commit_ref"] = std::move(ref);
    return json::serialize(out);
  }

  // Guards methods and params while calls overlap. Tests read both without it, which holds only
  // once the dehydrate call has returned.
  std::mutex mutex;
  std::vector<std::string> methods;
  std::vector<std::string> params;
  // Set error, result or throws before the run starts; call() reads them without a lock.
  std::optional<CoreError> error;
  std::optional<boost::json::value> result;
  bool throws = false;
  // While blocking, every call waits until release(): the calls running at once pile up.
  bool blocking = false;
  void release() {
    {
      // The flag changes under the mutex the waiters use. Otherwise a waiter could test it, miss
      // the notification and then sleep forever.
      std::lock_guard lock(gate_mutex);
      released = true;
    }
    gate.notify_all();
  }
  std::mutex gate_mutex;
  std::condition_variable gate;
  // Nothing sets this back to false, so once released, an instance lets later calls straight
  // through.
  bool released = false;
  std::atomic<int> in_flight{0};
  std::atomic<int> max_in_flight{0};
};

// Runs each job a batch hands beside it on a thread of its own, as the server's provider pool
// would; joined when the rig goes, after its engine.
struct BesideThreads {
  std::mutex mutex;
  std::vector<std::thread> threads;
  // Joining is required, since destroying a joinable std::thread ends the process. No lock is
  // taken, so no job may still be handed over at this point.
  ~BesideThreads() {
    for (auto& thread : threads) thread.join();
  }
};

// A started engine with its fakes. Members are destroyed in reverse order, so the rig drops its
// engine first and joins the helper threads last; moving beside below engine would leave the
// engine's callback with a dangling pointer.
struct Rig {
  std::unique_ptr<BesideThreads> beside = std::make_unique<BesideThreads>();
  // Stays null when the rig is built without a storage answer, so read calls only in tests that
  // pass one.
  std::shared_ptr<ScriptedDiscovery> source;
  std::shared_ptr<FakeStorage> storage = std::make_shared<FakeStorage>();
  std::shared_ptr<DagEngine> engine;

  // Without arguments the engine has no discovery source and an empty environment, which is the
  // standalone case. The storage answer scripts just the kStorage capability.
  explicit Rig(std::optional<DiscoveryOutcome> storage_answer = std::nullopt,
               std::map<std::string, std::string> env = {}) {
    EngineIntegrations integrations;
    integrations.env = env_of(env);
    if (storage_answer) {
      source = std::make_shared<ScriptedDiscovery>(
          std::map<std::string, DiscoveryOutcome, std::less<>>{{std::string(kStorage), *storage_answer}});
      integrations.discovery_source = source;
    }
    // The endpoint is ignored and the same FakeStorage is handed out each time. The socket paths
    // given in the tests are therefore not opened here, and a test can script or inspect the
    // storage through the rig.
    integrations.adapter_factory = [s = storage](const TransportEndpoint&)
        -> std::expected<std::shared_ptr<ProtocolAdapter>, CoreError> { return s; };
    // Captures the raw pointer, not the rig, so the callback depends on beside outliving the
    // engine. The lock covers jobs handed over from different threads.
    integrations.run_beside = [b = beside.get()](std::move_only_function<void()> job) {
      std::lock_guard lock(b->mutex);
      b->threads.emplace_back(std::move(job));
    };
    engine = DagEngine::make(RpcConfig::defaults(env_of(env)), std::move(integrations));
    // EXPECT rather than ASSERT, because ASSERT expands to a plain return, which a constructor
    // does not allow.
    EXPECT_TRUE(engine->start());
  }

  // Creates a session with n vertices in a line: the first has no parents, each later one has the
  // vertex before it. base shifts the numbering, so chain(3, 10) appends vertices 10, 11 and 12,
  // and sessions with different bases get different content.
  SessionId chain(std::size_t n, std::uint64_t base = 0) {
    SessionId id = *engine->create_session(SessionConfig::make(session_type::General{}));
    std::vector<VertexId> parents;
    for (std::size_t i = 0; i < n; ++i) {
      auto appended = engine->append_vertex(id, numbered_vertex(base + i, parents, "did:a"));
      EXPECT_TRUE(appended);
      parents = {*appended};
    }
    return id;
  }
};

// The default path is a placeholder: the rig's factory returns the fake storage whatever the
// endpoint says.
DiscoveryOutcome one_provider(TransportEndpoint endpoint = endpoint::Uds{"/run/storage.sock"}) {
  return discovery::Endpoints{{EndpointRecord{"storage-1", std::move(endpoint)}}};
}

// Gives the status as JSON text so that a test can compare its whole shape. The pending status is
// a bare JSON string, hence the escaped quotes in the expectations.
std::string status_json(const DagEngine& engine, const SessionId& id) {
  return json::serialize(dehydration_status_to_json(engine.get_dehydration_status(id)));
}

// Writes the bytes as a JSON array of decimal numbers without spaces, the form entry_hash takes in
// the status: bytes 1, 2, 255 become [1,2,255].
std::string array_of(const Hash32& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) out += (i ? "," : "") + std::to_string(bytes[i]);
  return out + "]";
}

TEST(EngineDehydrate, StandaloneGivesTheRootAndALocalOnlyReference) {
  Rig rig;
  const SessionId id = rig.chain(3);
  // Snapshot taken before the run, compared afterwards to show that dehydrating leaves the
  // session's info unchanged.
  const SessionInfo before = SessionInfo::from_session(*rig.engine->get_session(id));
  log::Capture capture;
  auto root = rig.engine->dehydrate(id);
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(*root, *rig.engine->compute_merkle_root(id));
  // The doubled braces are fmt escapes for single ones. The local reference carries the root as
  // its entry hash, index 0 and a spine made of "local-" and the session id.
  EXPECT_EQ(status_json(*rig.engine, id),
            fmt::format("{{\"Completed\":{{\"commit_ref\":{{\"entry_hash\":{},\"index\":0,\"spine_id\":\"local-{}\"}}}}}}",
                        array_of(*root), id.to_string()));
  const std::string warn = kLocalWarn + fmt::format(" session_id={} error=\"integration error: No permanent storage provider available.\"\n", id.to_string());
  EXPECT_TRUE(capture.contains(warn)) << capture.text();
  // First and last occurrence coincide, so the warning was logged once. The check above has
  // already ruled out that both are npos.
  EXPECT_EQ(capture.text().find("No permanent storage provider available —"),
            capture.text().rfind("No permanent storage provider available —"));
  EXPECT_EQ(rig.engine->metrics().dehydrations_completed, 1u);
  EXPECT_EQ(SessionInfo::from_session(*rig.engine->get_session(id)), before);

  // Again: the same root, the count grows, the session still holds its vertices.
  EXPECT_EQ(*rig.engine->dehydrate(id), *root);
  EXPECT_EQ(rig.engine->metrics().dehydrations_completed, 2u);
  EXPECT_EQ(rig.engine->get_session_vertices(id)->size(), 3u);
}

// The rig does have a provider ready, so zero queries and no storage call show that the run stops
// at the missing session before looking for one.
TEST(EngineDehydrate, UnknownSessionWritesNoStatusAndAsksNoProvider) {
  Rig rig(one_provider());
  const SessionId unknown = SessionId::generate();
  auto root = rig.engine->dehydrate(unknown);
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message(), fmt::format("session not found: {}", unknown.to_string()));
  // Pending is also what an id with no recorded status reads as; a stored failure would show up as
  // Failed here.
  EXPECT_EQ(status_json(*rig.engine, unknown), "\"Pending\"");
  EXPECT_EQ(rig.engine->metrics().dehydrations_completed, 0u);
  EXPECT_EQ(rig.source->calls.load(), 0);
  EXPECT_TRUE(rig.storage->params.empty());
}

// Discarding a session must also win against runs still in progress: none may write a status back
// afterwards. The outcome depends on timing, so it is tried 20 times with a fresh engine.
TEST(EngineDehydrate, DiscardRacingDehydrationsLeavesNoStatus) {
  for (int round = 0; round < 20; ++round) {
    Rig rig;
    const SessionId id = rig.chain(2);
    std::atomic<bool> stop{false};
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      // Results are dropped on purpose, since runs that start after the discard are expected to
      // fail. The threads are declared after the rig, id and flag they refer to, so they end
      // first.
      threads.emplace_back([&] {
        while (!stop) (void)rig.engine->dehydrate(id);
      });
    }
    // Gives the threads a moment to get going, so that the discard lands among active runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(rig.engine->discard_session(id));
    // Must come before clear(), which joins the threads: the loops watch this flag and not the
    // jthread stop token. After the join no run is left, so the status read next is final.
    stop = true;
    threads.clear();
    EXPECT_EQ(status_json(*rig.engine, id), "\"Pending\"");
  }
}

TEST(EngineDehydrate, ProviderCommitIsTheCompletedReference) {
  Rig rig(one_provider());
  const SessionId id = rig.chain(3);
  auto root = rig.engine->dehydrate(id);
  ASSERT_TRUE(root) << root.error().message();
  // One commit for one run. This is an ASSERT because front() below needs an element.
  ASSERT_EQ(rig.storage->methods, std::vector<std::string>{"commit.session"});
  // The summary the provider received is the one the run built, in its declaration-order form.
  EXPECT_TRUE(rig.storage->params.front().starts_with(
      fmt::format("{{\"summary\":{{\"session_id\":\"{}\",\"session_type\":\"\\\"General\\\"\",\"created_at\":", id.to_string())))
      << rig.storage->params.front();
  EXPECT_TRUE(rig.storage->params.front().ends_with(",\"attestations\":[]}}")) << rig.storage->params.front();
  const auto sent = json::parse(rig.storage->params.front());
  ASSERT_TRUE(sent);
  const auto& summary = sent->as_object().at("summary").as_object();
  EXPECT_EQ(summary.at("session_id").as_string(), id.to_string());
  EXPECT_EQ(summary.at("vertex_count").as_int64(), 3);
  EXPECT_EQ(summary.at("results").as_array().size(), 1u);
  // Declaration order at every level, not the sorted order of the value form (the parsed
  // objects keep the order of the text).
  auto keys = [](const boost::json::object& o) {
    // Collects member names in stored order, which is the order of the text that was parsed.
    std::vector<std::string> out;
    for (const auto& member : o) out.emplace_back(member.key());
    return out;
  };
  using Keys = std::vector<std::string>;
  EXPECT_EQ(keys(sent->as_object()), Keys{"summary"});
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(keys(summary), (Keys{"session_id", "session_type", "created_at", "resolved_at", "outcome", "merkle_root",
                                 "vertex_count", "payload_bytes", "results", "agents", "attestations"}));
  EXPECT_EQ(keys(summary.at("results").as_array()[0].as_object()),
            (Keys{"result_type", "key", "value", "source_vertex", "payload_ref"}));
  EXPECT_EQ(keys(summary.at("agents").as_array()[0].as_object()),
            (Keys{"agent", "joined_at", "left_at", "event_count", "role"}));
  // The parsed number is a signed 64-bit value, so the session's nanoseconds are cast to match.
  EXPECT_EQ(summary.at("created_at").as_int64(),
            static_cast<std::int64_t>(rig.engine->get_session(id)->created_at.nanos));
  EXPECT_EQ(summary.at("outcome").as_string(), "Success");
  EXPECT_EQ(status_json(*rig.engine, id),
            fmt::format("{{\"Completed\":{{\"commit_ref\":{{\"entry_hash\":{},\"index\":7,\"spine_id\":\"spine-1\"}}}}}}",
                        array_of(*root)));
  EXPECT_EQ(rig.engine->metrics().dehydrations_completed, 1u);
}

// A provider that was reached but failed makes the run fail. There is no fallback to a local
// reference, unlike the case where no provider can be used.
TEST(EngineDehydrate, FailingProviderFailsTheRun) {
  struct Case {
    std::function<void(FakeStorage&)> script;
    std::string error;
  };
  // The second error's column comes from the reply text: {"other":1} is 11 characters long, and
  // the missing field is reported at its closing brace.
  const Case cases[] = {
      {[](FakeStorage& s) { s.error = CoreError{error::Ipc{ipc_phase::JsonRpcError{-32000}, "disk full"}}; },
       "integration error: Failed to commit to permanent storage: IPC error (jsonrpc_-32000): disk full"},
      {[](FakeStorage& s) { s.result = boost::json::object{{"other", 1}}; },
       "integration error: Failed to commit to permanent storage: integration error: Failed to deserialize response: "
       "missing field `commit_ref` at line 1 column 11"},
  };
  for (const Case& c : cases) {
    Rig rig(one_provider());
    c.script(*rig.storage);
    const SessionId id = rig.chain(2);
    log::Capture capture;
    auto root = rig.engine->dehydrate(id);
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().message(), c.error);
    boost::json::object failed;
    failed["error"] = c.error;
    // The status keeps the same text as the returned error, so both must change together.
    EXPECT_EQ(rig.engine->get_dehydration_status(id), DehydrationStatus{dehydration_status::Failed{c.error}});
    EXPECT_EQ(rig.engine->metrics().dehydrations_completed, 0u);
    EXPECT_FALSE(capture.contains("local-only"));
  }
}

// When no provider can be used the run still succeeds with a local reference, and the reason
// appears only in the log.
TEST(EngineDehydrate, MissingProvidersDegradeToTheLocalReference) {
  // The discovery failure's own text, "down", is replaced by the general message. In the last case
  // the relay is listed first and its error is the one reported, although a direct endpoint
  // follows it.
  const std::pair<DiscoveryOutcome, std::string> cases[] = {
      {discovery::Endpoints{}, "integration error: No permanent storage providers in available list"},
      {discovery::Failed{"down"}, "integration error: No permanent storage provider available."},
      {discovery::Endpoints{{EndpointRecord{"relay", endpoint::MeshRelay{"p", "c"}},
                             EndpointRecord{"direct", endpoint::Uds{"/run/s.sock"}}}},
       "integration error: Mesh relay transport not yet implemented (peer: p, cap: c). Direct transport required."},
  };
  for (const auto& [answer, error] : cases) {
    Rig rig(answer);
    const SessionId id = rig.chain(1);
    log::Capture capture;
    ASSERT_TRUE(rig.engine->dehydrate(id));
    EXPECT_TRUE(capture.contains(fmt::format("error=\"{}\"", error))) << capture.text();
    EXPECT_TRUE(status_json(*rig.engine, id).find("\"spine_id\":\"local-") != std::string::npos);
    // No storage call was made, which for the last case also shows that the direct endpoint is not
    // tried after the relay.
    EXPECT_TRUE(rig.storage->params.empty());
  }
}

TEST(EngineDehydrate, MismatchingReferenceIsKeptAndWarned) {
  Rig rig(one_provider());
  boost::json::object ref;
  ref["spine_id"] = "local-elsewhere";
  // Thirty-two bytes of value 9, a well-formed hash that differs from the session's root and so
  // triggers the mismatch warning.
  ref["entry_hash"] = boost::json::array(32, 9);
  ref["index"] = 1;
  rig.storage->result = boost::json::object{{"commit_ref", ref}, {"extra", true}};
  const SessionId id = rig.chain(2);
  log::Capture capture;
  auto root = rig.engine->dehydrate(id);
  ASSERT_TRUE(root);
  // The log shortens the root to its first 8 bytes. The warning does not fail the run, and the
  // unknown "extra" member does no harm.
  EXPECT_TRUE(capture.contains(fmt::format(
      "WARN Permanent storage returned a commit reference that does not match the summary session_id={} "
      "spine_id=local-elsewhere merkle_root={}",
      id.to_string(), to_hex(ByteView(root->data(), 8)))))
      << capture.text();
  // The provider's reference is stored as it came, even though its spine begins with "local-" like
  // a fallback one.
  EXPECT_TRUE(status_json(*rig.engine, id).find("\"spine_id\":\"local-elsewhere\"") != std::string::npos);
}

TEST(EngineDehydrate, NotifiesProvenanceAndGossipWithExactLines) {
  auto provenance = LineServer::unix_socket(temp_socket_path("prov"), {.reply = "{\"ok\":1}\n"});
  auto gossip = LineServer::tcp({.reply = "spread\n"});
  const auto& tcp = std::get<endpoint::Tcp>(gossip->endpoint());
  // Shows two ways to write an endpoint: a JSON object naming the transport, and plain host:port
  // for TCP.
  Rig rig(std::nullopt,
          {{"PROVENANCE_QUERY_ENDPOINT",
            fmt::format("{{\"transport\":\"uds\",\"path\":\"{}\"}}", std::get<endpoint::Uds>(provenance->endpoint()).path)},
           {"GOSSIP_RELAY_ENDPOINT", fmt::format("{}:{}", tcp.host, tcp.port)}});
  const SessionId id = rig.chain(3);
  log::Capture capture;
  auto root = rig.engine->dehydrate(id);
  ASSERT_TRUE(root);
  // Two lines are expected, the dehydration record and then the session record. Waiting under
  // ASSERT keeps the indexing below within range.
  ASSERT_TRUE(provenance->wait_for(2));
  ASSERT_TRUE(gossip->wait_for(1));
  const auto lines = provenance->requests();
  EXPECT_TRUE(lines[0].starts_with("{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"contribution.record_dehydration\",\"params\":{"));
  EXPECT_EQ(lines[1], fmt::format("{{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"contribution.record_session\",\"params\":"
                                  "{{\"session_id\":\"{}\",\"source_tarvel\":\"dravoLumen\"}}}}\n",
                                  id.to_string()));
  const std::string root_hex = to_hex(ByteView(root->data(), root->size()));
  EXPECT_NE(lines[0].find(fmt::format("\"merkle_root\":\"{}\"", root_hex)), std::string::npos);
  // The whole line is compared, including the sorted member order and the final newline.
  // vertex_count is 3 because the session came from chain(3).
  EXPECT_EQ(gossip->requests().front(),
            fmt::format("{{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"gossip.spread\",\"params\":{{\"domain\":\"dag\","
                        "\"event\":{{\"kind\":\"SessionDehydrated\",\"merkle_root\":\"{}\",\"session_id\":\"{}\","
                        "\"vertex_count\":3}},\"source_tarvel\":\"dravoLumen\"}}}}\n",
                        root_hex, id.to_string()));
  // The reply is logged unchanged, so its line break sits in the middle of the entry, before the
  // context.
  EXPECT_TRUE(capture.contains(fmt::format("INFO Provenance provider notified of session commit: {{\"ok\":1}}\n context={}", id.to_string())))
      << capture.text();
  EXPECT_TRUE(capture.contains("INFO Gossip emitted: spread\n kind=session.dehydrated")) << capture.text();
}

// A reply holding an error member counts as a failed notice even when its value is null, as the
// gossip server's is. Both failures are only logged, and the dehydration succeeds.
TEST(EngineDehydrate, ErrorRepliesAreLoggedAsFailures) {
  auto provenance = LineServer::unix_socket(
      temp_socket_path("perr"), {.reply = "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-1,\"message\":\"no\"},\"id\":1}\n"});
  auto gossip = LineServer::unix_socket(temp_socket_path("gerr"), {.reply = "{\"error\":null}\n"});
  auto json_endpoint = [](const LineServer& s) {
    return fmt::format("{{\"transport\":\"uds\",\"path\":\"{}\"}}", std::get<endpoint::Uds>(s.endpoint()).path);
  };
  Rig rig(std::nullopt, {{"PROVENANCE_ENDPOINT", json_endpoint(*provenance)}, {"GOSSIP_RELAY_ENDPOINT", json_endpoint(*gossip)}});
  const SessionId id = rig.chain(1);
  log::Capture capture;
  ASSERT_TRUE(rig.engine->dehydrate(id));
  // The reply appears inside quotes, with its own quotes escaped and without its trailing line
  // break. Braces are doubled here for fmt, but not in the plain string of the gossip check below.
  EXPECT_TRUE(capture.contains(fmt::format(
      "WARN Failed to notify provenance provider of session commit (non-fatal) context={} "
      "error=\"{{\\\"jsonrpc\\\":\\\"2.0\\\",\\\"error\\\":{{\\\"code\\\":-1,\\\"message\\\":\\\"no\\\"}},\\\"id\\\":1}}\"",
      id.to_string())))
      << capture.text();
  EXPECT_TRUE(capture.contains("WARN Gossip emission failed (non-fatal) kind=session.dehydrated error=\"{\\\"error\\\":null}\""))
      << capture.text();
}

TEST(EngineDehydrateBatch, EachDistinctIdOnceInOrderWithBatchNotices) {
  auto provenance = LineServer::unix_socket(temp_socket_path("bprov"));
  auto gossip = LineServer::tcp();
  const auto& tcp = std::get<endpoint::Tcp>(gossip->endpoint());
  Rig rig(std::nullopt,
          {{"PROVENANCE_QUERY_ADDRESS",
            fmt::format("{{\"transport\":\"uds\",\"path\":\"{}\"}}", std::get<endpoint::Uds>(provenance->endpoint()).path)},
           {"GOSSIP_RELAY_ENDPOINT", fmt::format("{{\"transport\":\"tcp\",\"host\":\"{}\",\"port\":{}}}", tcp.host, tcp.port)}});
  const SessionId a = rig.chain(2, 0);
  const SessionId b = rig.chain(3, 10);
  const SessionId unknown = SessionId::generate();
  // Four ids with a repeated: the batch drops the repeat and keeps the order of first appearance,
  // so the entries are a, unknown, b.
  const std::vector<SessionId> ids = {a, unknown, a, b};
  const auto entries = rig.engine->dehydrate_batch(ids);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].session_id, a);
  EXPECT_EQ(*entries[0].result, *rig.engine->compute_merkle_root(a));
  EXPECT_EQ(entries[1].session_id, unknown);
  EXPECT_EQ(entries[1].result.error().message(), fmt::format("session not found: {}", unknown.to_string()));
  EXPECT_EQ(entries[2].session_id, b);
  EXPECT_TRUE(entries[2].result);
  // The unknown session has an entry with an error but does not count as completed.
  EXPECT_EQ(rig.engine->metrics().dehydrations_completed, 2u);

  // Three lines: one record for the whole batch, then one session record for each of the two that
  // succeeded. The unknown session produces none.
  ASSERT_TRUE(provenance->wait_for(3));
  const auto lines = provenance->requests();
  ASSERT_EQ(lines.size(), 3u);
  auto batch = json::parse(lines[0]);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->as_object().at("method").as_string(), "contribution.record_dehydration_batch");
  const auto& summaries = batch->as_object().at("params").as_object().at("summaries").as_array();
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(summaries[0].as_object().at("session_id").as_string(), a.to_string());
  EXPECT_EQ(summaries[1].as_object().at("session_id").as_string(), b.to_string());
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_NE(lines[i].find("contribution.record_session"), std::string::npos);
    EXPECT_NE(lines[i].find((i == 1 ? a : b).to_string()), std::string::npos);
  }
  ASSERT_TRUE(gossip->wait_for(1));
  // A batch sends one gossip event for its sessions together, naming just the two that succeeded.
  EXPECT_EQ(gossip->requests().front(),
            fmt::format("{{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"gossip.spread\",\"params\":{{\"domain\":\"dag\","
                        "\"event\":{{\"kind\":\"BatchDehydrated\",\"session_count\":2,\"session_ids\":[\"{}\",\"{}\"]}},"
                        "\"source_tarvel\":\"dravoLumen\"}}}}\n",
                        a.to_string(), b.to_string()));
}

// With 70 sessions the event still reports the full count, but its id list is cut to the first 64
// in request order.
TEST(EngineDehydrateBatch, GossipListsTheFirstSixtyFourIds) {
  auto gossip = LineServer::tcp();
  const auto& tcp = std::get<endpoint::Tcp>(gossip->endpoint());
  Rig rig(std::nullopt, {{"GOSSIP_RELAY_ENDPOINT", fmt::format("{}:{}", tcp.host, tcp.port)}});
  std::vector<SessionId> ids;
  // A different base for each session gives each a differently numbered vertex.
  for (int i = 0; i < 70; ++i) ids.push_back(rig.chain(1, static_cast<std::uint64_t>(i)));
  const auto entries = rig.engine->dehydrate_batch(ids);
  ASSERT_EQ(entries.size(), 70u);
  ASSERT_TRUE(gossip->wait_for(1));
  auto request = json::parse(gossip->requests().front());
  ASSERT_TRUE(request);
  const auto& event = request->as_object().at("params").as_object().at("event").as_object();
  EXPECT_EQ(event.at("session_count").as_int64(), 70);
  const auto& listed = event.at("session_ids").as_array();
  ASSERT_EQ(listed.size(), 64u);
  for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(listed[i].as_string(), ids[i].to_string());
}

TEST(EngineDehydrateBatch, AtMostSixteenCommitsAtOnce) {
  Rig rig(one_provider());
  // Set before the batch starts, so that every commit stops at the gate and the overlap can be
  // counted.
  rig.storage->blocking = true;
  std::vector<SessionId> ids;
  // Forty sessions are well above the limit of 16, so the limit has to hold some of them back.
  for (int i = 0; i < 40; ++i) ids.push_back(rig.chain(1, static_cast<std::uint64_t>(i)));
  std::vector<SessionDehydration> entries;
  // Runs on its own thread because the batch cannot finish until this thread releases the storage.
  std::thread batch([&] { entries = rig.engine->dehydrate_batch(ids); });
  // Polls for up to 5 seconds (1000 times 5 ms) and ends early once 16 commits are waiting.
  for (int i = 0; i < 1000 && rig.storage->in_flight.load() < 16; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // EXPECT, not ASSERT: returning here would skip the release and join, and destroying the
  // joinable thread would end the process.
  EXPECT_EQ(rig.storage->in_flight.load(), 16);
  // Held a while longer, no seventeenth commit starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(rig.storage->max_in_flight.load(), 16);
  // Has to precede join(), as the commits held at the gate would otherwise keep the batch from
  // returning.
  rig.storage->release();
  batch.join();
  ASSERT_EQ(entries.size(), 40u);
  for (const auto& entry : entries) EXPECT_TRUE(entry.result);
  // Checked again because the other 24 commits start after the release and must keep to the same
  // limit.
  EXPECT_EQ(rig.storage->max_in_flight.load(), 16);
  EXPECT_EQ(rig.storage->params.size(), 40u);
}

// An exception in a run does not escape the batch: it becomes that session's entry and its Failed
// status, both reading "internal error: " followed by the exception's text.
TEST(EngineDehydrateBatch, ARunThatThrowsHasItsEntry) {
  Rig rig(one_provider());
  rig.storage->throws = true;
  const SessionId id = rig.chain(1);
  const std::vector<SessionId> ids = {id};
  const auto entries = rig.engine->dehydrate_batch(ids);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].result.error().message(), "internal error: boom");
  EXPECT_EQ(rig.engine->get_dehydration_status(id), DehydrationStatus{dehydration_status::Failed{"internal error: boom"}});
  // An empty request gives an empty result, even though this storage would throw if it were
  // called.
  EXPECT_TRUE(rig.engine->dehydrate_batch({}).empty());
}

}  // namespace engine_dehydration_test
}  // namespace dravolumen::core
