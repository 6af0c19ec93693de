#include "rpc/jsonrpc/dispatcher.hpp"

#include <set>

#include "core/base/log.hpp"
#include "core/engine/lifecycle.hpp"
#include "rpc/method_table.hpp"
#include "unit/rpc/jsonrpc/dispatch_test_support.hpp"
#include "unit/core/fault_seam.hpp"

namespace dravolumen::rpc {
namespace dispatcher_test {

namespace bj = boost::json;
using testing::error_line;
using testing::result_line;

class DispatcherTest : public testing::DispatchFixture {};

// The value with its clock-dependent members set to 0.
std::string without_clock(bj::value value) {
  for (const char* key : {"uptime_s", "uptime_seconds"}) {
    if (bj::value* member = value.as_object().if_contains(key)) *member = 0;
  }
  return core::json::serialize(value);
}

TEST_F(DispatcherTest, HealthAnswersOnAFreshEngine) {
  EXPECT_EQ(without_clock(ok("ping", "5")), R"({"status":"alive","tarvel":"dravolumen","uptime_s":0,"version":"0.14.17"})");
  EXPECT_EQ(without_clock(ok("dravolumen.health.check", "5")),
            R"({"active_sessions":0,"healthy":true,"state":"running","total_vertices":0,"uptime_seconds":0})");
  EXPECT_EQ(call("health.readiness", "5"), result_line(R"({"status":"ready","tarvel":"dravolumen","version":"0.14.17"})"));
  EXPECT_EQ(call("health.metrics"),
            result_line(R"({"dehydrations_completed":0,"queries_executed":0,"sessions_created":0,"sessions_resolved":0,)"
                        R"("slices_checked_out":0,"vertices_appended":0})"));
  for (const char* alias : {"health", "health.liveness", "dravo_lumen.ping"}) {
    EXPECT_EQ(without_clock(ok(alias)), without_clock(ok("ping"))) << alias;
  }
  for (const char* alias : {"check", "status"}) {
    EXPECT_EQ(without_clock(ok(alias)), without_clock(ok("health.check"))) << alias;
  }
}

TEST_F(DispatcherTest, NamesWithoutARouteAnswerWithTheNameAsSent) {
  for (const char* name : {"health.nothing", "DAG.SESSION.LIST", "dravolumen.provenance.event.append", "dravolumen.",
                           "dag.session.list ", ""}) {
    EXPECT_EQ(call(name, "{}"), error_line(-32601, "Method not found: " + std::string(name))) << name;
  }
}

TEST_F(DispatcherTest, PrefixesAndAliasesReachTheSameHandler) {
  for (const char* name : {"dag.session.create", "dravolumen.dag.session.create", "dravo_lumen.dag.session.create",
                           "provenance.session.create"}) {
    EXPECT_EQ(text(name, "{}").size(), 36u) << name;
  }
  EXPECT_EQ(ok("dag.session.list").as_array().size(), 4u);
  // Every routed name answers something other than method-not-found, and there are 51 of them.
  std::set<std::string_view> names(routed_method_names().begin(), routed_method_names().end());
  EXPECT_EQ(names.size(), 51u);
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
    core::FaultSeam::set_state(*engine, state);
    const auto idle = std::make_shared<DravoLumenRpcServer>(engine);
    core::log::Capture capture;
    for (const auto& [method, expected] : asked) {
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
  const CallerContext caller = testing::own_user_caller();
  EXPECT_EQ(testing::response_text(dispatch("dag.session.list", "", caller, nullptr, &enforced)),
            error_line(-32001, "permission denied: method 'dag.session.list' requires a capability token"));
  EXPECT_EQ(testing::response_text(dispatch("no.such.method", "", caller, nullptr, &enforced)),
            error_line(-32001, "permission denied: method 'no.such.method' requires a capability token"));
  EXPECT_EQ(testing::response_text(dispatch("auth.check", "", caller, nullptr, &enforced)),
            result_line(R"({"authenticated":false,"enforcement":"enforced","verified":false})"));
  // A verified token covering the tool call but not the tool's method is refused for the tool.
  CallerContext scoped = caller;
  scoped.bearer_token = "t";
  scoped.claims = TokenClaims{"me", {"tools.call"}, std::nullopt};
  EXPECT_EQ(testing::response_text(dispatch("tools.call", R"({"name":"dag.event.append","arguments":{}})", scoped,
                                            nullptr, &enforced)),
            error_line(-32001, "permission denied: method 'dag.event.append' requires a capability token"));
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
  for (const bj::key_value_pair* member : core::json::sorted_members(object)) keys.emplace_back(member->key());
  EXPECT_EQ(keys, (std::vector<std::string>{"capabilities", "consumed_capabilities", "cost_estimates", "count",
                                            "descriptors", "methods", "operation_dependencies", "protocol",
                                            "provided_capabilities", "tarvel", "transport", "version"}));
  EXPECT_EQ(object.at("count"), 42);
  EXPECT_EQ(object.at("capabilities"), object.at("methods"));
  EXPECT_EQ(core::json::serialize(object.at("cost_estimates").at("dag.dehydration.trigger_batch")),
            R"({"cpu":"high","latency_ms":100})");
  EXPECT_EQ(core::json::serialize(object.at("cost_estimates").at("dag.slice.checkout")), R"({"cpu":"medium","latency_ms":10})");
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
  const std::string event_item =
      R"("items":{"properties":{"agent":{"type":"string"},"event_type":{"type":"string"},)"
      R"("parents":{"items":{"type":"string"},"type":"array"},"session_id":{SESSION}},)"
      R"("required":["session_id","event_type"],"type":"object"},"type":"array")";
  const auto item_with = [&](std::string_view session) {
    std::string item = event_item;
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
  const std::string session = text("dag.session.create", "{}");
  const std::string health = R"({"active_sessions":1,"healthy":true,"state":"running","total_vertices":0,"uptime_seconds":<n>})";
  const testing::AnswerCase calls[] = {
      {"tools.call", R"({"name":"status"})", result_line(health)},
      {"tools.call", R"({"name":"health.check","arguments":5})", result_line(health)},
      {"tools.call", R"({"name":"dag.merkle.root"})", error_line(-32602, "missing or invalid 'session_id'")},
      {"tools.call", R"({"name":"dag.merkle.root","arguments":[]})", error_line(-32602, "params must be an object")},
  };
  expect_answers(calls);
  EXPECT_EQ(call("tools.call", R"({"name":"provenance.merkle.root","arguments":{"session_id":")" + session + "\"}}"),
            result_line("\"" + std::string(64, '0') + "\""));
  EXPECT_EQ(call("tools.call", R"({"name":"dravolumen.dag.merkle.root"})"),
            error_line(-32602, "missing or invalid 'session_id'"));
  EXPECT_EQ(call("tools.call", R"({"name":"nope"})"), error_line(-32601, "Method not found: tool not found: nope"));
  EXPECT_EQ(call("tools.call", R"({"name":5})"), error_line(-32602, "missing or invalid 'name'"));
  EXPECT_EQ(call("tools.call", "[]"), error_line(-32602, "params must be an object"));
  for (const char* listed : {"dag.event.append_batch", "dag.dehydration.trigger_batch", "dag.pipeline.ingest"}) {
    EXPECT_EQ(call("mcp.tools.call", fmt::format(R"({{"name":"{}","arguments":{{"session_type":"General","events":[]}}}})", listed)),
              error_line(-32601, fmt::format("Method not found: tool not found: {}", listed)));
  }
}

}  // namespace dispatcher_test
}  // namespace dravolumen::rpc
