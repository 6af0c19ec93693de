#include "rpc/jsonrpc/dispatcher.hpp"

#include <set>

#include "core/base/log.hpp"
#include "rpc/method_table.hpp"
#include "unit/rpc/jsonrpc/dispatch_test_support.hpp"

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

TEST_F(DispatcherTest, ProtectedNamesWaitForARunningEngine) {
  auto idle = std::make_shared<DravoLumenRpcServer>(make_engine(false));
  core::log::Capture capture;
  EXPECT_EQ(testing::response_text(dispatch("dag.session.list", "", testing::own_user_caller(), &idle)),
            error_line(-32002, "not ready"));
  EXPECT_TRUE(capture.contains("WARN rejected: tarvel not ready method=dag.session.list state=created")) << capture.text();
  // A protected name without a route meets the readiness gate before the routing.
  EXPECT_EQ(testing::response_text(dispatch("no.such.method", "", testing::own_user_caller(), &idle)),
            error_line(-32002, "not ready"));
  EXPECT_EQ(testing::response_text(dispatch("tools.call", "{}", testing::own_user_caller(), &idle)),
            error_line(-32002, "not ready"));
  EXPECT_EQ(testing::response_text(dispatch("health.readiness", "", testing::own_user_caller(), &idle)),
            result_line(R"({"status":"not_ready","tarvel":"dravolumen","version":"0.14.17"})"));
  EXPECT_EQ(testing::response_text(dispatch("auth.mode", "", testing::own_user_caller(), &idle)),
            result_line(R"({"mode":"permissive"})"));
  EXPECT_EQ(testing::response_text(dispatch("health.nothing", "", testing::own_user_caller(), &idle)),
            error_line(-32601, "Method not found: health.nothing"));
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

TEST_F(DispatcherTest, ToolsListAdvertisesWhatTheHandlersAccept) {
  const bj::value tools = ok("tools.list");
  EXPECT_EQ(core::json::serialize(ok("mcp.tools.list")), core::json::serialize(tools));
  ASSERT_EQ(tools.as_array().size(), 9u);
  EXPECT_EQ(core::json::serialize(tools.at(0).at("inputSchema").at("properties").at("session_type")),
            R"({"default":"General","enum":["General"],"type":"string"})");
  EXPECT_EQ(core::json::serialize(tools.at(4).at("inputSchema").at("required")), R"(["requests"])");
  EXPECT_TRUE(tools.at(4).at("inputSchema").at("properties").as_object().contains("requests"));
  const bj::value& pipeline = tools.at(6).at("inputSchema");
  EXPECT_EQ(core::json::serialize(pipeline.at("required")), R"(["session_type","events"])");
  EXPECT_EQ(core::json::serialize(pipeline.at("properties").at("session_type")), R"({"enum":["General"],"type":"string"})");
  EXPECT_EQ(core::json::serialize(pipeline.at("properties").at("dehydrate")), R"({"default":false,"type":"boolean"})");
}

TEST_F(DispatcherTest, ToolCalls) {
  const std::string session = text("dag.session.create", "{}");
  EXPECT_NE(call("tools.call", R"({"name":"status"})").find("\"healthy\":true"), std::string::npos);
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
