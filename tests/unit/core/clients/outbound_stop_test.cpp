// Every outbound exchange waits on a peer for its time limits; the stop signal must end each
// wait at once, whatever limit it had left, and say why. The peer here accepts, reads the first
// line and never answers, so each exchange is held at its first wait for the peer's bytes.
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/clients/adapters/unix_socket_adapter.hpp"
#include "core/clients/adapters/zelq_unix_adapter.hpp"
#include "core/clients/discovery_registry.hpp"
#include "core/clients/transport/connect.hpp"
#include "unit/core/clients/transport/line_server.hpp"
#include "unit/core/engine/engine_test_support.hpp"

namespace dravolumen::core {
namespace outbound_stop_test {

using namespace std::chrono_literals;
using testing::LineServer;

// Far past the bound the test allows: only the stop can end the exchange in time.
constexpr std::chrono::milliseconds kLimit = 120s;

struct HeldExchange {
  const char* name;
  bool tcp;  // the silent peer listens on loopback TCP, else on a Unix socket
  // Runs the exchange against the peer; the failure's text, or "answered" on success.
  std::function<std::string(const TransportEndpoint&, const StopSignal&)> run;
};

std::string uds_path(const TransportEndpoint& endpoint) { return std::get<endpoint::Uds>(endpoint).path; }

TEST(OutboundStop, EndsEveryExchangeHeldBySilentPeerAndSaysTheServiceIsStopping) {
  const HeldExchange exchanges[] = {
      {"connect-and-call on a Unix socket", false,
       [](const TransportEndpoint& peer, const StopSignal& stop) {
         auto answer = connect_with_zelq_line(peer, "{}", kLimit, kLimit, testing::env_of({}), &stop);
         return answer ? std::string("answered") : answer.error().message();
       }},
      {"connect-and-call on TCP", true,
       [](const TransportEndpoint& peer, const StopSignal& stop) {
         auto answer = connect_with_zelq_line(peer, "{}", kLimit, kLimit, testing::env_of({}), &stop);
         return answer ? std::string("answered") : answer.error().message();
       }},
      {"HTTP adapter's response read", false,
       [](const TransportEndpoint& peer, const StopSignal& stop) {
         UnixSocketAdapter adapter(uds_path(peer), "/rpc", kLimit, std::make_shared<NotificationWorker>(), &stop);
         auto answer = adapter.call("m", "{}");
         return answer ? std::string("answered") : answer.error().message();
       }},
      {"family adapter's handshake", false,
       [](const TransportEndpoint& peer, const StopSignal& stop) {
         ZelqUnixAdapter adapter(uds_path(peer), kLimit, std::make_shared<NotificationWorker>(),
                                 testing::env_of({{"DRAVOLUMEN_FAMILY_SEED", "0123456789abcdef0123456789abcdef"}}),
                                 &stop);
         auto answer = adapter.call("m", "{}");
         return answer ? std::string("answered") : answer.error().message();
       }},
      {"discovery query's reply read", true,
       [](const TransportEndpoint& peer, const StopSignal& stop) {
         DiscoveryExchangeLimits limits{kLimit, kLimit, std::size_t{1} << 20, &stop};
         auto answer = resolve_through_source(peer, KnownCapability::Signing, "dravoLumen", limits);
         return answer ? std::string("answered") : answer.error().message();
       }},
  };
  for (const auto& exchange : exchanges) {
    SCOPED_TRACE(exchange.name);
    LineServer::Script silent;
    silent.silent = true;
    auto peer = exchange.tcp ? LineServer::tcp(silent)
                             : LineServer::unix_socket(testing::temp_socket_path("outbound-stop"), silent);
    StopSignal stop;
    auto held = std::async(std::launch::async, [&] { return exchange.run(peer->endpoint(), stop); });
    ASSERT_TRUE(peer->wait_for(1));  // the request (or the handshake's first line) is in
    EXPECT_EQ(held.wait_for(200ms), std::future_status::timeout);  // held by the silent peer
    stop.request();
    ASSERT_EQ(held.wait_for(30s), std::future_status::ready);
    const std::string failure = held.get();
    EXPECT_NE(failure.find(kServiceStoppingText), std::string::npos) << failure;
  }
}

}  // namespace outbound_stop_test
}  // namespace dravolumen::core
