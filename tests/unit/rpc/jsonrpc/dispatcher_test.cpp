/*
 * Sends method names and JSON params through the JSON-RPC dispatcher in process and compares the
 * answers, mostly as exact text. The fixture supplies a started engine, a permissive gate and a
 * pool of two threads; its dispatch() drives a fresh io_context until the answer is in, so
 * consecutive calls in a test run in order and see each other's changes to the engine. Tests of
 * readiness, enforcement or placement pass in their own server or gate instead. The last two tests
 * run the coroutines themselves, one to show that a blocked append leaves its I/O thread free, the
 * other to take whole messages through message processing and count the gate's log warnings.
 */
#include "rpc/jsonrpc/dispatcher.hpp"

#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>

#include "core/base/log.hpp"
#include "core/engine/lifecycle.hpp"
#include "rpc/jsonrpc/request_processing.hpp"
#include "rpc/method_table.hpp"
#include "unit/rpc/jsonrpc/dispatch_test_support.hpp"
#include "unit/core/fault_seam.hpp"

namespace dravolumen::rpc {
namespace dispatcher_test {

namespace bj = boost::json;
using testing::error_line;
using testing::result_line;

// Adds nothing to the fixture. GoogleTest builds a new instance for each test, so a test starts on
// a freshly started engine without sessions and cannot rely on what another test created.
class DispatcherTest : public testing::DispatchFixture {};

// The value with its clock-dependent members set to 0.
std::string without_clock(bj::value value) {
  // The liveness answer spells the member uptime_s and the health check uptime_seconds, so both
  // are tried and an absent one is skipped. The value passed in must be an object.
  for (const char* key : {"uptime_s", "uptime_seconds"}) {
    if (bj::value* member = value.as_object().if_contains(key)) *member = 0;
  }
  // Comparing as text depends on the order of members: the expected texts in these tests list them
  // alphabetically, and a new expectation has to do the same.
  return core::json::serialize(value);
}

// The store budget is computed from the machine's memory when the test runs, because a number
// written out would hold on one host only. The version text is written out and has to change with
// the reported version.
TEST_F(DispatcherTest, HealthAnswersOnAFreshEngine) {
  // The params here are a bare number, neither object nor array. That the call still succeeds
  // shows that this handler does not check params it has no use for.
  EXPECT_EQ(without_clock(ok("ping", "5")), R"({"status":"alive","tarvel":"dravolumen","uptime_s":0,"version":"0.14.17"})");
  // With the in-memory store, its budget and what it holds of it.
  EXPECT_EQ(without_clock(ok("dravolumen.health.check", "5")),
            R"({"active_sessions":0,"healthy":true,"max_store_bytes":)" + std::to_string(core::half_physical_memory()) +
                R"(,"state":"running","store_bytes":0,"total_vertices":0,"uptime_seconds":0})");
  EXPECT_EQ(call("health.readiness", "5"), result_line(R"({"status":"ready","tarvel":"dravolumen","version":"0.14.17"})"));
  EXPECT_EQ(call("health.metrics"),
            result_line(R"({"dehydrations_completed":0,"queries_executed":0,"sessions_created":0,"sessions_resolved":0,)"
                        R"("slices_checked_out":0,"vertices_appended":0})"));
  // Both sides are separate calls and may read different uptimes, so the clock member is zeroed
  // before they are compared.
  for (const char* alias : {"health", "health.liveness", "dravo_lumen.ping"}) {
    EXPECT_EQ(without_clock(ok(alias)), without_clock(ok("ping"))) << alias;
  }
  for (const char* alias : {"check", "status"}) {
    EXPECT_EQ(without_clock(ok(alias)), without_clock(ok("health.check"))) << alias;
  }
}

TEST_F(DispatcherTest, NamesWithoutARouteAnswerWithTheNameAsSent) {
  // The look-up neither folds case nor trims: an upper-case name and one with a trailing space
  // both miss. The permissive gate lets unknown names through to the look-up, which is why the
  // answer is -32601 and not a refusal.
  for (const char* name : {"health.nothing", "DAG.SESSION.LIST", "dravolumen.provenance.event.append", "dravolumen.",
                           "dag.session.list ", ""}) {
    EXPECT_EQ(call(name, "{}"), error_line(-32601, "Method not found: " + std::string(name))) << name;
  }
}

TEST_F(DispatcherTest, PrefixesAndAliasesReachTheSameHandler) {
  for (const char* name : {"dag.session.create", "dravolumen.dag.session.create", "dravo_lumen.dag.session.create",
                           "provenance.session.create"}) {
    // A session id is a UUID in text form: 32 hex digits and 4 hyphens make 36 characters.
    EXPECT_EQ(text(name, "{}").size(), 36u) << name;
  }
  // The four spellings above each created a session on the same engine, so four entries prove that
  // they reached one handler and one store.
  EXPECT_EQ(ok("dag.session.list").as_array().size(), 4u);
  // Every routed name answers something other than method-not-found, and there are 51 of them.
  std::set<std::string_view> names(routed_method_names().begin(), routed_method_names().end());
  // The set drops duplicates, so 51 counts distinct names. Adding or removing a route means
  // changing this number.
  EXPECT_EQ(names.size(), 51u);
  // The loop runs from the table to the routes, so a table row that has no route fails here and is
  // named in the output.
  for (const core::MethodTableEntry& row : core::METHOD_TABLE) EXPECT_TRUE(names.contains(row.full_name)) << row.full_name;
}

// Before the engine runs, protected names (routed or not) meet the readiness gate; exempt ones
// are served, and an exempt name without a route is still not found.
TEST_F(DispatcherTest, ProtectedNamesWaitForARunningEngine) {
  const std::pair<std::string_view, std::string> asked[] = {
      {"dag.session.list", error_line(-32002, "not ready")},
      {"no.such.method", error_line(-32002, "not ready")},
      {"tools.call", error_line(-32002, "not ready")},
      {"health.readiness", result_line(R"({"status":"not_ready","tarvel":"dravolumen","version":"0.14.17"})")},
      {"auth.mode", result_line(R"({"mode":"permissive"})")},
      {"dravolumen.ping", result_line(R"({"status":"alive","tarvel":"dravolumen","uptime_s":<n>,"version":"0.14.17"})")},
      {"health.nothing", error_line(-32601, "Method not found: health.nothing")},
  };
  for (core::LifecycleState state : {core::LifecycleState::Created, core::LifecycleState::Starting}) {
    auto engine = make_engine(false);
    // The state is forced on an engine that was never started. Starting is normally passed
    // through, and this holds it still while the calls are made.
    core::FaultSeam::set_state(*engine, state);
    const auto idle = std::make_shared<DravoLumenRpcServer>(engine);
    // A new capture for each state keeps the log of the Created round from being searched in the
    // Starting round.
    core::log::Capture capture;
    for (const auto& [method, expected] : asked) {
      // The idle server is handed in explicitly, since the fixture's own server_ runs on a started
      // engine and would pass the readiness gate.
      const std::string answer = testing::response_text(dispatch(method, "{}", testing::own_user_caller(), &idle));
      EXPECT_TRUE(testing::answer_matches(expected, answer)) << method << ": " << answer;
    }
    EXPECT_TRUE(capture.contains(fmt::format("WARN rejected: tarvel not ready method=dag.session.list state={}",
                                             core::lifecycle_state_text(state))))
        << capture.text();
  }
}

TEST_F(DispatcherTest, EnforcedGateRefusesCallersWithoutToken) {
  const MethodGate enforced{nullptr, AuthMode::Enforced};
  // This caller carries the credentials of the local process but no token and no claims, so the
  // refusals below show that peer credentials alone do not satisfy the enforced gate for a
  // protected method.
  const CallerContext caller = testing::own_user_caller();
  EXPECT_EQ(testing::response_text(dispatch("dag.session.list", "", caller, nullptr, &enforced)),
            error_line(-32001, "permission denied: method 'dag.session.list' requires a capability token"));
  // An unknown name gets -32001 and not -32601: the gate decides before the route is looked up, so
  // a caller without a token does not learn from the answer whether a method exists.
  EXPECT_EQ(testing::response_text(dispatch("no.such.method", "", caller, nullptr, &enforced)),
            error_line(-32001, "permission denied: method 'no.such.method' requires a capability token"));
  EXPECT_EQ(testing::response_text(dispatch("auth.check", "", caller, nullptr, &enforced)),
            result_line(R"({"authenticated":false,"enforcement":"enforced","verified":false})"));
  // A verified token covering the tool call but not the tool's method is refused for the tool.
  CallerContext scoped = caller;
  // Token and claims are both filled in by hand, standing for a caller whose token was already
  // verified. The only method the claims cover is tools.call.
  scoped.bearer_token = "t";
  scoped.claims = TokenClaims{"me", {"tools.call"}, std::nullopt};
  // The gate is met twice: tools.call itself passes on the claims, then the tool's name is checked
  // as a method of its own. The message therefore names dag.event.append, not tools.call.
  EXPECT_EQ(testing::response_text(dispatch("tools.call", R"({"name":"dag.event.append","arguments":{}})", scoped,
                                            nullptr, &enforced)),
            error_line(-32001, "permission denied: method 'dag.event.append' requires a capability token"));
  // With the same narrow token the status tool is answered, because it leads to the health check,
  // which needs no token. A substring is searched for since uptime and store budget vary.
  EXPECT_NE(testing::response_text(dispatch("tools.call", R"({"name":"status"})", scoped, nullptr, &enforced))
                .find("\"healthy\":true"),
            std::string::npos);
}

TEST_F(DispatcherTest, IdentityAndAuthAnswers) {
  EXPECT_EQ(call("identity.get"),
            result_line(R"({"description":"Ephemeral content-addressed DAG engine for session-scoped working memory",)"
                        R"("domain":"dag","license":"AGPL-3.0-or-later","protocol":"jsonrpc_2.0","tarvel":"dravolumen",)"
                        R"("transport":"http+binrpc","version":"0.14.17"})"));
  EXPECT_EQ(call("auth.check"), result_line(R"({"authenticated":false,"enforcement":"permissive","verified":false})"));
  // The expected ids come from the same system calls that own_user_caller() uses, so the line
  // holds for whichever user runs the tests. The doubled braces are fmt's escape for literal ones.
  const std::string peer = fmt::format(R"({{"has_token":false,"origin":"Unix","peer_gid":{},"peer_pid":{},"peer_uid":{}}})",
                                       ::getegid(), ::getpid(), ::geteuid());
  EXPECT_EQ(call("auth.peer_info"), result_line(peer));
  EXPECT_EQ(call("auth.mode", "[1]"), result_line(R"({"mode":"permissive"})"));
}

TEST_F(DispatcherTest, CapabilityListing) {
  const bj::value listing = ok("capabilities.list", "[]");
  for (const char* alias : {"capability.list", "tarvel.capabilities", "dravolumen.capabilities.list"}) {
    EXPECT_EQ(core::json::serialize(ok(alias, "5")), core::json::serialize(listing)) << alias;
  }
  const bj::object& object = listing.as_object();
  std::vector<std::string> keys;
  // Collecting the names in sorted order makes the comparison fail on a missing or an extra member
  // but not on the order in which the handler added them.
  for (const bj::key_value_pair* member : core::json::sorted_members(object)) keys.emplace_back(member->key());
  EXPECT_EQ(keys, (std::vector<std::string>{"capabilities", "consumed_capabilities", "cost_estimates", "count",
                                            "descriptors", "methods", "operation_dependencies", "protocol",
                                            "provided_capabilities", "tarvel", "transport", "version"}));
  // The listing counts 42 methods while 51 names are routed, so the two numbers are separate
  // expectations and a new route need not change both.
  EXPECT_EQ(object.at("count"), 42);
  EXPECT_EQ(object.at("capabilities"), object.at("methods"));
  EXPECT_EQ(core::json::serialize(object.at("cost_estimates").at("dag.dehydration.trigger_batch")),
            R"({"cpu":"high","latency_ms":100})");
  EXPECT_EQ(core::json::serialize(object.at("cost_estimates").at("dag.slice.checkout")), R"({"cpu":"medium","latency_ms":10})");
  // The groups are read by position: this check and the one on the descriptors expect auth to come
  // first, so reordering the groups breaks them even if the content is unchanged.
  EXPECT_EQ(core::json::serialize(object.at("provided_capabilities").at(0)),
            R"({"methods":["auth.check","auth.mode","auth.peer_info"],"type":"auth"})");
  EXPECT_EQ(object.at("provided_capabilities").as_array().size(), 8u);
  EXPECT_EQ(core::json::serialize(object.at("descriptors").at(0).at("methods").at(0)),
            R"({"cost":"low","deps":[],"name":"auth.check"})");
  EXPECT_EQ(core::json::serialize(object.at("operation_dependencies").at("dag.branch")),
            R"(["dag.session.create","dag.event.append"])");
  EXPECT_EQ(core::json::serialize(object.at("transport")), R"(["http+binrpc","uds","tcp"])");
  EXPECT_EQ(object.at("consumed_capabilities").as_array().size(), 11u);
}

// The nine tools; the schemas offer only what the handlers read (session types: "General";
// the batch's array: "requests"; the pipeline dehydrates only when asked).
TEST_F(DispatcherTest, ToolsListAdvertisesWhatTheHandlersAccept) {
  // The batch and the pipeline tool share this item schema and differ only in the schema of
  // session_id, a UUID string for the batch and a plain string for the pipeline. The text is a
  // bare run of members, and whoever inserts it supplies the surrounding braces.
  const std::string event_item =
      R"("items":{"properties":{"agent":{"type":"string"},"event_type":{"type":"string"},)"
      R"("parents":{"items":{"type":"string"},"type":"array"},"session_id":{SESSION}},)"
      R"("required":["session_id","event_type"],"type":"object"},"type":"array")";
  const auto item_with = [&](std::string_view session) {
    std::string item = event_item;
    // 9 is the length of the placeholder, braces included. It is replaced in a copy, so the
    // template can be filled in again.
    return item.replace(item.find("{SESSION}"), 9, session);
  };
  const std::string uuid = R"({"format":"uuid","type":"string"})";
  const std::string session_only = R"({"properties":{"session_id":)" + uuid + R"(},"required":["session_id"],"type":"object"})";
  const std::string tools =
      R"([{"description":"Create a new ephemeral DAG session for scoped working memory","inputSchema":{"properties":)"
      R"({"description":{"type":"string"},"session_type":{"default":"General","enum":["General"],"type":"string"},)"
      R"("ttl_seconds":{"type":"integer"}},"type":"object"},"name":"dag.session.create"},)"
      R"({"description":"Append a content-addressed event vertex to a session DAG","inputSchema":{"properties":)"
      R"({"agent":{"type":"string"},"event_type":{"type":"string"},"parents":{"items":{"type":"string"},"type":"array"},)"
      R"("payload_ref":{"type":"string"},"session_id":)" + uuid +
      R"(},"required":["session_id","event_type"],"type":"object"},"name":"dag.event.append"},)"
      R"({"description":"Compute the Merkle root hash proving integrity of an entire session DAG","inputSchema":)" +
      session_only + R"(,"name":"dag.merkle.root"},)"
      R"({"description":"Dehydrate a session: collapse to summary + commit to permanent storage","inputSchema":)" +
      session_only + R"(,"name":"dag.dehydration.trigger"},)"
      "{\"description\":\"Append multiple event vertices in a single batch call (amortized lock, 10\u00d7 less contention)\","
      R"("inputSchema":{"properties":{"requests":{)" + item_with(uuid) +
      R"(}},"required":["requests"],"type":"object"},"name":"dag.event.append_batch"},)"
      "{\"description\":\"Dehydrate multiple sessions concurrently (N sessions \u2192 1 provenance RPC)\","
      R"("inputSchema":{"properties":{"session_ids":{"items":)" + uuid +
      R"(,"type":"array"}},"required":["session_ids"],"type":"object"},"name":"dag.dehydration.trigger_batch"},)"
      R"({"description":"Coordinated bulk ingest: create session + batch append + optional dehydrate in one call",)"
      R"("inputSchema":{"properties":{"dehydrate":{"default":false,"type":"boolean"},"description":{"type":"string"},)"
      R"("events":{)" + item_with(R"({"type":"string"})") +
      R"(},"session_type":{"enum":["General"],"type":"string"}},"required":["session_type","events"],"type":"object"},)"
      R"("name":"dag.pipeline.ingest"},)"
      R"({"description":"Check dravoLumen service health, uptime, and version","inputSchema":{"properties":{},"type":"object"},)"
      R"("name":"health.check"},)"
      R"({"description":"List all capabilities this tarvel exposes with cost and dependency info",)"
      R"("inputSchema":{"properties":{},"type":"object"},"name":"capabilities.list"}])";
  EXPECT_EQ(call("tools.list", "5"), result_line(tools));
  EXPECT_EQ(call("mcp.tools.list"), result_line(tools));
}

TEST_F(DispatcherTest, ToolCalls) {
  // Creating one session first is what makes active_sessions 1 in the health text below.
  const std::string session = text("dag.session.create", "{}");
  const std::string health = R"({"active_sessions":1,"healthy":true,"max_store_bytes":<n>,"state":"running",)"
                             R"("store_bytes":0,"total_vertices":0,"uptime_seconds":<n>})";
  // Missing arguments and arguments of the wrong kind fail differently: without arguments the
  // Merkle tool reports the missing session_id, with an array it reports that params must be an
  // object. The health check accepts even a number.
  const testing::AnswerCase calls[] = {
      {"tools.call", R"({"name":"status"})", result_line(health)},
      {"tools.call", R"({"name":"health.check","arguments":5})", result_line(health)},
      {"tools.call", R"({"name":"dag.merkle.root"})", error_line(-32602, "missing or invalid 'session_id'")},
      {"tools.call", R"({"name":"dag.merkle.root","arguments":[]})", error_line(-32602, "params must be an object")},
  };
  expect_answers(calls);
  // The session has no vertices yet, and its root is then 32 zero bytes, written as 64 hex zeros.
  // The tool name is an alias, so tool names resolve through aliases as method names do.
  EXPECT_EQ(call("tools.call", R"({"name":"provenance.merkle.root","arguments":{"session_id":")" + session + "\"}}"),
            result_line("\"" + std::string(64, '0') + "\""));
  EXPECT_EQ(call("tools.call", R"({"name":"dravolumen.dag.merkle.root"})"),
            error_line(-32602, "missing or invalid 'session_id'"));
  // The failed look-up reuses the method-not-found error with its own text in place of the method
  // name, which is why both phrases appear in the message.
  EXPECT_EQ(call("tools.call", R"({"name":"nope"})"), error_line(-32601, "Method not found: tool not found: nope"));
  EXPECT_EQ(call("tools.call", R"({"name":5})"), error_line(-32602, "missing or invalid 'name'"));
  EXPECT_EQ(call("tools.call", "[]"), error_line(-32602, "params must be an object"));
  for (const char* listed : {"dag.event.append_batch", "dag.dehydration.trigger_batch", "dag.pipeline.ingest"}) {
    EXPECT_EQ(call("mcp.tools.call", fmt::format(R"({{"name":"{}","arguments":{{"session_type":"General","events":[]}}}})", listed)),
              error_line(-32601, fmt::format("Method not found: tool not found: {}", listed)));
  }
}

// A discovery service that knows no provider, answering at once until hold(), then only once
// released.
class GatedSigningSource final : public std::enable_shared_from_this<GatedSigningSource> {
 public:
  // The callback holds a shared_ptr to the source, so the source lives as long as whoever keeps
  // the callback. The object must already be owned by a shared_ptr, or shared_from_this() throws.
  core::DiscoveryRegistry::Exchange exchange() {
    return [self = shared_from_this()](const core::TransportEndpoint&, const core::Capability&, std::string_view)
               -> std::expected<core::DiscoveryResponse, core::DiscoverySourceError> {
      std::unique_lock lock(self->mutex_);
      // Set before the wait and under the mutex, so once wait_entered() reports true after hold(),
      // a look-up has reached the gate and is held there until release().
      self->entered_ = true;
      self->changed_.notify_all();
      // Waiting gives up the mutex, which lets the other methods run meanwhile. There is no time
      // limit, so a test that calls hold() must also call release() or the calling thread stays
      // here.
      self->changed_.wait(lock, [&] { return self->open_; });
      return core::DiscoveryResponse{};
    };
  }
  // Returns false if no look-up arrives within ten seconds, so a broken test fails instead of
  // hanging.
  bool wait_entered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return entered_; });
  }
  void hold() {
    std::lock_guard lock(mutex_);
    // Clearing entered_ along with open_ forgets earlier look-ups, such as ones made while the
    // gate was open. Otherwise wait_entered() could return at once on account of an old one.
    open_ = false;
    entered_ = false;
  }
  void release() {
    std::lock_guard lock(mutex_);
    open_ = true;
    // One condition variable serves two kinds of waiters, those for entered_ and those for open_.
    // Waking only one could pick a thread whose condition has not changed.
    changed_.notify_all();
  }

 private:
  // Guards entered_ and open_.
  std::mutex mutex_;
  std::condition_variable changed_;
  // True once a look-up has arrived since construction or since the last hold().
  bool entered_ = false;
  bool open_ = true;
};

std::shared_ptr<DravoLumenRpcServer> server_with_source(const std::shared_ptr<GatedSigningSource>& source) {
  core::EngineIntegrations integrations;
  integrations.env = core::testing::env_of();
  // The exchange callback ignores the endpoint it is given, so the address only has to be present
  // and the callback opens no connection to it.
  integrations.discovery_source = core::endpoint::Tcp{"127.0.0.1", 1};
  integrations.discovery_exchange = source->exchange();
  auto engine = core::DagEngine::make(core::RpcConfig::defaults(core::testing::env_of()), std::move(integrations));
  // The engine has to be running before the server is used, or protected methods would be answered
  // with "not ready".
  EXPECT_TRUE(engine->start().has_value());
  return std::make_shared<DravoLumenRpcServer>(engine);
}

// `text` with every `from` replaced by `to`.
std::string replaced_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains the pattern still
  // ends: with "a" to "aa", "aXa" becomes "aaXa", the search goes on at 2, and the result is
  // "aaXaa". An empty pattern matches everywhere and would never end, so it leaves the text
  // unchanged.
  for (std::size_t at = text.find(from); !from.empty() && at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The same calls on a facade whose appends run inline (no discovery source) and on one whose
// appends go to the pool (a source that knows no signer): the same answers, once the session
// and vertex ids and the clock readings are named alike.
TEST_F(DispatcherTest, InlineAndPooledFacadeCallsAnswerAlike) {
  const std::shared_ptr<DravoLumenRpcServer> pooled = server_with_source(std::make_shared<GatedSigningSource>());
  // These stop the test on failure, because equal answers would prove nothing if both servers ran
  // appends in the same place.
  ASSERT_EQ(server_->placement(kRpcOperationIndex<request::AppendEvent>), CallPlace::Loop);
  ASSERT_EQ(pooled->placement(kRpcOperationIndex<request::AppendEvent>), CallPlace::ProviderPool);
  // The raw literal needs the # delimiter because the pattern itself contains a closing
  // parenthesis followed by a quote, which would end a plain one.
  const std::regex clock(R"#("(created_at|timestamp|uptime_seconds)":[0-9]+)#");
  std::vector<std::vector<std::string>> answers;
  for (const std::shared_ptr<DravoLumenRpcServer>& server : {server_, pooled}) {
    auto answer = [&](std::string_view method, const std::string& params) {
      return testing::response_text(dispatch(method, params, testing::own_user_caller(), &server));
    };
    const std::string session = std::string(std::get<boost::json::value>(*dispatch("dag.session.create", "{}", testing::own_user_caller(), &server)).as_string());
    // Left open on purpose of composition: each use adds further members or just the closing
    // brace.
    const std::string in_session = R"({"session_id":")" + session + "\"";
    const std::string appended = answer("dag.event.append", in_session + R"(,"event_type":"SessionStart","agent":"did:a","payload_ref":"abc"})");
    // The marker "result":" is 10 characters long, and the 64 hex digits of a 32-byte vertex id
    // follow it.
    const std::string vertex = appended.substr(appended.find("\"result\":\"") + 10, 64);
    const std::string of_vertex = in_session + R"(,"vertex_id":")" + vertex + "\"}";
    std::vector<std::string> seen{appended};
    // Order matters: the first entry appends a child of the vertex, and the later reads of
    // children, session and status see what the appends before them left behind. Its answer
    // becomes seen[1], since seen[0] already holds the first append.
    for (const auto& [method, params] : std::initializer_list<std::pair<std::string_view, std::string>>{
             {"dag.event.append", in_session + R"(,"event_type":{"SessionEnd":{"outcome":"Success"}},"agent":"did:a","parents":[")" + vertex + R"("],"metadata":[{"key":"k","value":"v"}]})"},
             {"dag.event.append", in_session + R"(,"event_type":"session_start"})"},
             {"dag.event.append", in_session + R"(,"event_type":"SessionStart","parents":["zz"]})"},
             {"dag.event.append", R"({"session_id":"00000000-0000-4000-8000-000000000000","event_type":"SessionStart"})"},
             {"dag.event.append", "[]"},
             {"dag.event.append", R"({"event_type":"SessionStart"})"},
             {"dag.event.append", in_session + R"(,"event_type":{"GameEvent":{"game_type":1}}})"},
             {"dag.vertex.get", of_vertex},
             {"dag.vertex.children", of_vertex},
             {"dag.session.get", in_session + "}"},
             {"dag.dehydration.status", in_session + "}"},
             {"health.check", ""},
         }) {
      // The clock readings become 0 but keep their member name through $1, so a renamed or missing
      // member still shows up as a difference.
      seen.push_back(std::regex_replace(answer(method, params), clock, "\"$1\":0"));
    }
    const std::string& chained = seen[1];
    // Copied out before the loop below rewrites seen[1], to which chained refers.
    const std::string next = chained.substr(chained.find("\"result\":\"") + 10, 64);
    for (std::string& text : seen) {
      // An id can appear as hex text or as an array of byte values, where 0aff... reads
      // [10,255,...]. Both forms are replaced, or the random session ids and the vertex ids would
      // make the two runs differ.
      for (const auto& [id, name] : {std::pair{session, std::string("S")}, std::pair{vertex, std::string("V")},
                                     std::pair{next, std::string("W")}, std::pair{testing::id_array(vertex), std::string("[V]")},
                                     std::pair{testing::id_array(next), std::string("[W]")}}) {
        text = replaced_all(std::move(text), id, name);
      }
    }
    answers.push_back(std::move(seen));
  }
  EXPECT_EQ(answers[0], answers[1]);
  // Two equal failures would pass the comparison above, so these pin the first two appends as
  // successes that returned a vertex id.
  EXPECT_EQ(answers[0][0], result_line("\"V\""));
  EXPECT_EQ(answers[0][1], result_line("\"W\""));
}

// One I/O thread: an append whose signing look-up blocks runs on the pool, so a session
// creation (inline-safe) dispatched after it on the same thread is answered meanwhile.
TEST_F(DispatcherTest, AFacadeCallThatBlocksLeavesTheIoThreadToInlineSafeCalls) {
  auto source = std::make_shared<GatedSigningSource>();
  const std::shared_ptr<DravoLumenRpcServer> server = server_with_source(source);
  const std::string session = std::string(std::get<boost::json::value>(*dispatch("dag.session.create", "{}", testing::own_user_caller(), &server)).as_string());
  // The gate closes only after the engine has started and the session exists, so the append below
  // is the call that meets it.
  source->hold();
  const CallerContext caller = testing::own_user_caller();
  boost::asio::io_context io;
  std::promise<HandlerResult> appended;
  std::promise<HandlerResult> created;
  // Named: GCC 12 destroys a temporary handed to a coroutine's by-value parameter twice.
  boost::json::value params =
      *core::json::parse(R"({"session_id":")" + session + R"(","event_type":"SessionStart","agent":"did:a"})");
  auto append = dispatch_method("dag.event.append", std::move(params), server, gate_, caller, pool_);
  boost::json::value empty = boost::json::object{};
  auto create = dispatch_method("dag.session.create", std::move(empty), server, gate_, caller, pool_);
  boost::asio::co_spawn(io, std::move(append), [&appended](std::exception_ptr, HandlerResult result) { appended.set_value(std::move(result)); });
  boost::asio::co_spawn(io, std::move(create), [&created](std::exception_ptr, HandlerResult result) { created.set_value(std::move(result)); });
  // A single thread runs the loop, and the append was spawned first. If its look-up blocked this
  // thread, the creation could not be answered.
  std::thread runner([&io] { io.run(); });
  // Not an ASSERT: returning from the test while runner is still joinable would terminate the
  // process.
  EXPECT_TRUE(source->wait_entered());
  // Taking the future after the runner has started is fine, as a promise keeps a value that was
  // set before.
  std::future<HandlerResult> creation = created.get_future();
  std::future<HandlerResult> appending = appended.get_future();
  EXPECT_EQ(creation.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // A zero timeout only polls. The append cannot have finished, because its look-up waits until
  // release().
  EXPECT_EQ(appending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Must come before the join: io.run() returns only when the append is done, and the append waits
  // for this.
  source->release();
  runner.join();
  EXPECT_TRUE(creation.get().has_value());
  EXPECT_TRUE(appending.get().has_value());
}

// Whole messages through the message processing and the servers' dispatcher: a hot append
// answered at once, a call whose handler is awaited, an unknown protected name and a stopped
// engine's refusal each answer as before, and each meets the gates once (one permissive WARN
// per protected call, none for the refusal, which stops at the readiness gate).
TEST_F(DispatcherTest, MessagesBegunOnTheCallingThreadMeetTheGatesOnce) {
  HandlerDispatcher dispatcher{pool_};
  const CallerContext caller = testing::own_user_caller();
  const auto answer = [&](const std::shared_ptr<DravoLumenRpcServer>& server, const std::string& line) {
    const JsonRpcScope scope{dispatcher, server, gate_, caller};
    // Each message gets its own io_context, so run() returns once this message is answered. The
    // scope and out outlive the coroutine because the lambda waits for it here.
    boost::asio::io_context io;
    std::string out;
    boost::json::value message = *core::json::parse(line);
    boost::asio::co_spawn(io, process_jsonrpc_message(std::move(message), 0, scope),
                          [&out](std::exception_ptr error, JsonRpcResponse response) {
                            // Thrown inside the completion handler, the exception leaves through
                            // io.run() and fails the test instead of being lost.
                            if (error) std::rethrow_exception(error);
                            out.clear();
                            response.append_to(out);
                          });
    io.run();
    return out;
  };
  constexpr std::string_view kPermissive = "unauthenticated call to protected method (permissive";
  const auto warnings = [&](const std::string& text) {
    std::size_t count = 0;
    for (std::size_t at = text.find(kPermissive); at != std::string::npos; at = text.find(kPermissive, at + 1)) ++count;
    return count;
  };
  // Installed before the session is created, so the warning of that call is part of the count
  // below.
  core::log::Capture capture;
  const std::string created = answer(server_, R"({"id":1,"jsonrpc":"2.0","method":"dag.session.create","params":{}})");
  const bj::value parsed = *core::json::parse(created);
  ASSERT_TRUE(parsed.as_object().at("result").is_string()) << created;
  const std::string session(parsed.as_object().at("result").as_string());
  const std::string append = R"({"id":2,"jsonrpc":"2.0","method":"dag.event.append","params":{"session_id":")" +
                             session + R"(","event_type":"SessionStart"}})";
  for (int i = 0; i < 2; ++i) {
    const std::string appended = answer(server_, append);
    EXPECT_TRUE(std::regex_match(appended, std::regex(R"re(\{"id":2,"jsonrpc":"2.0","result":"[0-9a-f]{64}"\})re")))
        << appended;
  }
  // The id is echoed with its type: a string id comes back as a string.
  EXPECT_EQ(answer(server_, R"({"id":"n","jsonrpc":"2.0","method":"dag.nope"})"),
            R"({"error":{"code":-32601,"data":"method not found: dag.nope","message":"Method not found: dag.nope"},"id":"n","jsonrpc":"2.0"})");
  // One warning for the creation, two for the appends and one for the unknown name: 1 + 2 + 1 = 4.
  // A second pass through the gate for a call would raise the number.
  EXPECT_EQ(warnings(capture.text()), 4u) << capture.text();

  // Drops the four warnings counted so far, so that the zero expected below concerns only the
  // refused call.
  capture.clear();
  // This engine is never started and does not know the session named in the message. That makes no
  // difference, since the readiness gate refuses the call before params matter.
  const std::shared_ptr<DravoLumenRpcServer> stopped = std::make_shared<DravoLumenRpcServer>(make_engine(false));
  EXPECT_EQ(answer(stopped, append),
            R"({"error":{"code":-32002,"data":"not ready","message":"not ready"},"id":2,"jsonrpc":"2.0"})");
  EXPECT_EQ(warnings(capture.text()), 0u) << capture.text();
  EXPECT_TRUE(capture.contains("rejected: tarvel not ready")) << capture.text();
}

}  // namespace dispatcher_test
}  // namespace dravolumen::rpc
