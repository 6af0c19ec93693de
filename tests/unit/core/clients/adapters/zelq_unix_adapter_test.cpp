/*
 * Runs `ZelqUnixAdapter` against a fake provider that expects a handshake on each connection
 * before any request. The adapter sends two handshake lines and, once accepted, the JSON-RPC
 * request as a third line, so the tests split the received bytes into lines and count them to see
 * how far an exchange got. The seed for the handshake comes from an injected environment lookup,
 * which keeps the tests independent of the process's own variables. Failures during the handshake
 * are reported as connect errors, those after it by their own stage.
 */
#include "core/clients/adapters/zelq_unix_adapter.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blackbox/fake_siblings/fake_provider.hpp"
#include "core/base/log.hpp"
#include "unit/core/clients/transport/line_server.hpp"
#include "unit/core/engine/engine_test_support.hpp"

namespace dravolumen::core {
namespace zelq_unix_adapter_test {

using fake_siblings::FakeProviderService;
using fake_siblings::ProviderAnswer;
using fake_siblings::ProviderCall;

EnvLookup with_seed() { return testing::env_of({{"DRAVOLUMEN_FAMILY_SEED", "0123456789abcdef0123456789abcdef"}}); }

// The lines a connection delivered, each with its "\n".
std::vector<std::string> zelq_lines(const std::string& received) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < received.size()) {
    const std::size_t end = received.find('\n', start);
    // Text after the last newline is kept as a line without one: "a\nb" gives "a\n" and "b". A
    // request cut short therefore stays visible in the count and in the comparison.
    const std::size_t stop = end == std::string::npos ? received.size() : end + 1;
    lines.push_back(received.substr(start, stop - start));
    start = stop;
  }
  return lines;
}

TEST(ZelqUnixAdapter, RequestLineFollowsTheHandshake) {
  auto provider = FakeProviderService::zelq_unix(testing::temp_socket_path("zelq-adapter"),
                                                 [](const ProviderCall&) { return ProviderAnswer::result("{ \"b\":1,\"a\":2 }"); });
  ZelqUnixAdapter adapter(provider->address(), std::chrono::seconds(5), std::make_shared<NotificationWorker>(), with_seed());
  auto outcome = adapter.call("m", " {\"b\":2, \"a\":1}");
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(*outcome, R"({"a":2,"b":1})");
  // The recorded bytes are read after the connection has ended, since a line still on its way
  // would be missing from the count.
  ASSERT_TRUE(provider->server().wait_for_end(0));
  const auto lines = zelq_lines(provider->server().received(0));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with(R"({"protocol":"zelq")")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with(R"({"response":)")) << lines[1];
  EXPECT_EQ(lines[2], "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"m\",\"params\":{\"a\":1,\"b\":2}}\n");
  EXPECT_EQ(adapter.protocol(), "zelq-unix");
  // The check needs no request, but it does depend on the handshake: the provider that rejects it
  // below makes the check false.
  EXPECT_TRUE(adapter.health_check());
  EXPECT_EQ(provider->calls().size(), 1u);  // the health check sends no request
}

TEST(ZelqUnixAdapter, RejectedHandshakeSendsNoRequest) {
  auto provider = FakeProviderService::zelq_unix(testing::temp_socket_path("zelq-rejected"),
                                                 fake_siblings::usual_provider(), false);
  ZelqUnixAdapter adapter(provider->address(), std::chrono::seconds(5), std::make_shared<NotificationWorker>(), with_seed());
  auto outcome = adapter.call("m", "{}");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(),
            "IPC error (connect): ZELQ handshake failed: Server rejected handshake: family_verification");
  ASSERT_TRUE(provider->server().wait_for_end(0));
  // Both handshake lines went out before the rejection arrived; the request would have been the
  // third, and the provider's empty call list confirms that it was never sent.
  EXPECT_EQ(zelq_lines(provider->server().received(0)).size(), 2u);
  EXPECT_TRUE(provider->calls().empty());
  EXPECT_FALSE(adapter.health_check());
}

TEST(ZelqUnixAdapter, FailuresBeforeAndAfterTheRequest) {
  const std::string missing = testing::temp_socket_path("zelq-missing");
  // The seed is present here, so the missing socket is the sole cause of failure. The adapter with
  // an empty environment at the end of this test is the reverse: its socket exists and the seed is
  // what it lacks.
  ZelqUnixAdapter nowhere(missing, std::chrono::milliseconds(300), std::make_shared<NotificationWorker>(), with_seed());
  EXPECT_EQ(nowhere.call("m", "{}").error().message(),
            "IPC error (connect): " + missing + ": No such file or directory");
  EXPECT_FALSE(nowhere.health_check());

  auto silent = FakeProviderService::zelq_unix(testing::temp_socket_path("zelq-silent"),
                                               [](const ProviderCall&) { return ProviderAnswer::silent(); });
  // The handshake shares the limit with the request: it must be far above what the handshake
  // with the fake provider takes on a loaded machine, so only the unanswered request uses it up.
  ZelqUnixAdapter waiting(silent->address(), std::chrono::seconds(3), std::make_shared<NotificationWorker>(),
                          with_seed());
  EXPECT_EQ(waiting.call("m", "{}").error().message(), "IPC error (read): response timed out");

  auto seedless = FakeProviderService::zelq_unix(testing::temp_socket_path("zelq-seedless"),
                                                 fake_siblings::usual_provider());
  ZelqUnixAdapter unproven(seedless->address(), std::chrono::milliseconds(300), std::make_shared<NotificationWorker>(),
                           testing::env_of());
  EXPECT_EQ(unproven.call("m", "{}").error().message(),
            "IPC error (connect): ZELQ handshake failed: FAMILY_SEED not available — cannot perform ZELQ handshake");
}

TEST(ZelqUnixAdapter, DebugFormAndEndpoint) {
  // No environment is passed and no socket exists at this path: construction neither connects nor
  // starts a handshake, so the text forms can be checked on their own.
  ZelqUnixAdapter adapter("/tmp/z.sock", std::chrono::seconds(1), std::make_shared<NotificationWorker>());
  EXPECT_EQ(adapter.debug_text(), R"(ZelqUnixAdapter { socket_path: "/tmp/z.sock", protocol: "zelq-unix", .. })");
  // FE is never valid in UTF-8, so the endpoint falls back to a fixed name rather than showing the
  // raw path.
  ZelqUnixAdapter odd("/tmp/z\xfe.sock", std::chrono::seconds(1), std::make_shared<NotificationWorker>());
  EXPECT_EQ(odd.endpoint(), "zelq-unix-socket");
}

}  // namespace zelq_unix_adapter_test
}  // namespace dravolumen::core
