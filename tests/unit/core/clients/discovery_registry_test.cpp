/*
 * Exercises the discovery registry, from its cache rules down to the bytes it exchanges with a
 * discovery source. The registry tests use `Rig`, where the clock and the exchange are scripted,
 * so age and the number of exchanges can be checked exactly. A lookup is served from fresh cache
 * entries if there are some, else it goes to the source, and the reply is both returned and
 * cached. The later tests cover the error texts, the reply reader, the request builder and the
 * real exchange against a fake server on a local port.
 */
#include "core/clients/discovery_registry.hpp"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "blackbox/fake_siblings/fake_discovery.hpp"
#include "blackbox/fake_siblings/fake_http.hpp"
#include "core/base/log.hpp"

namespace dravolumen::core {
namespace discovery_registry_test {

using namespace std::chrono_literals;
using fake_siblings::FakeDiscovery;
using fake_siblings::FakeProvider;
using fake_siblings::HttpReply;
using fake_siblings::HttpRequest;
using Clock = std::chrono::steady_clock;

// A registry on a clock the test moves, whose exchange answers from a script and counts.
struct Rig {
  // Members are initialised in the order they are declared, so `limits` must stay above
  // `registry`, whose initialiser reads it. A test sets it with `Rig{.limits = ...}`.
  DiscoveryCacheLimits limits{};
  // Starting at one hour leaves room for times before it and makes the debug forms print a known
  // number of seconds. Time stands still until a test moves this field.
  Clock::time_point now{std::chrono::hours(1)};
  // Atomic because the exchange may run on a caller's thread while the test thread polls the
  // count.
  std::atomic<int> exchanges{0};
  std::function<std::expected<DiscoveryResponse, DiscoverySourceError>(const Capability&)> answer =
      [](const Capability&) { return DiscoveryResponse{}; };
  // Both callbacks hold a pointer to this `Rig`, so it must stay where it was built. They read
  // `answer` and `now` at the time of the call, which lets a test change either one after
  // construction.
  DiscoveryRegistry registry{"dravoLumen",
                             [this](const TransportEndpoint&, const Capability& capability, std::string_view) {
                               // Counted before the answer runs, so an exchange that fails, throws
                               // or is still being held is included.
                               ++exchanges;
                               return answer(capability);
                             },
                             [this] { return now; },
                             limits};

  // Stamped with the rig's present time, so an entry made before the clock moves is older than one
  // made after.
  ServiceEndpoint entry(std::string id, std::vector<Capability> capabilities) const {
    return ServiceEndpoint{.service_id = std::move(id),
                           .endpoint = endpoint::Uds{"/run/p.sock"},
                           .capabilities = std::move(capabilities),
                           .last_healthy = now};
  }
};

// `NotFound` and `Failed` both give an empty list, so a comparison with a non-empty list also
// proves that the outcome was `Found`.
std::vector<std::string> ids_of(const DiscoveryOutcome& outcome) {
  std::vector<std::string> ids;
  if (const auto* found = std::get_if<discovery::Found>(&outcome))
    for (const auto& e : found->endpoints) ids.push_back(e.service_id);
  return ids;
}

// The debug forms show every field in order; a cache key (a canonical text) shows as the
// capability it names, a custom one included.
TEST(DiscoveryRegistry, DebugFormsShowTheCacheTheSourceAndTheName) {
  Rig rig;
  ServiceEndpoint signer = rig.entry("signer-1", {KnownCapability::Signing, Capability::custom("x\"y")});
  // The rig's clock stands at 3600 s, so this entry prints as 3601.5s.
  signer.last_healthy += 1500ms;
  EXPECT_EQ(signer.debug_text(),
            R"(ServiceEndpoint { service_id: "signer-1", endpoint: Uds { path: "/run/p.sock" }, )"
            R"(capabilities: [Signing, Custom("x\"y")], last_healthy: 3601.5s, health_interval: 30s })");
  EXPECT_EQ(service_endpoints_debug_text({}), "[]");
  EXPECT_EQ(rig.registry.debug_text(),
            R"(DiscoveryRegistry { endpoints: {}, discovery_source: None, local_tarvel: "dravoLumen" })");

  // Registered under two capabilities, so the form below shows the same entry twice, once in each
  // list.
  rig.registry.register_endpoint(signer);
  rig.registry.set_discovery_source(endpoint::Tcp{"127.0.0.1", 7});
  EXPECT_EQ(rig.registry.debug_text(true),
            "DiscoveryRegistry {\n"
            "    endpoints: {\n"
            "        Signing: [\n"
            "            ServiceEndpoint {\n"
            "                service_id: \"signer-1\",\n"
            "                endpoint: Uds {\n"
            "                    path: \"/run/p.sock\",\n"
            "                },\n"
            "                capabilities: [\n"
            "                    Signing,\n"
            "                    Custom(\n"
            "                        \"x\\\"y\",\n"
            "                    ),\n"
            "                ],\n"
            "                last_healthy: 3601.5s,\n"
            "                health_interval: 30s,\n"
            "            },\n"
            "        ],\n"
            "        Custom(\n"
            "            \"x\\\"y\",\n"
            "        ): [\n"
            "            ServiceEndpoint {\n"
            "                service_id: \"signer-1\",\n"
            "                endpoint: Uds {\n"
            "                    path: \"/run/p.sock\",\n"
            "                },\n"
            "                capabilities: [\n"
            "                    Signing,\n"
            "                    Custom(\n"
            "                        \"x\\\"y\",\n"
            "                    ),\n"
            "                ],\n"
            "                last_healthy: 3601.5s,\n"
            "                health_interval: 30s,\n"
            "            },\n"
            "        ],\n"
            "    },\n"
            "    discovery_source: Some(\n"
            "        Tcp {\n"
            "            host: \"127.0.0.1\",\n"
            "            port: 7,\n"
            "        },\n"
            "    ),\n"
            "    local_tarvel: \"dravoLumen\",\n"
            "}");
}

TEST(DiscoveryRegistry, AnEntryIsFreshForJustUnderTwiceItsInterval) {
  // An entry gets the default interval of 30 s here, so the limit is 60 s: an age of 59.999 s is
  // still fresh and exactly 60 s is not. The negative age is an entry stamped later than the time
  // asked about, which counts as fresh.
  const struct {
    std::chrono::nanoseconds age;
    bool fresh;
  } cases[] = {{0ns, true}, {59'999ms, true}, {60s, false}, {61s, false}, {-5s, true}};
  for (const auto& c : cases) {
    ServiceEndpoint entry{.service_id = "s", .endpoint = endpoint::Uds{"/p"}};
    entry.last_healthy = Clock::time_point{std::chrono::hours(1)};
    EXPECT_EQ(entry.fresh_at(entry.last_healthy + c.age), c.fresh) << c.age.count();
  }
}

TEST(DiscoveryRegistry, ServesOnlyTheFreshEntriesInListOrderWithoutAnExchange) {
  Rig rig;
  // With a source set, the lookups below could ask it; the zero count at the end therefore shows
  // that fresh entries were enough. The address is not contacted, as the rig's exchange ignores
  // it.
  rig.registry.set_discovery_source(endpoint::Tcp{"127.0.0.1", 1});
  rig.registry.register_endpoint(rig.entry("old", {KnownCapability::Signing}));
  rig.now += 40s;
  rig.registry.register_endpoint(rig.entry("a", {KnownCapability::Signing, KnownCapability::DidVerification}));
  rig.registry.register_endpoint(rig.entry("b", {KnownCapability::Signing}));
  rig.now += 25s;  // "old" is 65 s old now, the others 25 s
  EXPECT_EQ(ids_of(rig.registry.discover(KnownCapability::Signing)), (std::vector<std::string>{"a", "b"}));
  // `a` and `b` carry the same time stamp, and the one registered last is chosen.
  EXPECT_EQ(rig.registry.discover_one(KnownCapability::Signing)->service_id, "b");
  EXPECT_EQ(ids_of(rig.registry.discover(KnownCapability::DidVerification)), std::vector<std::string>{"a"});
  EXPECT_EQ(rig.exchanges.load(), 0);
  // A registration without capabilities is stored nowhere.
  rig.registry.register_endpoint(rig.entry("none", {}));
  EXPECT_EQ(rig.registry.cached(KnownCapability::Signing).size(), 2u);
}

TEST(DiscoveryRegistry, EveryWriteDropsStaleEntriesAndAListKeepsItsNewestSixtyFour) {
  Rig rig;
  // 70 registrations against a bound of 64 push out the oldest six, ids 0 to 5, so the list starts
  // at 6.
  for (int i = 0; i < 70; ++i) rig.registry.register_endpoint(rig.entry(std::to_string(i), {KnownCapability::Signing}));
  auto kept = rig.registry.cached(KnownCapability::Signing);
  ASSERT_EQ(kept.size(), kMaxCachedPerCapability);
  EXPECT_EQ(kept.front().service_id, "6");
  EXPECT_EQ(kept.back().service_id, "69");

  // Exactly twice the 30 s interval, so the old entries have just gone stale. The write that
  // follows concerns another capability and still clears the Signing list.
  rig.now += 60s;
  rig.registry.register_endpoint(rig.entry("later", {KnownCapability::GossipRelay}));
  EXPECT_TRUE(rig.registry.cached(KnownCapability::Signing).empty());
  EXPECT_EQ(rig.registry.cached(KnownCapability::GossipRelay).size(), 1u);
}

TEST(DiscoveryRegistry, WithoutASourceNothingIsAskedAndNothingIsFound) {
  Rig rig;
  EXPECT_TRUE(std::holds_alternative<discovery::NotFound>(rig.registry.discover(KnownCapability::Signing)));
  EXPECT_FALSE(rig.registry.discover_one(KnownCapability::Signing));
  // `may_find` tells whether a lookup has a chance: a cached entry or a configured source is
  // enough. Without a source the answer depends on the capability, as the next checks show.
  EXPECT_FALSE(rig.registry.may_find(KnownCapability::Signing));
  EXPECT_EQ(rig.exchanges.load(), 0);
  rig.registry.register_endpoint(rig.entry("s", {KnownCapability::Signing}));
  EXPECT_TRUE(rig.registry.may_find(KnownCapability::Signing));
  EXPECT_FALSE(rig.registry.may_find(KnownCapability::GossipRelay));
  // Nothing is cached for `GossipRelay`, so the source alone turns the answer to true.
  rig.registry.set_discovery_source(endpoint::Uds{"/run/v.sock"});
  EXPECT_TRUE(rig.registry.may_find(KnownCapability::GossipRelay));
}

TEST(DiscoveryRegistry, AReplyIsReturnedAsGivenAndCachedUnderTheCapabilitiesItNames) {
  Rig rig;
  rig.registry.set_discovery_source(endpoint::Tcp{"127.0.0.1", 1});
  rig.answer = [](const Capability&) {
    // Four providers for a lookup of Signing: one names another capability, one names none, one
    // has an address that does not parse, and one mixes an empty name, an unknown name and the
    // capability asked for.
    return DiscoveryResponse{{{"other", "10.0.0.1:7", {"gossip:relay"}},
                              {"bare", "/run/bare.sock", {}},
                              {"bad", "nocolon", {"crypto:signing"}},
                              {"custom", "/run/c.sock", {"", "zzz", "crypto:signing"}}}};
  };
  log::Capture capture;
  const auto outcome = rig.registry.discover(KnownCapability::Signing);
  // The reply is not filtered by the capability asked for, so `other` and `bare` are returned too.
  // Just the provider with the bad address is left out.
  EXPECT_EQ(ids_of(outcome), (std::vector<std::string>{"other", "bare", "custom"}));
  const auto& found = std::get<discovery::Found>(outcome).endpoints;
  EXPECT_EQ(found[0].endpoint, (TransportEndpoint{endpoint::Tcp{"10.0.0.1", 7}}));
  // The empty name is dropped, and an unknown name becomes a custom capability.
  EXPECT_EQ(found[2].capabilities, (std::vector<Capability>{Capability::custom("zzz"), KnownCapability::Signing}));
  EXPECT_EQ(found[2].last_healthy, rig.now);
  EXPECT_EQ(found[2].health_interval, kDiscoveryHealthInterval);
  EXPECT_TRUE(capture.contains("DEBUG Skipping invalid discovery address address=nocolon"));
  EXPECT_EQ(rig.registry.cached(KnownCapability::GossipRelay).size(), 1u);
  EXPECT_EQ(rig.registry.cached(Capability::custom("zzz")).size(), 1u);
  // Now served from the cache, where Signing lists just the provider that named it. `bare` named
  // no capability and so was stored nowhere, which is why this answer is shorter than the first.
  EXPECT_EQ(ids_of(rig.registry.discover(KnownCapability::Signing)), std::vector<std::string>{"custom"});
  EXPECT_EQ(rig.exchanges.load(), 1);
}

TEST(DiscoveryRegistry, FailuresAndEmptyRepliesLeaveTheCacheAlone) {
  Rig rig;
  rig.registry.set_discovery_source(endpoint::Tcp{"127.0.0.1", 1});
  log::Capture capture;
  rig.answer = [](const Capability&) {
    return std::unexpected(DiscoverySourceError{DiscoverySourceErrorKind::Connect, "Connection refused"});
  };
  const auto failed = rig.registry.discover(KnownCapability::Signing);
  ASSERT_TRUE(std::holds_alternative<discovery::Failed>(failed));
  EXPECT_EQ(std::get<discovery::Failed>(failed).error, "discovery source connection failed: Connection refused");
  EXPECT_TRUE(capture.contains(
      "DEBUG Discovery query failed error=\"discovery source connection failed: Connection refused\" capability=Signing"));
  // The failure was not remembered, so this call asks the source again. It is the second of the
  // three exchanges counted at the end.
  EXPECT_FALSE(rig.registry.discover_one(KnownCapability::Signing));

  rig.answer = [](const Capability&) { return DiscoveryResponse{{{"bad", "nocolon", {"crypto:signing"}}}}; };
  // A reply whose addresses all fail to parse counts as `NotFound`, not as `Found` with an empty
  // list.
  EXPECT_TRUE(std::holds_alternative<discovery::NotFound>(rig.registry.discover(KnownCapability::Signing)));
  EXPECT_TRUE(rig.registry.cached(KnownCapability::Signing).empty());
  EXPECT_EQ(rig.exchanges.load(), 3);
}

// `callers` threads that find Signing stale together, the exchange held until they have piled
// up behind the first, which then answers with `answer`: each caller's outcome.
std::vector<DiscoveryOutcome> discover_together(
    Rig& rig, std::size_t callers, std::function<std::expected<DiscoveryResponse, DiscoverySourceError>()> answer) {
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  // Installed before the threads start. It refers to locals of this function, so the threads must
  // be joined and the callback replaced before the function returns.
  rig.answer = [&](const Capability&) {
    {
      std::unique_lock lock(mutex);
      // The predicate covers a spurious wake-up, and also a caller that arrives after the release
      // and must not wait for a notification already sent.
      changed.wait(lock, [&] { return release; });
    }
    return answer();
  };
  // Sized before the threads start, so each one writes to its own slot without a lock and the
  // vector does not reallocate under them.
  std::vector<DiscoveryOutcome> outcomes(callers, discovery::NotFound{});
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < callers; ++i)
    threads.emplace_back([&, i] { outcomes[i] = rig.registry.discover(KnownCapability::Signing); });
  // Let the callers pile up behind the first exchange (a hang guard, not a timing claim).
  for (int i = 0; i < 200 && rig.exchanges.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  // The loop above waits at most 200 times 5 ms, about one second, for the first exchange to
  // begin. This pause then gives the remaining callers time to join it.
  std::this_thread::sleep_for(50ms);
  {
    // Set under the mutex, so the change cannot fall between a waiter's check of the predicate and
    // its going to sleep, where the notification would be lost.
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  for (auto& thread : threads) thread.join();
  // The callback refers to the mutex and flag of this frame, so it is replaced once no thread can
  // still be running it.
  rig.answer = [](const Capability&) { return DiscoveryResponse{}; };
  return outcomes;
}

TEST(DiscoveryRegistry, CallersFindingACapabilityStaleTogetherShareOneExchange) {
  Rig rig;
  rig.registry.set_discovery_source(endpoint::Tcp{"127.0.0.1", 1});
  const auto outcomes = discover_together(rig, 8, [] {
    return DiscoveryResponse{{{"signer", "/run/s.sock", {"crypto:signing"}}}};
  });
  // A thread that starts too late to join the shared exchange finds the signer cached and fresh,
  // so the count stays at one whatever the scheduling.
  EXPECT_EQ(rig.exchanges.load(), 1);
  for (const auto& outcome : outcomes) EXPECT_EQ(ids_of(outcome), std::vector<std::string>{"signer"});
  EXPECT_EQ(rig.registry.cached(KnownCapability::Signing).size(), 1u);
}

// A provider's capabilities past the bound are neither kept nor found, and a capability with no
// list yet gets none once the cache holds its bound of lists, except the one a reply was asked
// for, which is entered first.
TEST(DiscoveryRegistry, ProvidersAndKeysAreCutToTheirBounds) {
  // Both bounds are 3. The repeated Signing uses up one of the provider's three places, so `five`
  // is cut to Signing, Signing and GossipRelay, and the last two capabilities are lost.
  Rig rig{.limits = {.max_capabilities_per_provider = 3, .max_keys = 3}};
  const std::vector<Capability> five = {KnownCapability::Signing, KnownCapability::Signing,
                                        KnownCapability::GossipRelay, KnownCapability::Attestation,
                                        KnownCapability::Attribution};
  rig.registry.register_endpoint(rig.entry("wide", five));
  EXPECT_EQ(rig.registry.cached(KnownCapability::Signing).size(), 1u);  // named twice, kept once
  ASSERT_EQ(rig.registry.cached(KnownCapability::GossipRelay).size(), 1u);
  EXPECT_EQ(rig.registry.cached(KnownCapability::GossipRelay)[0].capabilities,
            (std::vector<Capability>{KnownCapability::Signing, KnownCapability::Signing, KnownCapability::GossipRelay}));
  EXPECT_TRUE(rig.registry.cached(KnownCapability::Attestation).empty());

  // Signing and GossipRelay already have lists, so there is room for one more.
  rig.registry.register_endpoint(rig.entry("more", {KnownCapability::DidVerification, KnownCapability::ProvenanceQuery}));
  EXPECT_EQ(rig.registry.cached(KnownCapability::DidVerification).size(), 1u);  // the third list
  EXPECT_TRUE(rig.registry.cached(KnownCapability::ProvenanceQuery).empty());   // a fourth would pass it
  rig.registry.register_endpoint(rig.entry("again", {KnownCapability::Signing}));
  EXPECT_EQ(rig.registry.cached(KnownCapability::Signing).size(), 2u);  // a list that exists still grows

  rig.registry.set_discovery_source(endpoint::Tcp{"127.0.0.1", 1});
  rig.answer = [](const Capability&) {
    // Neither provider's first capability is the one asked for. The list for `PermanentCommit` is
    // still entered first, then `x` and `y` fill the other two places, leaving none for
    // GossipRelay or Signing.
    return DiscoveryResponse{{{"early", "/run/e.sock", {"custom:x", "custom:y"}},
                              {"late", "/run/l.sock", {"gossip:relay", "crypto:signing", "storage:permanent:commit"}}}};
  };
  rig.now += 61s;  // every list is stale: the next write frees them all
  // The bounds limit what is cached, not what is returned, so both providers come back in full
  // order.
  EXPECT_EQ(ids_of(rig.registry.discover(KnownCapability::PermanentCommit)), (std::vector<std::string>{"early", "late"}));
  EXPECT_EQ(rig.registry.cached(Capability::custom("y")).size(), 1u);
  EXPECT_EQ(ids_of(rig.registry.discover(KnownCapability::PermanentCommit)), std::vector<std::string>{"late"});
  EXPECT_TRUE(rig.registry.cached(KnownCapability::GossipRelay).empty());
  EXPECT_EQ(rig.exchanges.load(), 1);

  rig.answer = [](const Capability&) {
    // The capability asked for stands fourth, behind the provider's bound of 3. The cut applies
    // before the lists are entered, so being asked for does not save it.
    return DiscoveryResponse{{{"many", "/run/m.sock", {"a", "b", "c", "custom:asked"}}}};
  };
  rig.now += 61s;
  // The provider is still returned to this caller. As it was not cached under `asked`, a later
  // lookup could not be served from there.
  EXPECT_EQ(ids_of(rig.registry.discover(Capability::custom("asked"))), std::vector<std::string>{"many"});
  EXPECT_TRUE(rig.registry.cached(Capability::custom("asked")).empty());  // past the provider's bound
  EXPECT_EQ(rig.registry.cached(Capability::custom("c")).size(), 1u);
}

// A leader whose exchange throws fails its own call and every waiter's with the text, and
// leaves no entry behind: the next caller asks afresh.
TEST(DiscoveryRegistry, AnExchangeThatThrowsFailsEveryWaiterAndLeavesNoEntry) {
  Rig rig;
  rig.registry.set_discovery_source(endpoint::Tcp{"127.0.0.1", 1});
  // The return type is spelled out because a body that just throws would be deduced as returning
  // void, which does not fit the callback.
  const auto outcomes = discover_together(rig, 6, []() -> std::expected<DiscoveryResponse, DiscoverySourceError> {
    throw std::runtime_error("reply reader broke");
  });
  for (const auto& outcome : outcomes) {
    ASSERT_TRUE(std::holds_alternative<discovery::Failed>(outcome));
    // The text of the exception is kept behind a fixed prefix, and the exception itself does not
    // reach the callers.
    EXPECT_EQ(std::get<discovery::Failed>(outcome).error, "discovery query raised: reply reader broke");
  }
  // Read here instead of assuming one: a thread that came too late to share the failed exchange
  // would have started its own, since a failure is not cached.
  const int asked = rig.exchanges.load();
  rig.answer = [](const Capability&) { return DiscoveryResponse{{{"signer", "/run/s.sock", {"crypto:signing"}}}}; };
  EXPECT_EQ(ids_of(rig.registry.discover(KnownCapability::Signing)), std::vector<std::string>{"signer"});
  // One more exchange shows that the failed one no longer holds the place for this capability.
  EXPECT_EQ(rig.exchanges.load(), asked + 1);
}

TEST(DiscoverySourceError, Texts) {
  // The two timeout kinds have fixed texts with no colon, while the others put their detail behind
  // a prefix.
  const std::pair<DiscoverySourceError, std::string_view> cases[] = {
      {{DiscoverySourceErrorKind::Serialize, "bad"}, "serialize discovery request: bad"},
      {{DiscoverySourceErrorKind::ConnectTimeout, ""}, "discovery source connection timed out"},
      {{DiscoverySourceErrorKind::Connect, "Connection refused"}, "discovery source connection failed: Connection refused"},
      {{DiscoverySourceErrorKind::Write, "timed out"}, "discovery source write failed: timed out"},
      {{DiscoverySourceErrorKind::ReadTimeout, ""}, "discovery source read timed out"},
      {{DiscoverySourceErrorKind::Read, "reply exceeds 1048576 bytes"},
       "discovery source read failed: reply exceeds 1048576 bytes"},
      {{DiscoverySourceErrorKind::Parse, "trailing characters at line 1 column 4"},
       "failed to parse discovery response: trailing characters at line 1 column 4"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

TEST(DiscoveryResponseReader, ObjectAndArrayFormsAndTheCapabilityElements) {
  // The array form nests three levels: the response, its result list, then a provider by position.
  // A capability is a string or an object with a string `name`; other elements are skipped without
  // failing the reply. A null or absent result reads as an empty one, and so does an error reply,
  // whose own fields are ignored down to the repeated `message`.
  const struct {
    std::string_view body;
    DiscoveryResponse response;
  } cases[] = {
      {R"({"result":[{"service_id":"a","address":"/x.sock","capabilities":["crypto:signing",{"name":"gossip:relay","v":1},5,null,{"nam":"x"},{"name":7},[]]}]})",
       {{{"a", "/x.sock", {"crypto:signing", "gossip:relay"}}}}},
      {R"( {"jsonrpc":"2.0","id":1,"result":[{"address":"h:1","service_id":"b","extra":{"service_id":1}}]} )",
       {{{"b", "h:1", {}}}}},
      {R"([[["a","/x.sock"],["b","h:2",["payload:storage"]]]])", {{{"a", "/x.sock", {}}, {"b", "h:2", {"payload:storage"}}}}},
      {R"({"result":null})", {}},
      {R"({})", {}},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"x","message":"y"}})", {}},
      {R"([])", {}},
      {R"([null])", {}},
  };
  for (const auto& c : cases) {
    auto read = read_discovery_response(c.body);
    ASSERT_TRUE(read) << c.body << ": " << read.error();
    EXPECT_EQ(*read, c.response) << c.body;
  }
}

TEST(DiscoveryResponseReader, RefusalsNameTheFault) {
  // The opposite of the lenient elements above: a `capabilities` value that is not a list fails
  // the whole reply, as does a missing or repeated provider field. An array provider may leave out
  // its capabilities but not its address, so a length of 1 is refused.
  const struct {
    std::string_view body;
    std::string_view message;  // the text before the position
  } cases[] = {
      {R"({"result":[{"address":"x"}]})", "missing field `service_id`"},
      {R"({"result":[{"service_id":"x"}]})", "missing field `address`"},
      {R"({"result":[{"service_id":"a","service_id":"b","address":"x"}]})", "duplicate field `service_id`"},
      {R"({"result":[],"result":[]})", "duplicate field `result`"},
      {R"({"result":[{"service_id":"a","address":"x","capabilities":null}]})",
       "invalid type: null, expected a list of capability strings or objects with a 'name' field"},
      {R"({"result":[{"service_id":"a","address":"x","capabilities":"crypto:signing"}]})",
       "invalid type: string \"crypto:signing\", expected a list of capability strings or objects with a 'name' field"},
      {R"({"result":[{"service_id":5,"address":"x"}]})", "invalid type: integer `5`, expected a string"},
      {R"({"result":5})", "invalid type: integer `5`, expected a sequence"},
      {R"({"result":[7]})", "invalid type: integer `7`, expected struct DiscoveredEndpoint"},
      {R"("x")", "invalid type: string \"x\", expected struct DiscoveryResponse"},
      {R"([[["a"]]])", "invalid length 1, expected struct DiscoveredEndpoint with 3 elements"},
      {R"([[["a","b",[],1]]])", "trailing characters"},
      {R"({} x)", "trailing characters"},
      {R"({"result":[)", "EOF while parsing a list"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    auto read = read_discovery_response(c.body);
    ASSERT_FALSE(read) << c.body;
    EXPECT_TRUE(read.error().starts_with(c.message)) << c.body << ": " << read.error();
  }
  // The nested value belongs to an unknown key and would be thrown away, yet skipping it still
  // counts depth, so 200 brackets are refused.
  const std::string deep = R"({"ignored":)" + std::string(200, '[') + std::string(200, ']') + "}";
  auto read = read_discovery_response(deep);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().starts_with("recursion limit exceeded")) << read.error();
}

TEST(DiscoveryResolveRequest, TheBytesAndTheHostOfEachEndpointKind) {
  // The expected text fixes the key order and spacing, because the request is compared as bytes. A
  // custom capability is sent with its `custom:` prefix.
  const std::string body = discovery_resolve_body(Capability::custom("x y"), "dravoLumen");
  EXPECT_EQ(body,
            R"({"id":1,"jsonrpc":"2.0","method":"discovery.resolve","params":{"capability":"custom:x y","requester":"dravoLumen"}})");
  // The Host header names the source as host and port for TCP and as the bare path for a socket. A
  // mesh relay gets a fixed word that leaves out its own fields.
  const std::pair<TransportEndpoint, std::string_view> hosts[] = {
      {endpoint::Tcp{"10.0.0.2", 8080}, "10.0.0.2:8080"},
      {endpoint::Uds{"/run/quaddex/velkrome.sock"}, "/run/quaddex/velkrome.sock"},
      {endpoint::MeshRelay{"peer", "cap"}, "mesh-relay"},
  };
  for (const auto& [source, host] : hosts) {
    EXPECT_EQ(discovery_resolve_request(source, body),
              "POST /rpc HTTP/1.1\r\nHost: " + std::string(host) +
                  "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nConnection: close\r\n\r\n" + body);
  }
}

// Shortens just the read limit, so a reply that does not end fails after 300 ms while the other
// limits keep their defaults.
DiscoveryExchangeLimits short_limits() {
  DiscoveryExchangeLimits limits;
  limits.read = 300ms;
  return limits;
}

std::expected<DiscoveryResponse, DiscoverySourceError> resolve_on(FakeDiscovery& discovery,
                                                                  const DiscoveryExchangeLimits& limits = {}) {
  return resolve_through_source(endpoint::Tcp{"127.0.0.1", discovery.port()}, KnownCapability::ProvenanceQuery,
                                "dravoLumen", limits);
}

TEST(DiscoveryExchange, SendsTheRequestAndReadsTheBodyAfterTheHeadWhateverTheStatus) {
  FakeDiscovery discovery;
  const std::string body = fake_siblings::resolve_result_body({{"p1", "/run/p.sock", {"provenance:query"}}});
  // The first request is answered with status 500 and a proper head, the second with the bare JSON
  // body. Both must be read the same way, which shows that the status plays no part.
  discovery.set_http_script([&](const HttpRequest&, std::size_t nth) {
    return HttpReply{nth == 0 ? fake_siblings::http_response(500, body) : body};
  });
  auto first = resolve_on(discovery);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->result, (std::vector<DiscoveredEndpoint>{{"p1", "/run/p.sock", {"provenance:query"}}}));
  auto second = resolve_on(discovery);  // no head at all: the whole reply is the body
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->result.size(), 1u);

  const std::string sent_body = discovery_resolve_body(KnownCapability::ProvenanceQuery, "dravoLumen");
  // The fake server's record of the first request is compared with the builder's output, so
  // nothing is added or changed on the way out.
  EXPECT_EQ(discovery.server().received(0),
            discovery_resolve_request(endpoint::Tcp{"127.0.0.1", discovery.port()}, sent_body));
}

TEST(DiscoveryExchange, RepliesThatCannotBeUsed) {
  FakeDiscovery discovery;
  // The first reply has a complete body but still times out, as the body's length does not end the
  // read. The second has a body of exactly 1048576 bytes, so it is the head that takes the reply
  // over the limit.
  const struct {
    HttpReply reply;
    DiscoverySourceErrorKind kind;
    std::string_view detail;
  } cases[] = {
      {{fake_siblings::http_response(200, "{}"), HttpReply::After::Hold}, DiscoverySourceErrorKind::ReadTimeout, ""},
      {{fake_siblings::http_response(200, std::string(1u << 20, ' '))}, DiscoverySourceErrorKind::Read,
       "reply exceeds 1048576 bytes"},
      {{fake_siblings::http_chunked_response(200, "{}")}, DiscoverySourceErrorKind::Parse,
       "invalid type: integer `2`, expected struct DiscoveryResponse"},  // the chunk size is read as the body
  };
  for (const auto& c : cases) {
    // Replaces the previous script. It refers to `c`, which stays valid because the exchange
    // finishes within the same turn of the loop.
    discovery.set_http_script([&](const HttpRequest&, std::size_t) { return c.reply; });
    auto result = resolve_on(discovery, short_limits());
    ASSERT_FALSE(result) << c.detail;
    EXPECT_EQ(result.error().kind, c.kind) << result.error().message();
    // An empty expected detail matches whatever the error holds, so the timeout case is checked by
    // its kind alone.
    EXPECT_TRUE(result.error().detail.starts_with(c.detail)) << result.error().message();
  }
}

TEST(DiscoveryExchange, SourcesThatCannotBeReached) {
  unsigned short closed = 0;
  {
    // Started just to obtain a port number. Once it is destroyed at the end of the block nothing
    // listens there, so the connection is refused at once instead of running into a timeout.
    FakeDiscovery gone;
    closed = gone.port();
  }
  auto refused = resolve_through_source(endpoint::Tcp{"127.0.0.1", closed}, KnownCapability::Signing, "dravoLumen");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "discovery source connection failed: Connection refused");
  // There is no direct way to connect to a mesh relay from here, so this fails as a connection
  // error whose text names both parts of the endpoint.
  auto relay = resolve_through_source(endpoint::MeshRelay{"p", "c"}, KnownCapability::Signing, "dravoLumen");
  ASSERT_FALSE(relay);
  EXPECT_EQ(relay.error().message(), "discovery source connection failed: mesh relay (p/c) requires discovery routing");
}

}  // namespace discovery_registry_test
}  // namespace dravolumen::core
