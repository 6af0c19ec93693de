// `dravolumen server` beside a fake discovery service and a fake orchestrator: registration,
// heartbeat, peer population, resolution through the discovery service, the announcement, and
// every way the two can fail while the service goes on.

#include <atomic>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "blackbox/blackbox_support.hpp"
#include "blackbox/fake_siblings/fake_discovery.hpp"
#include "blackbox/fake_siblings/fake_orchestrator.hpp"
#include "blackbox/siblings_fixture.hpp"

namespace dravolumen::blackbox {
namespace discovery_blackbox_test {

using namespace dravolumen::fake_siblings;

class DiscoveryBlackbox : public SiblingsBlackbox {};

// The register call's message: the variant index, the four texts and an empty metadata map.
std::string registration_message(const std::string& service_id, const std::string& endpoint) {
  // The tests compare this text with BinrpcCall::message byte for byte, so the order of the writes
  // is the order on the wire. put_text writes a length and then the bytes: "dag-engine" becomes 10
  // followed by its ten letters.
  std::string out;
  put_varint(out, kRegisterMethod);
  for (const std::string& text : {service_id, std::string("dravoLumen"), std::string("dag-engine"), endpoint})
    put_text(out, text);
  put_varint(out, 0);
  return out;
}

std::string discover_message(std::string_view name) {
  std::string out;
  put_varint(out, kDiscoverMethod);
  put_text(out, name);
  return out;
}

// The 7 that leads the third group is the UUID version, and the 8, 9, a or b in the fourth is the
// variant. Under regex_match the pattern has to cover the whole id, and upper-case hex digits
// fail.
const std::regex kServiceId("dravolumen-[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Arguments that do not decode give an empty string instead of a failure here. That string cannot
// match kServiceId, so the check on the first id reports it.
std::string service_id_of(const BinrpcCall& call) {
  auto registration = decode_registration(call.arguments);
  return registration ? registration->service_id : std::string();
}

// Byte-exact, since its size also serves as the expected Content-Length. The capability is pasted
// in without escaping, so it must hold no quotes or backslashes.
std::string resolve_body(std::string_view capability) {
  return R"({"id":1,"jsonrpc":"2.0","method":"discovery.resolve","params":{"capability":")" + std::string(capability) +
         R"(","requester":"dravoLumen"}})";
}

TEST_F(DiscoveryBlackbox, RegistersPopulatesResolvesAndKeepsTheRegistrationAlive) {
  FakeDiscovery discovery;
  discovery.set_services("signing", {{"e1", "signer-1", path("signer.sock"), "", std::nullopt},
                                     {"e2", "signer-2", "nocolon", "", std::nullopt}});
  // The provenance provider is made known through this HTTP reply, while signer-1 above comes
  // through the binrpc lookup. Their two log lines below therefore show that both ways of finding
  // a peer work.
  discovery.set_http_script([this](const HttpRequest& request, std::size_t) {
    if (request.body.find("provenance:query") != std::string::npos) {
      return HttpReply{http_response(200, resolve_result_body({{"prov-1", path("prov.sock"), {"provenance:query"}}}))};
    }
    return HttpReply{http_response(200, R"({"jsonrpc":"2.0","id":1,"result":[]})")};
  });
  // The third registration (the second refresh) loses its connection.
  discovery.set_call_script([](const BinrpcCall& call, std::size_t nth) -> std::optional<BinrpcAction> {
    // nth starts at 0, so 2 picks the third register call; nullopt leaves the other calls
    // unscripted.
    if (call.method == kRegisterMethod && nth == 2) return BinrpcAction::reset();
    return std::nullopt;
  });
  FakeOrchestrator orchestrator(path("orv.sock"));

  ServerProcess server({"server", "--port", "0"}, env(discovery.address()));
  ASSERT_TRUE(server.wait_for_line("dravoLumen service ready (UDS + TCP)")) << server.out();
  const std::string out = server.out();
  const auto port = number_after(out, "dravoLumen RPC server listening on 127.0.0.1:");
  ASSERT_TRUE(port) << out;
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(*port);

  // Registration: the exact message, a fresh v7 id, a deadline at most 10 s ahead.
  const auto registrations = discovery.calls_of(kRegisterMethod);
  ASSERT_GE(registrations.size(), 1u);
  const std::string first_id = service_id_of(registrations[0]);
  EXPECT_TRUE(std::regex_match(first_id, kServiceId)) << first_id;
  // The id is fresh on each run, so it is taken from the message and put back into the expected
  // one: the pattern judges the id, this comparison the remaining bytes.
  EXPECT_EQ(registrations[0].message, registration_message(first_id, endpoint));
  EXPECT_LE(registrations[0].remaining_seconds, 10u);

  // Population: the three service names, in order, nothing else.
  const auto lookups = discovery.calls_of(kDiscoverMethod);
  ASSERT_EQ(lookups.size(), 3u);
  EXPECT_EQ(lookups[0].message, discover_message("signing"));
  EXPECT_EQ(lookups[1].message, discover_message("permanent-storage"));
  EXPECT_EQ(lookups[2].message, discover_message("payload-storage"));

  EXPECT_TRUE(lines_in_order(
      out, {"Registering with discovery service discovery=" + discovery.address(),
            "Connected to discovery orchestrator (live binrpc)", "Registered with discovery mesh",
            "Heartbeat started successfully", "Registered with discovery service",
            "Skipping service with unparseable endpoint endpoint=nocolon",
            "Discovery registry populated with peer endpoints",
            "Discovery source bootstrapped for peer capability resolution",
            "Discovered provenance provider via registry endpoint=unix://" + path("prov.sock"),
            "Mesh event listener connected to signing provider endpoint=unix://" + path("signer.sock") +
                " service=signer-1",
            "dravoLumen service ready (UDS + TCP)"}))
      << out;

  // Resolution of a capability no peer covers: the request as the discovery service gets it.
  const auto requests = discovery.http_requests();
  ASSERT_GE(requests.size(), 1u);
  const std::string body = resolve_body("provenance:query");
  // The raw bytes of the connection are compared, so header order and line ends count too. The
  // request asks for Connection: close, and the connection must hold this one request and nothing
  // more.
  EXPECT_EQ(discovery.server().received(requests[0].connection),
            "POST /rpc HTTP/1.1\r\nHost: " + discovery.address() +
                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nConnection: close\r\n\r\n" + body);

  // Heartbeat: a refresh with the same record under another id, then one that loses its
  // connection, then a register call on a new connection.
  ASSERT_TRUE(discovery.wait_for_calls(kRegisterMethod, 4)) << server.out();
  // By index: 0 is the start-up registration, 1 the refresh that succeeds, 2 the one cut off by
  // the script, 3 the next attempt.
  const auto later = discovery.calls_of(kRegisterMethod);
  const std::string second_id = service_id_of(later[1]);
  EXPECT_NE(second_id, first_id);
  EXPECT_EQ(later[1].message, registration_message(second_id, endpoint));
  // A successful refresh reuses the open connection, and after the reset the next call has to
  // arrive on another. That tells a heartbeat that recovers from one that goes on writing to a
  // dead connection.
  EXPECT_EQ(later[1].connection, later[0].connection);
  EXPECT_NE(later[3].connection, later[2].connection);
  EXPECT_EQ(later[3].message, registration_message(service_id_of(later[3]), endpoint));
  ASSERT_TRUE(server.wait_for_line("Failed to refresh registration")) << server.out();
  EXPECT_TRUE(lines_in_order(server.out(), {"Registration refreshed successfully", "Failed to refresh registration"}));

  stop(server);
}

TEST_F(DiscoveryBlackbox, AnnouncesItselfToTheOrchestratorInBothModes) {
  // One round with a TCP port and one with the Unix socket alone; the same checks apply to both.
  // The fake is rebuilt each round, so its records start empty and the count of two stays exact.
  for (const bool tcp : {true, false}) {
    FakeOrchestrator orchestrator(path("orv.sock"));
    Env environment = env("");
    environment.erase("DISCOVERY_ENDPOINT");
    std::vector<std::string> args{"server"};
    if (tcp) args.insert(args.end(), {"--port", "0"});
    ServerProcess server(args, environment);
    ASSERT_TRUE(server.wait_for_line("Announced to quaddex Orvane API capabilities=3 methods=42")) << server.out();
    const auto records = orchestrator.server().records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].received, "");  // the probe: connected and closed without data
    const std::string line = records[1].received;
    // The line is checked by its head, its tail and one stretch around the pid. The method names
    // before the last and the mappings after the first are left open, so a new method there needs
    // no change here, though the count of 42 above does.
    const std::string head =
        R"({"id":1,"jsonrpc":"2.0","method":"tarvel.announce","params":{"attestation":null,"capabilities":["dag","integrity","merkle"],"cost_hints":{"dag":10.0,"integrity":5.0,"merkle":8.0},"latency_estimates":{"dag":15,"integrity":5,"merkle":10},"methods":[)";
    EXPECT_TRUE(line.starts_with(head)) << line;
    EXPECT_TRUE(line.ends_with(R"(},"signal_tiers":["nest"],"socket":")" + socket().string() +
                               R"(","tarvel":"dravolumen","version":"0.14.17"}})" + "\n"))
        << line;
    EXPECT_NE(line.find(R"("auth.peer_info"],"pid":)" + std::to_string(server.pid()) +
                        R"(,"semantic_mappings":{"dag.append":"dag.event.append",)"),
              std::string::npos)
        << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    stop(server);
  }
}

TEST_F(DiscoveryBlackbox, AnOrchestratorThatHoldsTheLineOrIsMissingDelaysNothing) {
  {
    FakeOrchestrator orchestrator(path("orv.sock"), OrchestratorScript{"", true});
    ServerProcess server({"server"}, env(""));
    ASSERT_TRUE(server.wait_for_line("dravoLumen service ready (UDS-only)")) << server.out();
    ASSERT_TRUE(orchestrator.wait_for_lines(1));
    // Being ready before the timeout is logged shows that the start-up does not wait for the
    // answer. This holds while the server's read timeout is longer than the steps above take, so
    // shortening that timeout can break the check.
    EXPECT_EQ(server.out().find("orvane-api read timeout"), std::string::npos);
    ASSERT_TRUE(server.wait_for_line("orvane-api read timeout")) << server.out();
    stop(server);
  }
  // The block above has ended and its fake is destroyed, so this second server meets no
  // orchestrator.
  ServerProcess server({"server"}, env(""));
  ASSERT_TRUE(server.wait_for_line("quaddex orvane-api socket not found (standalone mode)")) << server.out();
  stop(server);
}

TEST_F(DiscoveryBlackbox, ADiscoveryServiceThatIsDownLeavesTheServiceStandalone) {
  // A fake is started just to learn a port and then destroyed, so that a connection to it is
  // refused at once instead of left waiting.
  unsigned short closed = 0;
  {
    FakeDiscovery gone;
    closed = gone.port();
  }
  const std::string address = "127.0.0.1:" + std::to_string(closed);
  ServerProcess server({"server", "--port", "0"}, env(address));
  ASSERT_TRUE(server.wait_for_line("dravoLumen service ready (UDS + TCP)")) << server.out();
  // Registration needs a connection, but the resolving source is set up from the address alone, so
  // its line still appears. Queries through it then fail one by one.
  EXPECT_TRUE(lines_in_order(
      server.out(),
      {"Failed to connect to discovery service",
       "Discovery registration failed, continuing standalone error=\"discovery registration failed: discovery adapter "
       "connect: integration error: Cannot reach discovery service at " +
           address + ": Connection refused\"",
       "Discovery source bootstrapped for peer capability resolution", "dravoLumen service ready (UDS + TCP)"}))
      << server.out();

  // The start-up asked for the mesh listener's signer already; the append asks again.
  const std::string failed_query =
      "Discovery query failed error=\"discovery source connection failed: Connection refused\" capability=Signing";
  const auto occurrences = [&] {
    const std::string out = server.out();
    std::size_t count = 0;
    for (auto at = out.find(failed_query); at != std::string::npos; at = out.find(failed_query, at + 1)) ++count;
    return count;
  };
  // The baseline is taken before the append, because the start-up has already logged this line for
  // the same capability; a bare search would find that one.
  const std::size_t before = occurrences();
  const auto created = request(R"({"id":1,"jsonrpc":"2.0","method":"dag.session.create","params":{}})");
  ASSERT_TRUE(created);
  std::smatch id;
  // id keeps iterators into *created, so created must stay alive and unchanged until id[1] has
  // been used. A UUID with its four dashes is 36 characters long.
  ASSERT_TRUE(std::regex_search(*created, id, std::regex("\"result\":\"([0-9a-f-]{36})\""))) << *created;
  const auto appended = request(R"({"id":2,"jsonrpc":"2.0","method":"dag.event.append","params":{"session_id":")" +
                                id[1].str() + R"(","event_type":"SessionStart","agent":"did:key:alice"}})");
  ASSERT_TRUE(appended);
  EXPECT_NE(appended->find("\"result\""), std::string::npos) << *appended;
  // The log line is written before the answer, but read from the server's output on its own.
  for (int i = 0; i < 500 && occurrences() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GT(occurrences(), before) << server.out();
  EXPECT_NE(appended->find("\"result\":\""), std::string::npos) << *appended;
  stop(server);
}

TEST_F(DiscoveryBlackbox, AddressesThatCannotBeRegisteredWith) {
  const std::string port = std::to_string(HeldPort(false).port());
  const struct {
    Env extra;
    std::string warning;
    // Whether the resolving source is still set up: a host name stops the registration but not the
    // source, an empty adapter address stops both.
    bool source;
  } cases[] = {
      {{{"DISCOVERY_ENDPOINT", "localhost:" + port}},
       "error=\"discovery registration failed: discovery adapter connect: integration error: Invalid discovery address "
       "'localhost:" +
           port + "': invalid socket address syntax\"",
       true},
      {{{"DRAVOLUMEN_DISCOVERY_ADAPTER", ""}},
       "error=\"discovery registration failed: discovery adapter connect: integration error: Discovery address not "
       "configured.",
       false},
  };
  for (const auto& c : cases) {
    Env environment = env("127.0.0.1:1");
    for (const auto& [key, value] : c.extra) environment[key] = value;
    ServerProcess server({"server", "--port", "0"}, environment);
    ASSERT_TRUE(server.wait_for_line("dravoLumen service ready (UDS + TCP)")) << server.out();
    EXPECT_NE(server.out().find(c.warning), std::string::npos) << server.out();
    EXPECT_EQ(server.out().find("Discovery source bootstrapped") != std::string::npos, c.source) << server.out();
    stop(server);
  }
}

TEST_F(DiscoveryBlackbox, RepliesTheRegistryCannotUseChangeNothingButTheirCapability) {
  FakeDiscovery discovery;
  discovery.set_http_script([](const HttpRequest& request, std::size_t) {
    if (request.body.find("provenance:query") != std::string::npos) {
      return HttpReply{http_response(200, std::string(1u << 20, ' '))};  // over 1 MiB with its head
    }
    // The two-byte body goes out behind its chunk size, so the text after the head starts with 2.
    // The server reads that as JSON, which is where the "integer `2`" expected below comes from.
    if (request.body.find("gossip:relay") != std::string::npos) return HttpReply{http_chunked_response(200, "{}")};
    return HttpReply{http_response(200, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"no"}})")};
  });
  ServerProcess server({"server", "--port", "0"}, env(discovery.address()));
  ASSERT_TRUE(server.wait_for_line("dravoLumen service ready (UDS + TCP)")) << server.out();
  EXPECT_TRUE(lines_in_order(
      server.out(),
      {"Discovery query failed error=\"discovery source read failed: reply exceeds 1048576 bytes\" "
       "capability=ProvenanceQuery",
       "Discovery query failed error=\"failed to parse discovery response: invalid type: integer `2`",
       "dravoLumen service ready (UDS + TCP)"}))
      << server.out();
  EXPECT_EQ(server.out().find("Discovered provenance provider via registry"), std::string::npos);
  stop(server);
}

TEST_F(DiscoveryBlackbox, AReplyThatNeverEndsDelaysOnlyItsOwnResolution) {
  FakeDiscovery discovery;
  // Both replies have the same body; what differs is whether the fake closes afterwards. The
  // server reads until the connection ends, so the held one finishes in a read timeout.
  discovery.set_http_script([](const HttpRequest& request, std::size_t) {
    const bool provenance = request.body.find("provenance:query") != std::string::npos;
    return HttpReply{http_response(200, R"({"result":[]})"), provenance ? HttpReply::After::Hold : HttpReply::After::Close};
  });
  ServerProcess server({"server", "--port", "0"}, env(discovery.address()));
  // Marks the moment at which the start-up sits waiting for the held reply; a health request sent
  // earlier would prove nothing about that wait.
  ASSERT_TRUE(discovery.wait_for_http_requests(1)) << server.out();
  // While the start-up waits for that reply, the Unix socket already answers.
  const auto health = request(R"({"id":1,"jsonrpc":"2.0","method":"health.liveness"})");
  ASSERT_TRUE(health);
  EXPECT_NE(health->find("\"result\""), std::string::npos) << *health;
  ASSERT_TRUE(server.wait_for_line("dravoLumen service ready (UDS + TCP)")) << server.out();
  EXPECT_NE(server.out().find("Discovery query failed error=\"discovery source read timed out\" capability=ProvenanceQuery"),
            std::string::npos)
      << server.out();
  stop(server);
}

// A reply of a few hundred kilobytes naming one signing provider under thousands of
// capabilities makes one record of that provider, cut to its bound: the first token check that
// asks for a signer leaves the process within a few MiB of where it idled, where a copy of the
// provider under each capability it names grew with the square of their count.
TEST_F(DiscoveryBlackbox, AProviderListingThousandsOfCapabilitiesIsKeptOnce) {
  // The names come to about 245,000 bytes, so a copy of the list under each of 16,000 names would
  // take about 3.9 GB, far over the 64 MiB allowed below.
  constexpr std::size_t kCapabilities = 16'000;
  constexpr std::uint64_t kMiB = 1024 * 1024;
  FakeProvider wide{"wide-signer", path("absent-signer.sock"), {"crypto:signing"}};
  for (std::size_t i = 0; i < kCapabilities; ++i) wide.capabilities.push_back("custom:cap-" + std::to_string(i));
  const std::string wide_reply = resolve_result_body({wide});
  // The server refuses replies over 1,048,576 bytes. A longer one would be dropped, and the memory
  // check would pass without having tested anything.
  ASSERT_LT(wide_reply.size(), std::size_t{1} << 20);
  // Until armed, every resolution finds nothing, so the start-up's own lookups leave the
  // process idle with an empty cache.
  std::atomic<bool> armed{false};
  FakeDiscovery discovery;
  // The script runs while the test thread waits for an answer, so armed is atomic. armed and
  // wide_reply are captured by reference and declared before the fake, so they outlive it.
  discovery.set_http_script([&](const HttpRequest& request, std::size_t) {
    if (armed.load() && request.body.find("crypto:signing") != std::string::npos) {
      return HttpReply{http_response(200, wide_reply)};
    }
    return HttpReply{http_response(200, R"({"jsonrpc":"2.0","id":1,"result":[]})")};
  });
  Env environment = env(discovery.address());
  // AddressSanitizer holds freed blocks in a quarantine, which would count as resident memory and
  // blur the comparison.
  environment["ASAN_OPTIONS"] = asan_options_without_quarantine();
  environment["DRAVOLUMEN_MESH_POLL_INTERVAL_SECS"] = "3600";
  ServerProcess server({"server", "--port", "0"}, environment);
  ASSERT_TRUE(server.wait_for_line("dravoLumen service ready (UDS + TCP)")) << server.out();
  const std::uint64_t idle = resident_bytes(server.pid());

  armed = true;
  // Read before the request, so the check below can show that the discovery service was asked
  // again. Otherwise a server that never fetched the wide reply would pass.
  const std::size_t asked = discovery.http_requests().size();
  const auto answer =
      request(R"({"jsonrpc":"2.0","id":1,"method":"dag.session.create","params":{"_bearer_token":"tok-a"}})",
              std::chrono::seconds(60));
  ASSERT_TRUE(answer) << server.out();
  EXPECT_NE(answer->find("\"code\":-32001"), std::string::npos) << *answer;  // the signer is not there
  ASSERT_GT(discovery.http_requests().size(), asked);
  EXPECT_TRUE(server.wait_for_line("method gate: capability token verification failed")) << server.out();
  const std::uint64_t after = resident_bytes(server.pid());
  // 64 MiB over 16,000 names leaves about 4,194 bytes a name. The condition in the message keeps
  // the unsigned subtraction from wrapping when the process has shrunk.
  EXPECT_LT(after, idle + 64 * kMiB) << "idle " << idle << ", after " << after << " ("
                                     << (after > idle ? (after - idle) / kCapabilities : 0) << " bytes per capability)";
  // The service goes on answering.
  const auto health = request(R"({"id":2,"jsonrpc":"2.0","method":"health.liveness"})");
  ASSERT_TRUE(health);
  EXPECT_NE(health->find("\"result\""), std::string::npos) << *health;
  stop(server);
}

}  // namespace discovery_blackbox_test
}  // namespace dravolumen::blackbox
