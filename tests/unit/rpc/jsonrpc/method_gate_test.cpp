/*
 * Checks the decision whether a caller may run a JSON-RPC method, from the parts it is built of up
 * to the whole. The mode comes from an environment lookup, exempt names pass at once, and a
 * protected name is judged by the caller's origin, its token, the claims found for that token and
 * the mode. A refusal is returned as the method's name and an allowed call as an empty optional,
 * with log lines as the second thing compared. The remaining tests cover taking the token out of
 * the parameters and the answers that tell a caller about its own context.
 */
#include "rpc/jsonrpc/method_gate.hpp"

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/base/log.hpp"
#include "core/codec/json.hpp"

namespace dravolumen::rpc {
namespace method_gate_test {

// Answers for DRAVOLUMEN_AUTH_MODE alone, with nullopt standing for an unset variable. The value
// is captured by copy, so the lookup outlives the argument.
core::EnvLookup auth_env(std::optional<std::string> value) {
  return [value](std::string_view name) -> std::optional<std::string> {
    if (name == "DRAVOLUMEN_AUTH_MODE") return value;
    return std::nullopt;
  };
}

// A caller whose token has been verified, which is what filled claims mean to the gate. Origin
// keeps its default, logged as Unix, and the last claim, the expiry, is left unset.
CallerContext with_scopes(std::vector<std::string> scopes) {
  CallerContext context;
  context.bearer_token = "t";
  context.claims = TokenClaims{"svc-a", std::move(scopes), std::nullopt};
  return context;
}

// Letter case is ignored but white space is not trimmed: " strict" and "strict " both fall back to
// permissive, as do an unset, an empty and an unknown value.
TEST(AuthModeFromEnv, OnlyTheThreeWordsInAnyCaseEnforce) {
  const std::pair<std::optional<std::string>, AuthMode> cases[] = {
      {std::nullopt, AuthMode::Permissive}, {"", AuthMode::Permissive},
      {"STRICT", AuthMode::Enforced},       {"Enforce", AuthMode::Enforced},
      {"enforced", AuthMode::Enforced},     {" strict", AuthMode::Permissive},
      {"strict ", AuthMode::Permissive},    {"permissive", AuthMode::Permissive},
      {"yes", AuthMode::Permissive},
  };
  for (const auto& [value, mode] : cases) EXPECT_EQ(auth_mode_from_env(auth_env(value)), mode) << value.value_or("<unset>");
}

// Names are matched with their case, and the only prefix is "health." with its dot, so "health."
// alone is exempt while "healthz" is not. Unknown names and the empty name count as protected, so
// a new method is gated until it is listed as exempt.
TEST(IsProtectedMethod, ExemptNamesAreExactAndHealthPrefixed) {
  for (std::string_view name : {"ping", "check", "health", "status", "auth.mode", "auth.check", "tools.list",
                                "identity.get", "auth.peer_info", "mcp.tools.list", "capability.list",
                                "capabilities.list", "tarvel.capabilities", "health.", "health.liveness",
                                "health.check"}) {
    EXPECT_FALSE(is_protected_method(name)) << name;
  }
  for (std::string_view name : {"healthz", "Health.check", "PING", "dag.session.create", "no.such.method", "",
                                "auth.mode.x", "dravolumen.ping"}) {
    EXPECT_TRUE(is_protected_method(name)) << name;
  }
}

// A scope ending in ".*" covers a method that starts with the part before it and goes on with a
// dot. That is why "dag.*" rejects "dagger.list" and plain "dag". A scope without a star must
// equal the method exactly and does not cover what lies below it.
TEST(ScopeCovers, WildcardPrefixNeedsADotAfterIt) {
  struct Case { std::string_view scope, method; bool covers; };
  const Case cases[] = {
      {"*", "anything", true},
      {"dag.*", "dag.session.create", true},
      {"dag.*", "dag.x", true},
      {"dag.*", "dag", false},
      {"dag.*", "dag.", true},  // longer than "dag", and "." follows it
      {"dag.*", "dagger.list", false},
      {"dag.session.get", "dag.session.get", true},
      {"dag.session.get", "dag.session.getx", false},
      {".*", ".a", true},
      {"dag", "dag.session.get", false},
  };
  for (const auto& c : cases) EXPECT_EQ(scope_covers(c.scope, c.method), c.covers) << c.scope << " / " << c.method;
}

TEST(CheckMethodAccess, DecidesByOriginClaimsTokenAndMode) {
  struct Case {
    const char* name;
    AuthMode mode;
    std::string_view method;
    CallerContext context;
    bool allowed;
    std::string log;
  };
  CallerContext zelq;
  zelq.origin = CallerOrigin::ZelqAuthenticated;
  // A token without claims would be refused from another origin; the handshake decides first, so
  // this one is not looked at.
  zelq.bearer_token = "ignored";
  CallerContext failed_token;
  // An empty token is still a token. Having no claims, it counts as failed and is refused even in
  // permissive mode, where sending no token would be allowed.
  failed_token.bearer_token = "";
  CallerContext unchecked;
  unchecked.bearer_token = "t";
  // A token marked as unchecked is treated like no token: allowed with a warning in permissive
  // mode, refused in enforced mode.
  unchecked.token_unchecked = true;
  CallerContext remote;
  remote.origin = CallerOrigin::Remote;
  // 4 + 296 = 300 bytes, the size that the shortened log field must report.
  const std::string long_method = "dag." + std::string(296, 'x');
  // Keep the order of the permissive rows, as their warnings are tested against the call just
  // before. Claims are binding in both modes: a scope that does not cover the method is refused in
  // permissive mode too.
  const Case cases[] = {
      {"exempt, enforced", AuthMode::Enforced, "health.check", {}, true, ""},
      {"no token, enforced", AuthMode::Enforced, "dag.session.create", {}, false,
       "WARN method gate: REJECTED unauthenticated call to protected method method=dag.session.create origin=Unix"},
      {"no token, permissive", AuthMode::Permissive, "dag.session.create", {}, true,
       "WARN method gate: unauthenticated call to protected method (permissive — allowing) "
       "method=dag.session.create origin=Unix"},
      {"unchecked token, permissive", AuthMode::Permissive, "dag.session.create", unchecked, true,
       "unauthenticated call to protected method (permissive — allowing)"},
      // The permissive warning is the line of its own call after a call of the same method from
      // another origin, of another method, and of a method too long to keep whole.
      {"same method, another origin", AuthMode::Permissive, "dag.session.create", remote, true,
       "WARN method gate: unauthenticated call to protected method (permissive — allowing) "
       "method=dag.session.create origin=Remote"},
      {"another method, same origin", AuthMode::Permissive, "dag.session.get", remote, true,
       "WARN method gate: unauthenticated call to protected method (permissive — allowing) "
       "method=dag.session.get origin=Remote"},
      {"long method", AuthMode::Permissive, long_method, {}, true,
       "method=\"" + long_method.substr(0, core::log::kMaxFieldBytes) + "…(300 bytes)\" origin=Unix"},
      {"after a long method", AuthMode::Permissive, "dag.session.get", remote, true,
       "WARN method gate: unauthenticated call to protected method (permissive — allowing) "
       "method=dag.session.get origin=Remote"},
      {"unchecked token, enforced", AuthMode::Enforced, "dag.session.create", unchecked, false, "REJECTED"},
      {"remote, permissive", AuthMode::Permissive, "dag.x", remote, true, "origin=Remote"},
      {"unknown name, enforced", AuthMode::Enforced, "foo.bar", {}, false, "REJECTED"},
      {"handshake", AuthMode::Enforced, "dag.session.create", zelq, true,
       "TRACE method gate: ZELQ-authenticated caller — family-trusted method=dag.session.create"},
      {"failed token, permissive", AuthMode::Permissive, "dag.session.create", failed_token, false,
       "WARN method gate: token present but verification failed method=dag.session.create origin=Unix"},
      {"dag.* covers", AuthMode::Enforced, "dag.event.append", with_scopes({"dag.*"}), true, ""},
      {"dag.* not dag", AuthMode::Permissive, "dag", with_scopes({"dag.*"}), false,
       "WARN method gate: token scope does not cover method method=dag subject=svc-a"},
      {"dag.* not dagger", AuthMode::Enforced, "dagger.list", with_scopes({"dag.*"}), false, "scope does not cover"},
      {"second scope", AuthMode::Enforced, "dag.session.get", with_scopes({"x.*", "dag.session.get"}), true, ""},
      {"empty scopes", AuthMode::Permissive, "dag.session.get", with_scopes({}), false, "scope does not cover"},
      {"star", AuthMode::Enforced, "anything.at.all", with_scopes({"*"}), true, ""},
  };
  for (const auto& c : cases) {
    // A new capture for each row keeps one row's log from answering for another's.
    core::log::Capture capture;
    const auto refused = check_method_access(c.mode, c.method, c.context);
    // The result is empty when the call is allowed, hence the negation.
    EXPECT_EQ(!refused.has_value(), c.allowed) << c.name;
    if (refused) {
      EXPECT_EQ(*refused, c.method) << c.name;
    }
    // An empty expectation demands silence: exempt calls and calls covered by a scope must log
    // nothing.
    if (c.log.empty()) {
      EXPECT_EQ(capture.text(), "") << c.name;
    } else {
      EXPECT_TRUE(capture.contains(c.log)) << c.name << ": " << capture.text();
    }
    // A protected name gets the same answer and the same log from the check that starts
    // after the exemption.
    if (is_protected_method(c.method)) {
      // The first log is saved and the capture emptied, so the second check is compared on its own
      // output. Exempt names are left out, because the second function does not know the exemption
      // and could refuse them.
      const std::string logged = capture.text();
      capture.clear();
      EXPECT_EQ(check_protected_method_access(c.mode, c.method, c.context), refused) << c.name;
      EXPECT_EQ(capture.text(), logged) << c.name;
    }
  }
}

// Only a member at the top level of an object is taken: arrays, plain strings and nested objects
// come back unchanged. A number or null is removed but gives no token, while an empty string gives
// an empty token, which the gate then refuses as failed.
TEST(BearerTokenFromParams, RemovesTheMemberWhateverItsValue) {
  struct Case { std::string_view params, after; std::optional<std::string> token; };
  const Case cases[] = {
      {R"({"_bearer_token":"abc","session_id":"s"})", R"({"session_id":"s"})", "abc"},
      {R"({"_bearer_token":7,"a":1})", R"({"a":1})", std::nullopt},
      {R"({"_bearer_token":null})", R"({})", std::nullopt},
      {R"({"_bearer_token":""})", R"({})", ""},
      {R"(["_bearer_token","abc"])", R"(["_bearer_token","abc"])", std::nullopt},
      {R"("abc")", R"("abc")", std::nullopt},
      {R"({"a":{"_bearer_token":"inner"}})", R"({"a":{"_bearer_token":"inner"}})", std::nullopt},
  };
  for (const auto& c : cases) {
    boost::json::value params = *core::json::parse(c.params);
    EXPECT_EQ(bearer_token_from_params(params), c.token) << c.params;
    // The parameters are changed in place, so they are serialized after the call to show that the
    // token is gone before a method could see it.
    EXPECT_EQ(core::json::serialize(params), c.after) << c.params;
  }
}

TEST(AuthAnswers, ShowWhatTheContextHolds) {
  EXPECT_EQ(core::json::serialize(auth_mode(AuthMode::Enforced)), R"({"mode":"enforced"})");
  EXPECT_EQ(core::json::serialize(auth_mode(AuthMode::Permissive)), R"({"mode":"permissive"})");

  CallerContext none;
  EXPECT_EQ(core::json::serialize(auth_check(AuthMode::Enforced, none)),
            R"({"authenticated":false,"enforcement":"enforced","verified":false})");
  // Sending a token is enough for "authenticated"; "verified" also needs claims. This caller has
  // the one without the other.
  CallerContext unverified;
  unverified.bearer_token = "t";
  EXPECT_EQ(core::json::serialize(auth_check(AuthMode::Permissive, unverified)),
            R"({"authenticated":true,"enforcement":"permissive","verified":false})");
  CallerContext verified = with_scopes({"dag.*", "*"});
  EXPECT_EQ(core::json::serialize(auth_check(AuthMode::Permissive, verified)),
            R"({"authenticated":true,"enforcement":"permissive","scopes":["dag.*","*"],"subject":"svc-a","verified":true})");
  // The remaining lifetime is optional in the claims and appears in the answer only when it is
  // set.
  verified.claims->expires_in = 60;
  EXPECT_EQ(core::json::serialize(auth_check(AuthMode::Enforced, verified)),
            R"({"authenticated":true,"enforcement":"enforced","expires_in":60,"scopes":["dag.*","*"],"subject":"svc-a","verified":true})");

  CallerContext unix_peer;
  unix_peer.peer = PeerCredentials{1000, 100, 4242};
  EXPECT_EQ(core::json::serialize(auth_peer_info(unix_peer)),
            R"({"has_token":false,"origin":"Unix","peer_gid":100,"peer_pid":4242,"peer_uid":1000})");
  // A peer without a process id keeps its uid and gid, and peer_pid is left out rather than
  // written as null.
  unix_peer.peer->pid.reset();
  unix_peer.bearer_token = "t";
  EXPECT_EQ(core::json::serialize(auth_peer_info(unix_peer)),
            R"({"has_token":true,"origin":"Unix","peer_gid":100,"peer_uid":1000})");
  // With no peer credentials at all, the peer members are missing and the origin still tells where
  // the call came from.
  CallerContext loopback;
  loopback.origin = CallerOrigin::Loopback;
  EXPECT_EQ(core::json::serialize(auth_peer_info(loopback)), R"({"has_token":false,"origin":"Loopback"})");
  for (auto [origin, text] : {std::pair{CallerOrigin::ZelqAuthenticated, "ZelqAuthenticated"},
                              std::pair{CallerOrigin::Remote, "Remote"}}) {
    EXPECT_EQ(caller_origin_text(origin), text);
  }
}

}  // namespace method_gate_test
}  // namespace dravolumen::rpc
