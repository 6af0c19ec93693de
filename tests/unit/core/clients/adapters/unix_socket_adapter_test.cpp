/*
 * Runs `UnixSocketAdapter` against fake providers on temporary Unix sockets and checks the exact
 * request bytes, the reading of HTTP answers, and the limits on time, size and waiting
 * notifications. A call sends one request on the calling thread and returns the result's JSON text
 * or an IPC error that names the failed stage. A notification is handed to a `NotificationWorker`
 * and delivered in the background, so tests that depend on its arrival wait for the provider to
 * count it. Each scripted provider decides by its answer which path the adapter takes.
 */
#include "core/clients/adapters/unix_socket_adapter.hpp"

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/log.hpp"

#include "blackbox/fake_siblings/fake_http.hpp"
#include "blackbox/fake_siblings/fake_provider.hpp"
#include "unit/core/clients/transport/line_server.hpp"

namespace dravolumen::core {
namespace unix_socket_adapter_test {

using fake_siblings::FakeProviderService;
using fake_siblings::ProviderAnswer;
using fake_siblings::ProviderCall;

// The time limit of the cases that wait it out, and the hang guard of those that do not: the
// guard is far above what an exchange with the fake provider takes on a loaded machine, so a
// case whose answer comes is never cut short into a timeout.
constexpr std::chrono::milliseconds kShort{300};
constexpr std::chrono::milliseconds kHangGuard{10'000};

// Every use gets a worker of its own with default limits, so notifications queued by one adapter
// take no place from another.
std::shared_ptr<NotificationWorker> worker() { return std::make_shared<NotificationWorker>(); }

UnixSocketAdapter adapter_for(const FakeProviderService& provider, std::chrono::milliseconds timeout = kHangGuard) {
  return UnixSocketAdapter(provider.address(), "/rpc", timeout, worker());
}

TEST(UnixSocketAdapter, RequestBytesIdsAndNotifications) {
  auto provider = FakeProviderService::http_unix(testing::temp_socket_path("uds-adapter"),
                                                [](const ProviderCall&) { return ProviderAnswer::result("1"); });
  UnixSocketAdapter adapter(provider->address(), "/rpc", std::chrono::seconds(5), worker());
  ASSERT_TRUE(adapter.call("m", " {\"b\":2, \"a\":1}"));
  ASSERT_TRUE(adapter.notify("m", "x"));
  // The notification travels on a worker thread. Without this wait the next call could reach the
  // provider first, and the indexes into `calls` below would no longer match the order of sending.
  ASSERT_TRUE(provider->wait_for_calls(2));
  ASSERT_TRUE(adapter.call("m", "x"));
  ASSERT_TRUE(provider->wait_for_calls(3));
  // The body is the compact envelope with sorted keys, not the params text as given, and
  // Content-Length counts those 60 bytes. `Connection: close` gives each exchange its own
  // connection, so connection 0 holds just this request.
  EXPECT_EQ(provider->server().received(0),
            "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: 60\r\n"
            "Connection: close\r\n\r\n{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"m\",\"params\":{\"a\":1,\"b\":2}}");
  const auto calls = provider->calls();
  // A notification carries no id and uses none up: the calls before and after it have ids 1 and 2.
  EXPECT_EQ(calls[1].id, std::nullopt);
  EXPECT_EQ(calls[1].body, R"({"jsonrpc":"2.0","method":"m","params":"x"})");
  EXPECT_EQ(calls[2].id, 2u);
  EXPECT_EQ(calls[2].params, "\"x\"");
  EXPECT_EQ(adapter.protocol(), "unix");
  EXPECT_EQ(adapter.endpoint(), provider->address());
}

TEST(UnixSocketAdapter, Answers) {
  struct Case {
    std::string name;
    ProviderAnswer answer;
    std::string outcome;  // the result text, or the failure's display text
    // Only the cases that end in a timeout wait it out; the others have it as a hang guard.
    std::chrono::milliseconds timeout = kHangGuard;
  };
  // Exactly 16 MiB of filler. The oversized case takes the 19-byte head and drops 18 bytes from
  // the filler, so the whole response is 16 MiB + 1: the cap counts head and body together, and
  // one byte beyond it fails.
  const std::string big_body(16u << 20, 'x');
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  // The connections kept open show how the end of an answer is found: by Content-Length (12 bytes
  // for the small result), by the zero-length chunk after chunks of 5 and 7, or else by the close,
  // so an unframed answer on an open connection runs into the timeout even though its JSON is
  // complete.
  const Case cases[] = {
      {"200", ProviderAnswer::raw("HTTP/1.1 200 OK\r\n\r\n{\"result\":{ \"b\":1, \"a\":[true] },\"id\":9}"),
       R"({"a":[true],"b":1})"},
      {"500", ProviderAnswer::raw("HTTP/1.1 500 Oops\r\n\r\n{\"error\":{\"code\":1,\"message\":\"m\"}}"),
       R"(IPC error (http_500): {"error":{"code":1,"message":"m"}})"},
      {"status that does not read", ProviderAnswer::raw("HTTP/1.1 OK\r\n\r\nbody"), "IPC error (http_0): body"},
      {"LF LF", ProviderAnswer::raw("HTTP/1.1 200 OK\n\n{\"result\":1}"),
       "IPC error (read): malformed HTTP response: no header boundary"},
      {"closed at once", ProviderAnswer::close(), "IPC error (read): malformed HTTP response: no header boundary"},
      {"head not UTF-8", ProviderAnswer::raw("HTTP/1.1 200 \xff\r\n\r\n{\"result\":1}"),
       "IPC error (read): headers are not valid UTF-8"},
      {"content length, kept open",
       ProviderAnswer::raw("HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n{\"result\":1}", true), "1"},
      {"chunked, kept open",
       ProviderAnswer::raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"res\r\n7\r\nult\":2}\r\n0\r\n\r\n", true),
       "2"},
      {"chunked, malformed", ProviderAnswer::raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nno\r\n"),
       "IPC error (read): malformed chunked body"},
      // Ends at the cap once 16 MiB have arrived, which a sanitized build on a loaded machine
      // may take longer than the usual guard to carry.
      {"16 MiB + 1", ProviderAnswer::raw(head + big_body.substr(head.size() - 1)),
       "IPC error (read): response exceeds 16 MiB", std::chrono::seconds(30)},
      {"silence", ProviderAnswer::silent(), "IPC error (read): response read timed out", kShort},
      {"kept open without framing", ProviderAnswer::raw("HTTP/1.1 200 OK\r\n\r\n{\"result\":1}", true),
       "IPC error (read): response read timed out", kShort},
      {"JSON-RPC error", ProviderAnswer::error("nope"), "IPC error (jsonrpc_-32000): nope"},
  };
  for (const Case& c : cases) {
    // A new provider for each case keeps a connection left open or closed early by one answer from
    // touching the next.
    auto provider = FakeProviderService::http_unix(testing::temp_socket_path("uds-answers"),
                                            [&](const ProviderCall&) { return c.answer; });
    auto adapter = adapter_for(*provider, c.timeout);
    auto outcome = adapter.call("m", "{}");
    // Result and failure share one text field, so a case that succeeds where it should fail shows
    // its result in the mismatch.
    EXPECT_EQ(outcome ? *outcome : outcome.error().message(), c.outcome) << c.name;
  }
}

TEST(UnixSocketAdapter, ProviderThatReadsNothingCostsTheWriteLimit) {
  const std::string path = testing::temp_socket_path("uds-stalled");
  // The handler accepts the connection but never reads from it. It looks at `stopping` every 10 ms
  // so that the server can still shut down.
  auto server = fake_siblings::RecordingServer::unix_socket(path, [](fake_siblings::Connection& c) {
    while (!c.stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  UnixSocketAdapter adapter(path, "/rpc", kShort, worker());
  // 4 MiB is more than the socket buffers take, so the write blocks once they are full and uses up
  // the 300 ms limit. A small body would fit in the buffers, and the failure would come from the
  // read instead.
  auto outcome = adapter.call("m", "\"" + std::string(4u << 20, 'a') + "\"");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "IPC error (write): body write: timed out");
}

// Nothing listens at the path, so the failure belongs to the connect stage and names both the path
// and the system's reason; the health check turns the same failure into a plain false.
TEST(UnixSocketAdapter, MissingSocket) {
  const std::string path = testing::temp_socket_path("uds-missing");
  UnixSocketAdapter adapter(path, "/rpc", kShort, worker());
  auto outcome = adapter.call("m", "{}");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(),
            "IPC error (connect): connection failed at " + path + ": No such file or directory");
  EXPECT_FALSE(adapter.health_check());
}

// Health is judged by a real `health.check` call with empty params. An answer is not enough: once
// the script is switched to a JSON-RPC error, the check fails although the provider still
// responds.
TEST(UnixSocketAdapter, HealthCheck) {
  auto provider = FakeProviderService::http_unix(testing::temp_socket_path("uds-health"), fake_siblings::usual_provider());
  auto adapter = adapter_for(*provider);
  EXPECT_TRUE(adapter.health_check());
  ASSERT_EQ(provider->calls().size(), 1u);
  EXPECT_EQ(provider->calls()[0].method, "health.check");
  EXPECT_EQ(provider->calls()[0].params, "{}");
  provider->set_script([](const ProviderCall&) { return ProviderAnswer::error("down"); });
  EXPECT_FALSE(adapter.health_check());
}

// Byte FF cannot occur in UTF-8, so `endpoint` gives a fixed name in place of such a path. No
// provider is needed here, because building an adapter does not connect.
TEST(UnixSocketAdapter, DebugFormAndEndpointOfAPathThatIsNotUtf8) {
  UnixSocketAdapter adapter("/tmp/p\xff.sock", "/rpc", kShort, worker());
  EXPECT_EQ(adapter.endpoint(), "unix-socket");
  UnixSocketAdapter plain("/tmp/p.sock", "/rpc", kShort, worker());
  EXPECT_EQ(plain.debug_text(), R"(UnixSocketAdapter { socket_path: "/tmp/p.sock", rpc_path: "/rpc", protocol: "unix", .. })");
  EXPECT_EQ(plain.debug_text(true),
            "UnixSocketAdapter {\n    socket_path: \"/tmp/p.sock\",\n    rpc_path: \"/rpc\",\n    protocol: \"unix\",\n"
            "    ..\n}");
}

TEST(UnixSocketAdapter, NotifyReturnsWhileASilentProviderHoldsItsExchangeAndA65thWaitingOneDrops) {
  auto provider = FakeProviderService::http_unix(testing::temp_socket_path("uds-notify"),
                                          [](const ProviderCall&) { return ProviderAnswer::silent(); });
  log::Capture capture;
  // The factory's worker: two deliveries at a time, 64 waiting. The silent provider holds the
  // first two; 64 more wait and the next is dropped, while every notify returns at once.
  UnixSocketAdapter adapter(provider->address(), "/rpc", std::chrono::seconds(30), worker());
  EXPECT_TRUE(adapter.notify("n", "{}"));
  EXPECT_TRUE(adapter.notify("n", "{}"));
  // Both delivery threads must be busy before the queue is filled. Otherwise the first two
  // notifications could still be waiting and take up places, and one of the next 64 would be
  // dropped too early.
  ASSERT_TRUE(provider->wait_for_calls(2));
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(adapter.notify("n", "{}"));
  EXPECT_FALSE(capture.contains("notification queue full"));
  // This is the 67th: 2 held, 64 waiting, 1 too many. `notify` still reports success, so the log
  // line is the only sign of the drop.
  EXPECT_TRUE(adapter.notify("n", "{}"));
  EXPECT_TRUE(capture.contains("Notification delivery failed (fire-and-forget) method=n error=\"notification queue full\""));
  EXPECT_EQ(provider->calls().size(), 2u);
  // Stopping the provider ends the two held exchanges; the waiting ones then find no socket.
  provider->server().stop();
}

}  // namespace unix_socket_adapter_test
}  // namespace dravolumen::core
