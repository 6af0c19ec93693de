/*
 * Checks how a capability token is verified by asking a signing provider, first as pure text
 * handling and then through a whole verifier. Tests on kNow feed single answer lines to the
 * reader; the fixture's tests run token, discovery, provider call and answer reading in sequence.
 * The fixture joins a scripted discovery source, a registry and a hand-moved monotonic clock, so
 * cache ages are exact and most tests open no socket. Later tests swap in the real call over a
 * Unix socket, or bounds on share, stop and time limits. Captured log text tells refusals apart,
 * since the returned result carries no reason.
 */
#include "rpc/jsonrpc/capability_verifier.hpp"

#include <atomic>
#include <future>
#include <limits>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "unit/core/clients/scripted_exchange.hpp"
#include "unit/core/clients/transport/line_server.hpp"

#include "core/base/log.hpp"
#include "rpc/net/worker_pool.hpp"

namespace dravolumen::rpc {
namespace capability_verifier_test {

// Expiry times in the answer cases are set around this second: 1699999999 is already past,
// 1700000000 is still accepted, and 1700000060 leaves 60 seconds.
constexpr std::int64_t kNow = 1'700'000'000;

// An answer that breaks several rules reports the first one reached, so the texts also fix the
// order of the checks. An error member wins over a valid result, and its mere presence counts,
// even as null. After that, valid must be the JSON value true; the string "true" is refused before
// claims or scopes matter.
TEST(VerifyAnswer, EachStepHasItsText) {
  // Scopes must be arrays; a space-separated string does not qualify. Inside claims, a string
  // under scope ends the search, so the good scopes array beside it is not used. A present exp has
  // to be a number: null, a quoted number and an array are refused rather than read as having no
  // expiry, and negative or huge negative numbers count as expired.
  const std::pair<std::string_view, std::string_view> failures[] = {
      {"nope", "not valid JSON: expected value at line 1 column 1"},
      {R"({"result":{"valid":true},"error":{}})", "JSON-RPC error response"},
      {R"({"error":null})", "JSON-RPC error response"},
      {R"({"id":1})", "missing result field"},
      {R"([1])", "missing result field"},
      {R"({"result":{"valid":false,"claims":{"sub":"a"},"scopes":["*"]}})", "token marked invalid by provider"},
      {R"({"result":{"valid":"true","claims":{"sub":"a"},"scopes":["*"]}})", "token marked invalid by provider"},
      {R"({"result":{"claims":{"sub":"a"},"scopes":["*"]}})", "token marked invalid by provider"},
      {R"({"result":true})", "token marked invalid by provider"},
      {R"({"result":{"valid":true,"scopes":["*"]}})", "missing claims"},
      {R"({"result":{"valid":true,"claims":{"sub":5},"scopes":["*"]}})", "missing subject (sub)"},
      {R"({"result":{"valid":true,"claims":"a","scopes":["*"]}})", "missing subject (sub)"},
      {R"({"result":{"valid":true,"claims":{"sub":"a"}}})", "missing scopes"},
      {R"({"result":{"valid":true,"claims":{"sub":"a"},"scope":"dag.* x"}})", "missing scopes"},
      {R"({"result":{"valid":true,"claims":{"sub":"a","scope":"x","scopes":["*"]}}})", "missing scopes"},
      {R"({"result":{"valid":true,"claims":{"sub":"a","exp":1699999999},"scopes":["*"]}})", "token expired"},
      {R"({"result":{"valid":true,"claims":{"sub":"a","exp":-5},"scopes":["*"]}})", "token expired"},
      {R"({"result":{"valid":true,"claims":{"sub":"a","exp":1.6e9},"scopes":["*"]}})", "token expired"},
      {R"({"result":{"valid":true,"claims":{"sub":"a","exp":1699999999.5},"scopes":["*"]}})", "token expired"},
      {R"({"result":{"valid":true,"claims":{"sub":"a","exp":-1e300},"scopes":["*"]}})", "token expired"},
      {R"({"result":{"valid":true,"claims":{"sub":"a","exp":"1800000000"},"scopes":["*"]}})", "exp is not a number"},
      {R"({"result":{"valid":true,"claims":{"sub":"a","exp":null},"scopes":["*"]}})", "exp is not a number"},
      {R"({"result":{"valid":true,"claims":{"sub":"a","exp":true},"scopes":["*"]}})", "exp is not a number"},
      {R"({"result":{"valid":true,"claims":{"sub":"a","exp":[1800000000]},"scopes":["*"]}})", "exp is not a number"},
  };
  for (const auto& [line, text] : failures) {
    auto claims = read_verify_answer(line, kNow);
    // Stops the test here, because reading error() from a result that holds claims would be
    // undefined.
    ASSERT_FALSE(claims.has_value()) << line;
    EXPECT_EQ(claims.error(), text) << line;
  }
}

// Accepted answers show where scopes are taken from and how expiry becomes a remaining time. An
// empty scopes array in the result is passed over for scope, while a filled one wins and keeps its
// order. The members of claims serve when the result has neither, and entries that are not strings
// are dropped, so [1,"d",null] gives just "d".
TEST(VerifyAnswer, ScopesComeFromTheFirstQualifyingMember) {
  struct Case { std::string_view line; std::vector<std::string> scopes; std::optional<std::uint64_t> expires_in; };
  // Remaining time is exp minus kNow in whole seconds: 1700000060.9 gives 60, and an exp equal to
  // kNow gives 0, not a refusal. Without exp there is no value at all, which differs from 0. A
  // floating 1e300 saturates to the largest 64-bit value, while the largest 64-bit integer is
  // still read exactly and has kNow subtracted.
  const Case cases[] = {
      {R"({"result":{"valid":true,"claims":{"sub":"svc-a"},"scope":["dag.*"]}})", {"dag.*"}, std::nullopt},
      {R"({"result":{"valid":true,"claims":{"sub":"svc-a"},"scopes":[],"scope":["*"]}})", {"*"}, std::nullopt},
      {R"({"result":{"valid":true,"claims":{"sub":"svc-a"},"scopes":["b","a"],"scope":["*"]}})", {"b", "a"}, std::nullopt},
      {R"({"result":{"valid":true,"claims":{"sub":"svc-a","scope":["c"]}}})", {"c"}, std::nullopt},
      {R"({"result":{"valid":true,"claims":{"sub":"svc-a","scopes":[1,"d",null]}}})", {"d"}, std::nullopt},
      {R"({"result":{"valid":true,"claims":{"sub":"svc-a","exp":1700000060},"scopes":["*"]}})", {"*"}, 60},
      {R"({"result":{"valid":true,"claims":{"sub":"svc-a","exp":1700000000},"scopes":["*"]}})", {"*"}, 0},
      {R"({"result":{"valid":true,"claims":{"sub":"svc-a","exp":1.70000006e9},"scopes":["*"]}})", {"*"}, 60},
      {R"({"result":{"valid":true,"claims":{"sub":"svc-a","exp":1700000060.9},"scopes":["*"]}})", {"*"}, 60},
      {R"({"result":{"valid":true,"claims":{"sub":"svc-a","exp":1e300},"scopes":["*"]}})", {"*"},
       std::numeric_limits<std::uint64_t>::max()},
      {R"({"result":{"valid":true,"claims":{"sub":"svc-a","exp":18446744073709551615},"scopes":["*"]}})", {"*"},
       18446744073709551615ULL - 1700000000ULL},
  };
  for (const auto& c : cases) {
    auto claims = read_verify_answer(c.line, kNow);
    ASSERT_TRUE(claims.has_value()) << c.line << ": " << claims.error();
    EXPECT_EQ(claims->subject, "svc-a");
    EXPECT_EQ(claims->scopes, c.scopes) << c.line;
    EXPECT_EQ(claims->expires_in, c.expires_in) << c.line;
  }
}

// The comparison is on exact text, so member order and spacing are part of the contract. No
// newline is included here; on the socket the request ends with one.
TEST(VerifyAnswer, RequestTextCarriesTheToken) {
  EXPECT_EQ(verify_request_text("tok"),
            R"({"id":1,"jsonrpc":"2.0","method":"auth.verify_tessal","params":{"token":"tok"}})");
}

// Shared setup for the verifier tests. Verifiers from make() hold lambdas that point back into the
// fixture, so they must not outlive it, and changes to now or answer reach a verifier that already
// exists.
struct VerifierFixture : ::testing::Test {
  VerifierFixture() { registry->set_discovery_source(core::endpoint::Tcp{"127.0.0.1", 1}); }

  // Starts at the clock's zero point, so an advance of 90,250 ms shows up as 90.25s in the debug
  // form.
  std::chrono::steady_clock::time_point now{};
  std::shared_ptr<core::testing::ScriptedExchange> source = std::make_shared<core::testing::ScriptedExchange>();
  // The registry keeps what it found on the fixture's clock too.
  std::shared_ptr<core::DiscoveryRegistry> registry =
      std::make_shared<core::DiscoveryRegistry>("dravoLumen", source->exchange(), [this] { return now; });
  boost::asio::thread_pool pool{1};
  std::vector<std::string> endpoints_called;
  std::vector<std::string> requests;
  // Read again at each provider call, so a test can change the outcome between two verifications
  // without building a new verifier.
  std::expected<std::string, std::string> answer =
      R"({"jsonrpc":"2.0","id":1,"result":{"valid":true,"claims":{"sub":"svc-a"},"scopes":["dag.*"]}})";

  // Builds a verifier whose clocks and provider call are replaced. The call records endpoint and
  // request, then returns the current answer; it also checks that the default limits, 5 s to
  // connect and 10 s for the call, arrive unchanged.
  CapabilityVerifier make(bool fail_open) {
    VerifierSeams seams;
    seams.now = [this] { return now; };
    // Wall time stays fixed while the monotonic clock moves, so ageing the cache never makes a
    // token expire.
    seams.unix_seconds = [] { return kNow; };
    seams.call_provider = [this](const core::TransportEndpoint& endpoint, std::string_view request,
                                 std::chrono::milliseconds connect, std::chrono::milliseconds limit)
        -> std::expected<std::string, std::string> {
      EXPECT_EQ(connect, std::chrono::milliseconds{5000});
      EXPECT_EQ(limit, std::chrono::milliseconds{10000});
      endpoints_called.push_back(core::endpoint_display(endpoint));
      requests.emplace_back(request);
      return answer;
    };
    return CapabilityVerifier{registry, fail_open, pool.get_executor(), std::move(seams)};
  }

  // Scripts the discovery reply with one service per path, in the given order. The order matters,
  // because the verifier asks the last one.
  void provide(std::vector<std::string> paths) {
    core::DiscoveryResponse response;
    for (auto& path : paths) response.result.push_back({"sign-" + path, path, {"crypto:signing"}});
    source->set("crypto:signing", response);
  }
  // A successful discovery with an empty list, as opposed to source->fail(), which makes the
  // lookup itself fail.
  void provide_none() { source->set("crypto:signing", core::DiscoveryResponse{}); }
  // Counts lookups that reached the discovery source; a verification served from a cache leaves it
  // unchanged.
  int calls() const { return source->calls("crypto:signing"); }
};

// An empty discovery and a failed one both end as having no provider; the mode alone decides what
// follows. Permissive mode reports the token as unchecked, still without claims, and closed mode
// refuses it.
TEST_F(VerifierFixture, NoProviderIsUncheckedWhenOpenAndRefusedWhenClosed) {
  {
    core::log::Capture capture;
    auto open = make(true).verify_now("tok");
    EXPECT_FALSE(open.claims.has_value());
    EXPECT_TRUE(open.unchecked);
    EXPECT_TRUE(capture.contains("WARN method gate: no crypto:signing provider — falling back to presence-only "
                                 "verification (permissive) capability=crypto:signing"));
    EXPECT_FALSE(capture.contains("tok"));
  }
  {
    core::log::Capture capture;
    source->fail("crypto:signing", "resolver down");
    auto closed = make(false).verify_now("tok");
    EXPECT_FALSE(closed.claims.has_value());
    EXPECT_FALSE(closed.unchecked);
    EXPECT_TRUE(capture.contains(
        "DEBUG signing provider discovery failed error=\"discovery source connection failed: resolver down\""));
    EXPECT_TRUE(capture.contains("ERROR method gate: no crypto:signing provider — token unverified (fail-closed)"));
  }
  // The second verification asks the source again, so the first one's empty result was not kept as
  // an answer.
  EXPECT_EQ(calls(), 2);
  EXPECT_TRUE(requests.empty());
}

// The debug form shows the registry, the provider held since the last verification (with the
// monotonic reading it was taken at), the fallback and the mode; never a token.
TEST_F(VerifierFixture, DebugFormShowsTheHeldProviderAndNoToken) {
  auto verifier = make(true);
  EXPECT_EQ(verifier.debug_text(),
            R"(CapabilityVerifier { registry: DiscoveryRegistry { endpoints: {}, discovery_source: )"
            R"(Some(Tcp { host: "127.0.0.1", port: 1 }), local_tarvel: "dravoLumen" }, cached_provider: None, )"
            R"(presence_fallback: PresenceVerifier, fail_open: true })");
  provide({"/run/a.sock"});
  // Moves off zero before discovery, so that last_healthy and fetched_at show a reading that can
  // be recognised.
  now += std::chrono::milliseconds{90'250};
  ASSERT_TRUE(verifier.verify_now("secret-token").claims.has_value());
  const std::string endpoint =
      R"(ServiceEndpoint { service_id: "sign-/run/a.sock", endpoint: Uds { path: "/run/a.sock" }, )"
      R"(capabilities: [Signing], last_healthy: 90.25s, health_interval: 30s })";
  EXPECT_EQ(verifier.debug_text(),
            R"(CapabilityVerifier { registry: DiscoveryRegistry { endpoints: {Signing: [)" + endpoint +
                R"(]}, discovery_source: Some(Tcp { host: "127.0.0.1", port: 1 }), local_tarvel: "dravoLumen" }, )"
                R"(cached_provider: Some(CachedSigningProvider { endpoint: )" +
                endpoint + R"(, fetched_at: 90.25s }), presence_fallback: PresenceVerifier, fail_open: true })");
  // The argument selects the indented form with one member per line; the token must be absent from
  // it as well.
  const std::string spread = verifier.debug_text(true);
  EXPECT_NE(spread.find("\n    cached_provider: Some(\n        CachedSigningProvider {\n"), std::string::npos) << spread;
  EXPECT_NE(spread.find("\n    fail_open: true,\n}"), std::string::npos) << spread;
  EXPECT_EQ(spread.find("secret-token"), std::string::npos);
}

// Permissive mode does not help an empty token: it is refused before discovery and is not reported
// as unchecked.
TEST_F(VerifierFixture, EmptyTokenContactsNoOne) {
  auto verifier = make(true);
  auto verification = verifier.verify_now("");
  EXPECT_FALSE(verification.claims.has_value());
  EXPECT_FALSE(verification.unchecked);
  EXPECT_EQ(calls(), 0);
}

// Traces the cache on the fixture's clock. Discovery happens at 0 s; the reading at 29 s reuses
// it, as does the one at -31 s. At 60 s a new lookup finds c.sock, and at 121 s that entry is
// stale too.
TEST_F(VerifierFixture, TheLastEndpointIsAskedAndCachedForThirtySeconds) {
  provide({"/run/a.sock", "/run/b.sock"});
  auto verifier = make(false);
  auto first = verifier.verify_now("tok");
  ASSERT_TRUE(first.claims.has_value());
  EXPECT_EQ(first.claims->scopes, std::vector<std::string>{"dag.*"});
  EXPECT_EQ(requests.at(0), verify_request_text("tok"));
  now += std::chrono::seconds{29};
  verifier.verify_now("tok");
  EXPECT_EQ(calls(), 1);
  now -= std::chrono::seconds{60};  // a clock behind the entry counts as no time passed
  verifier.verify_now("tok");
  EXPECT_EQ(calls(), 1);
  // 60 s after the first discovery: the verifier's copy and the registry's entries are stale.
  now += std::chrono::seconds{61 + 30};
  provide({"/run/c.sock"});
  verifier.verify_now("tok");
  EXPECT_EQ(calls(), 2);
  EXPECT_EQ(endpoints_called,
            (std::vector<std::string>{"unix:///run/b.sock", "unix:///run/b.sock", "unix:///run/b.sock", "unix:///run/c.sock"}));
  // A stale entry stays when discovery then finds nobody.
  now += std::chrono::seconds{61};
  provide_none();
  auto stale = verifier.verify_now("tok");
  EXPECT_FALSE(stale.claims.has_value());
  EXPECT_EQ(calls(), 3);
  now += std::chrono::seconds{1};
  verifier.verify_now("tok");
  // Still four calls: once stale, the kept entry for c.sock is not asked, even when discovery
  // offers no replacement.
  EXPECT_EQ(endpoints_called.size(), 4u);
}

// Having a provider that fails is not the same as having none: even in permissive mode the token
// is refused, not passed as unchecked. The log prefix separates a call that failed from an answer
// that was rejected.
TEST_F(VerifierFixture, AFailedCallKeepsTheCacheAndYieldsNothing) {
  provide({"/run/a.sock"});
  auto verifier = make(true);
  answer = std::unexpected(std::string{"No transport adapter available for unix:///run/a.sock"});
  core::log::Capture capture;
  auto failed = verifier.verify_now("secret-token");
  EXPECT_FALSE(failed.claims.has_value());
  EXPECT_FALSE(failed.unchecked);
  EXPECT_TRUE(capture.contains("WARN method gate: capability token verification failed error=\"transport error: "
                               "No transport adapter available for unix:///run/a.sock\""))
      << capture.text();
  answer = R"({"result":{"valid":false}})";
  verifier.verify_now("secret-token");
  EXPECT_TRUE(capture.contains(
      "error=\"invalid verify response: token marked invalid by provider\""));
  EXPECT_FALSE(capture.contains("secret-token"));
  // Both failures used one discovery, so a failing provider is not dropped from the cache before
  // its time.
  EXPECT_EQ(calls(), 1);
}

// The default call over a real socket: one connection per verification carrying exactly the
// request line, and each answer read as the provider wrote it.
TEST_F(VerifierFixture, TheDefaultCallAsksTheProviderOnAConnectionOfItsOwn) {
  const std::string path = core::testing::temp_socket_path("verify");
  provide({path});
  // No seams are passed in this test, so expiry is judged by the real system clock and has to be
  // computed from it, one hour ahead.
  const std::string exp_later = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                   std::chrono::system_clock::now().time_since_epoch())
                                                   .count() +
                                               3600);
  struct Case {
    std::string answer;
    std::string failure;  // empty: claims of svc-a with scope dag.*
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"result":{"valid":true,"claims":{"sub":"svc-a","exp":)" + exp_later +
           R"(},"scopes":["dag.*"]}})" "\n",
       ""},
      {R"({"jsonrpc":"2.0","id":1,"result":{"valid":false}})" "\n",
       "invalid verify response: token marked invalid by provider"},
      {R"({"jsonrpc":"2.0","id":1,"result":{"valid":true,"claims":{"sub":"svc-a","exp":1},"scopes":["*"]}})" "\n",
       "invalid verify response: token expired"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":-1,"message":"x"}})" "\n", "invalid verify response: JSON-RPC error response"},
      {"hello\n", "invalid verify response: not valid JSON: expected value at line 1 column 1"},
  };
  auto server = core::testing::LineServer::unix_socket(path);
  // Replies are queued in case order, and the loop below verifies in the same order, which pairs
  // each case with its answer.
  for (const Case& c : cases) server->push_reply(c.answer);
  CapabilityVerifier verifier{registry, false, pool.get_executor()};
  core::log::Capture capture;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    capture.clear();
    auto verification = verifier.verify_now("tok-good");
    if (c.failure.empty()) {
      ASSERT_TRUE(verification.claims.has_value()) << capture.text();
      EXPECT_EQ(verification.claims->subject, "svc-a");
      EXPECT_EQ(verification.claims->scopes, std::vector<std::string>{"dag.*"});
      // Allows the wall clock to pass one second boundary between computing exp and reading the
      // answer.
      EXPECT_GE(verification.claims->expires_in.value_or(0), 3599u);
    } else {
      EXPECT_FALSE(verification.claims.has_value());
      EXPECT_TRUE(capture.contains("WARN method gate: capability token verification failed error=\"" + c.failure + "\""))
          << capture.text();
    }
    EXPECT_FALSE(capture.contains("tok-good")) << capture.text();
  }
  // Has to hold before the contents are compared: one request per case, with none repeated after a
  // refused answer.
  ASSERT_EQ(server->requests().size(), std::size(cases));
  for (const std::string& request : server->requests()) {
    EXPECT_EQ(request, "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"auth.verify_tessal\",\"params\":{\"token\":\"tok-good\"}}\n");
  }
  server.reset();  // the socket is gone
  capture.clear();
  EXPECT_FALSE(verifier.verify_now("tok-good").claims.has_value());
  EXPECT_TRUE(capture.contains("error=\"transport error: connection failed: No such file or directory\"")) << capture.text();
}

// Verifications against a provider that never answers take at most their slots of the pool;
// the rest wait without a thread, the pool's other work goes on, and a stop ends them all as
// stopping (not as failed verifications), though their limits are an hour.
TEST_F(VerifierFixture, AHungProviderHoldsOnlyTheVerificationSlots) {
  const std::string path = core::testing::temp_socket_path("verify-hung");
  provide({path});
  auto server = core::testing::LineServer::unix_socket(path, {.silent = true});
  WorkerPool workers(4);
  // The share and the stop signal are handed over by pointer, so they are declared before the
  // verifier and outlive it.
  ProviderShare slots(2);
  core::StopSignal stop;
  CapabilityVerifier verifier{registry, false, workers.context().get_executor(), {},
                              VerifierBounds{&slots, &stop, std::chrono::hours(1), std::chrono::hours(1)}};
  boost::asio::io_context loop;
  std::vector<std::future<TokenVerification>> verifications;
  for (int i = 0; i < 4; ++i) {
    verifications.push_back(boost::asio::co_spawn(loop, verifier.verify("tok"), boost::asio::use_future));
  }
  // Started after the four spawns, since run() returns at once when the loop has no work.
  std::thread runner([&loop] { loop.run(); });
  ASSERT_TRUE(server->wait_for(2));
  // Polls for up to about one second (200 times 5 ms), because the last two verifications reach
  // the queue on the loop's thread at their own pace.
  for (int i = 0; i < 200 && slots.waiting() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(slots.waiting(), 2u);
  std::promise<void> other_work;
  workers.submit([&other_work] { other_work.set_value(); });
  // With two of the four threads held by the silent provider, this returns; if the waiting
  // verifications held threads as well, it would block.
  other_work.get_future().get();  // a free pool thread took it

  core::log::Capture capture;
  stop.request();
  for (auto& verification : verifications) {
    // Neither accepted nor refused: the stop ended it, and the caller is told so.
    const TokenVerification ended = verification.get();
    EXPECT_FALSE(ended.claims.has_value());
    EXPECT_TRUE(ended.stopping);
  }
  runner.join();
  EXPECT_EQ(server->connections(), 2u);  // the waiting two never connected
  // Both places come back after the stop, so an ended verification does not keep its share.
  EXPECT_EQ(slots.free_places(), 2u);
  EXPECT_FALSE(capture.contains("capability token verification failed")) << capture.text();
}

// A verification's wait for its share counts inside its limits: one that waits past them is
// refused as a provider that did not answer, never asked; one that gets its place late asks the
// provider with what is left of them.
TEST_F(VerifierFixture, AWaitForTheShareCountsInsideTheVerificationsLimits) {
  provide({"/run/a.sock"});
  using std::chrono::milliseconds;
  std::vector<std::pair<milliseconds, milliseconds>> limits_given;
  VerifierSeams seams;
  seams.unix_seconds = [] { return kNow; };
  seams.call_provider = [&](const core::TransportEndpoint&, std::string_view, milliseconds connect,
                            milliseconds limit) -> std::expected<std::string, std::string> {
    limits_given.emplace_back(connect, limit);
    return answer;
  };
  ProviderShare share(1);
  CapabilityVerifier verifier{registry, false, pool.get_executor(), seams,
                              VerifierBounds{&share, nullptr, milliseconds(1000), milliseconds(2000)}};
  boost::asio::io_context loop;
  {
    // Holds the only place for the whole block, so the verification can end in no way but by
    // running out of time. The lease is returned at the closing brace, ready for the next block.
    std::optional<ProviderShare::Lease> held = share.try_acquire();
    core::log::Capture capture;
    auto refused = boost::asio::co_spawn(loop, verifier.verify("tok"), boost::asio::use_future);
    loop.run();
    EXPECT_FALSE(refused.get().claims.has_value());
    EXPECT_TRUE(limits_given.empty());
    EXPECT_TRUE(capture.contains("transport error: the verification share of the provider pool stayed full"))
        << capture.text();
  }
  {
    std::optional<ProviderShare::Lease> held = share.try_acquire();
    auto late = boost::asio::co_spawn(loop, verifier.verify("tok"), boost::asio::use_future);
    boost::asio::steady_timer free_at(loop, milliseconds(1000));
    // Giving the lease back from within the loop lets the waiting verification go on while the
    // same run() is still active.
    free_at.async_wait([&held](boost::system::error_code) { held.reset(); });
    // The first run() ended for lack of work and left the loop stopped; without a restart the next
    // run() would return immediately.
    loop.restart();
    loop.run();
    EXPECT_TRUE(late.get().claims.has_value());
    ASSERT_EQ(limits_given.size(), 1u);
    EXPECT_EQ(limits_given[0].first, milliseconds(1000));
    // About two seconds remain after the wait. Connecting still gets its full second, so the
    // call's own limit shrinks from two seconds to one at most.
    EXPECT_LE(limits_given[0].second, milliseconds(1000));  // 3 s in all, at least 1 s of them waited
  }
}

TEST_F(VerifierFixture, AsyncVerifyRunsOnTheBlockingExecutor) {
  provide({"/run/a.sock"});
  auto verifier = make(false);
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, verifier.verify("tok"), boost::asio::use_future);
  // Drives the coroutine to its end on this thread; calling get() first would wait forever, since
  // nothing else runs this loop.
  io.run();
  auto verification = future.get();
  ASSERT_TRUE(verification.claims.has_value());
  EXPECT_EQ(verification.claims->subject, "svc-a");
}

}  // namespace capability_verifier_test
}  // namespace dravolumen::rpc
