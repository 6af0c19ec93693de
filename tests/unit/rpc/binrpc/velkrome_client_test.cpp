/*
 * Drives the discovery client against a fake discovery service on a local port. A client goes
 * through connect, then register, then heartbeat, and a step called too early returns an error
 * value. The heartbeat registers again after each wait, reconnects when the connection is lost and
 * waits longer after failures. Seams replace its ids, its waits and its thread creation, so most
 * timing is recorded instead of slept. The other tests cover decoding of answers, the discovery
 * cache, how a stop cuts short a refresh, and the interval read from the environment.
 */
#include "rpc/binrpc/velkrome_client.hpp"

#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "blackbox/fake_siblings/fake_discovery.hpp"
#include "blackbox/fake_siblings/full_listener.hpp"
#include "core/base/log.hpp"

namespace dravolumen::rpc {
namespace velkrome_client_test {

using fake_siblings::BinrpcAction;
using fake_siblings::BinrpcCall;
using fake_siblings::FakeDiscovery;
using fake_siblings::kDiscoverMethod;
using fake_siblings::kRegisterMethod;

// The one-second interval keeps the expected waits small: 1 s normally, 2 s after one failure.
VelkromeClientConfig config_for(std::string address) {
  VelkromeClientConfig config;
  config.address = std::move(address);
  config.heartbeat_interval = std::chrono::seconds(1);
  return config;
}

// Ids "dravolumen-1", "dravolumen-2", … so the registrations can be told apart.
VelkromeSeams counting_ids() {
  // The counter is shared by copies of the function, so the client and its heartbeat continue one
  // sequence; it is atomic because they may run on different threads.
  auto next = std::make_shared<std::atomic<int>>(0);
  return VelkromeSeams{[next] { return "dravolumen-" + std::to_string(++*next); }, {}};
}

// Turns success into "ok", so that one comparison covers both outcomes and a failure prints its
// reason.
std::string message_of(const std::expected<void, core::CoreError>& result) {
  return result ? std::string("ok") : result.error().message();
}

TEST(DiscoveryRpcAnswers, ReadersRefuseWhatIsNotTheirAnswer) {
  std::string other_variant;
  fake_siblings::put_varint(other_variant, 4);
  // The rows fail at different points: a byte left over after a full answer, an unexpected variant
  // number, a bool of 2, and an answer that ends after its bool. Explicit lengths are given
  // because a string built from a literal alone would stop at the zero byte.
  const struct {
    std::string answer;
    std::string error;
  } register_cases[] = {
      {fake_siblings::register_answer(true, "ok") + "x", "Slice had bytes remaining after deserialization"},
      {other_variant, "unexpected answer variant 4"},
      {std::string("\x02\x02\x00", 3), "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {std::string("\x02\x01", 2), "io error: unexpected end of file"},
  };
  for (const auto& c : register_cases) {
    // The view points into the row's string without copying it, so the string must live as long as
    // the view is read.
    const core::ByteView view{reinterpret_cast<const std::uint8_t*>(c.answer.data()), c.answer.size()};
    auto read = decode_register_answer(view);
    ASSERT_FALSE(read) << c.error;
    EXPECT_EQ(read.error(), c.error);
  }
  // The metadata is a single zero byte, again with an explicit length. Its mere presence is enough
  // for the reader to refuse the answer.
  const std::string with_metadata =
      fake_siblings::discover_answer({{"e", "s", "/p.sock", "", std::string("\x00", 1)}});
  const core::ByteView view{reinterpret_cast<const std::uint8_t*>(with_metadata.data()), with_metadata.size()};
  EXPECT_EQ(decode_discover_answer(view).error(), "metadata values are not supported");
}

TEST(VelkromeClient, CallsOutOfOrderFailWithoutSendingAnything) {
  FakeDiscovery discovery;
  VelkromeClient client(config_for(discovery.address()));
  auto registered = client.register_endpoint("http://127.0.0.1:1");
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().message(),
            "integration error: Not connected to discovery service \u2014 call connect() first");
  EXPECT_EQ(client.discover("signing").error().message(), "integration error: Not connected to discovery service");
  EXPECT_EQ(message_of(client.start_heartbeat()), "integration error: Not registered - call register() first");
  // Creating a client opens no connection, and the three refused calls did not open one either.
  EXPECT_EQ(discovery.server().connection_count(), 0u);

  ASSERT_EQ(message_of(client.connect()), "ok");
  EXPECT_EQ(client.state(), VelkromeConnectionState::Connected);
  EXPECT_EQ(message_of(client.start_heartbeat()), "integration error: Not registered - call register() first");
  ASSERT_TRUE(client.register_endpoint("http://127.0.0.1:1"));
  EXPECT_EQ(client.state(), VelkromeConnectionState::Registered);
  ASSERT_EQ(message_of(client.start_heartbeat()), "ok");
  // A copy shares the heartbeat of the client it was made from, so starting a second one through
  // the copy is refused.
  VelkromeClient copy(client);
  EXPECT_EQ(message_of(copy.start_heartbeat()),
            "integration error: Heartbeat already running - call stop_heartbeat() first");
  client.heartbeat()->stop();
}

TEST(VelkromeClient, ConnectFailuresNameTheirCause) {
  core::log::Capture capture;
  const struct {
    std::string address;
    std::string error;
  } cases[] = {
      {"", "integration error: Discovery address not configured. Set DISCOVERY_ENDPOINT, DRAVOLUMEN_DISCOVERY_ADAPTER, "
           "or VELKROME_ADDRESS, or use explicit discovery config via with_address()."},
      {"localhost:9", "integration error: Invalid discovery address 'localhost:9': invalid socket address syntax"},
      {"/run/velkrome.sock", "integration error: Invalid discovery address '/run/velkrome.sock': invalid socket address syntax"},
  };
  for (const auto& c : cases) {
    VelkromeClient client(config_for(c.address));
    EXPECT_EQ(message_of(client.connect()), c.error);
  }
  // A missing or malformed address is returned as an error without an ERROR line; the unreachable
  // service below is both returned and logged.
  EXPECT_FALSE(capture.contains("ERROR"));

  // A port nobody listens on: reserve one and close it again.
  unsigned short closed_port = 0;
  {
    // Leaving this scope closes the fake service, so its port is very likely to refuse the next
    // connection.
    FakeDiscovery gone;
    closed_port = gone.port();
  }
  VelkromeClient client(config_for("127.0.0.1:" + std::to_string(closed_port)));
  EXPECT_EQ(message_of(client.connect()), "integration error: Cannot reach discovery service at 127.0.0.1:" +
                                              std::to_string(closed_port) + ": Connection refused");
  EXPECT_EQ(client.state(), VelkromeConnectionState::Failed);
  EXPECT_TRUE(capture.contains("ERROR Failed to connect to discovery service error=\"integration error: Cannot reach"));
}

TEST(VelkromeClient, RegistersUnderAFreshIdEachTimeAndKeepsARejectionAsAnOutcome) {
  FakeDiscovery discovery;
  VelkromeClient client(config_for(discovery.address()));
  ASSERT_TRUE(client.connect());
  auto first = client.register_endpoint("http://127.0.0.1:9400");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->accepted);
  ASSERT_TRUE(first->service_id);
  // No seams are given here, so the id is the real one: "dravolumen-" and a version 7 UUID. The
  // fixed 7 is the version digit, and [89ab] the variant.
  EXPECT_TRUE(std::regex_match(*first->service_id,
                               std::regex("dravolumen-[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << *first->service_id;

  discovery.set_registration_answer(false, "quota");
  auto second = client.register_endpoint("http://127.0.0.1:9400");
  // A rejection is still a successful call: the result holds accepted as false with the service's
  // message, and no service id.
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->accepted);
  EXPECT_EQ(second->message, "quota");
  EXPECT_FALSE(second->service_id);

  const auto calls = discovery.calls_of(kRegisterMethod);
  ASSERT_EQ(calls.size(), 2u);
  const auto a = fake_siblings::decode_registration(calls[0].arguments);
  const auto b = fake_siblings::decode_registration(calls[1].arguments);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->service_id, b->service_id);
  EXPECT_EQ(a->service_id, *first->service_id);
  // Pointers to the two decoded values let one loop check both. Apart from the id, the
  // registrations must be alike.
  for (const auto* r : {&*a, &*b}) {
    EXPECT_EQ(r->name, "dravoLumen");
    EXPECT_EQ(r->kind, "dag-engine");
    EXPECT_EQ(r->endpoint, "http://127.0.0.1:9400");
    EXPECT_TRUE(r->metadata.empty());
  }
  // Each call carries its 10 s deadline as the time left.
  EXPECT_LE(calls[0].remaining_seconds, 10u);
}

TEST(VelkromeClient, CallFailuresAreBinrpcErrors) {
  FakeDiscovery discovery;
  std::string wrong;
  fake_siblings::put_varint(wrong, 5);
  // Registering gets a well-delivered but wrong answer, any other call a reset connection, so the
  // two errors below come from decoding and from the channel.
  discovery.set_call_script([wrong](const BinrpcCall& call, std::size_t) -> std::optional<BinrpcAction> {
    if (call.method == kRegisterMethod) return BinrpcAction::reply(wrong);
    return BinrpcAction::reset();
  });
  VelkromeClient client(config_for(discovery.address()));
  ASSERT_TRUE(client.connect());
  EXPECT_EQ(client.register_endpoint("http://x").error().message(),
            "integration error: binrpc error: unexpected answer variant 5");
  EXPECT_EQ(client.discover("signing").error().message(),
            "integration error: binrpc error: the channel was disconnected due to a critical error");
}

TEST(VelkromeClient, DiscoverAnswersANameAgainFromItsCacheAndACopyAsksAfresh) {
  FakeDiscovery discovery;
  discovery.set_services("signing", {{"e1", "signer-1", "/run/s.sock", "i", std::nullopt}});
  VelkromeClient client(config_for(discovery.address()));
  ASSERT_TRUE(client.connect());
  const std::vector<DiscoveredService> expected{{"e1", "signer-1", "/run/s.sock", "i"}};
  EXPECT_EQ(client.discover("signing").value(), expected);
  discovery.set_services("signing", {});
  // The service now lists nothing under this name, so the old result can only come from the cache.
  // With the new name below that makes two discover calls on the wire, not three.
  EXPECT_EQ(client.discover("signing").value(), expected);
  EXPECT_EQ(client.discover("payload-storage").value(), std::vector<DiscoveredService>{});
  EXPECT_EQ(discovery.calls_of(kDiscoverMethod).size(), 2u);

  // Unlike the heartbeat, the cache is not shared with a copy, so the copy sees the emptied list
  // and makes the third call.
  VelkromeClient copy(client);
  EXPECT_EQ(copy.discover("signing").value(), std::vector<DiscoveredService>{});
  EXPECT_EQ(discovery.calls_of(kDiscoverMethod).size(), 3u);
}

TEST(HeartbeatWait, DoublesPerFailureInARowUpToTenMinutes) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // The wait is the interval times two to the power of the failures, at most 600 s. For 45 s,
  // three failures give 360 s; four would give 720 s and are cut to 600 s. Forty failures must not
  // overflow, and an interval of 900 s is cut even without a failure.
  const struct {
    milliseconds interval;
    unsigned failures;
    milliseconds wait;
  } cases[] = {
      {seconds(45), 0, seconds(45)},  {seconds(45), 1, seconds(90)},   {seconds(45), 3, seconds(360)},
      {seconds(45), 4, seconds(600)}, {seconds(45), 40, seconds(600)}, {seconds(900), 0, seconds(600)},
      {seconds(1), 2, seconds(4)},
  };
  for (const auto& c : cases) EXPECT_EQ(heartbeat_wait_after(c.interval, c.failures), c.wait) << c.failures;
}

// The heartbeat with its waits recorded instead of slept: each wait returns at once until the
// test has seen enough.
struct RecordedWaits {
  // Guards waits, allowed and released, which the heartbeat's thread and the test both use.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::chrono::milliseconds> waits;
  std::size_t allowed = 0;  // waits that return at once; the next blocks until allowed grows

  // The function it installs keeps a pointer to this object, so the object must be declared before
  // the client that uses it.
  VelkromeSeams seams() {
    VelkromeSeams s = counting_ids();
    // Records the period before it blocks, so the test can see a wait that has begun but not
    // returned. It returns true for a wait that ran out and false once released.
    s.heartbeat_wait = [this](std::chrono::milliseconds period) {
      std::unique_lock lock(mutex);
      waits.push_back(period);
      changed.notify_all();
      // With allowed at 2, the first and second waits return at once and the third blocks here.
      changed.wait(lock, [this] { return waits.size() <= allowed || released; });
      return !released;
    };
    return s;
  }
  void allow(std::size_t count) {
    std::lock_guard lock(mutex);
    allowed = count;
    changed.notify_all();
  }
  // Returns false after 30 s, so a heartbeat that stalls gives a failed assertion and not an
  // endless wait.
  bool wait_for_waits(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return waits.size() >= count; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  bool released = false;
};

TEST(VelkromeHeartbeat, ReconnectsAfterALostConnectionAndBacksOffWhileRefreshesFail) {
  FakeDiscovery discovery;
  // Registration 0 is the start's; refreshes 1 and 2 find the connection reset, the third
  // (on a new connection) is accepted.
  discovery.set_call_script([](const BinrpcCall& call, std::size_t nth) -> std::optional<BinrpcAction> {
    // nth counts from 0, so the start's registration passes, the first refresh is reset and the
    // next one is answered normally.
    if (call.method == kRegisterMethod && nth == 1) return BinrpcAction::reset();
    return std::nullopt;
  });
  RecordedWaits waits;
  core::log::Capture capture;
  VelkromeClient client(config_for(discovery.address()), waits.seams());
  ASSERT_TRUE(client.connect());
  ASSERT_TRUE(client.register_endpoint("http://127.0.0.1:7"));
  ASSERT_TRUE(client.start_heartbeat());
  auto heartbeat = client.heartbeat();

  // Wait 1 (interval), refresh 1 fails on the reset; wait 2 doubles; refresh 2 reconnects.
  waits.allow(2);
  // The third wait begins after the second refresh has ended, so by now both refreshes are
  // complete.
  ASSERT_TRUE(waits.wait_for_waits(3));
  {
    std::lock_guard lock(waits.mutex);
    EXPECT_EQ(waits.waits[0], std::chrono::seconds(1));
    EXPECT_EQ(waits.waits[1], std::chrono::seconds(2));
    EXPECT_EQ(waits.waits[2], std::chrono::seconds(1));  // after the success: the interval again
  }
  // The recorded wait wakes for allow() or release() alone, so it is released before stop() is
  // called on the heartbeat.
  waits.release();
  heartbeat->stop();

  EXPECT_TRUE(capture.contains("ERROR Failed to refresh registration error=\"integration error: binrpc error:"));
  EXPECT_TRUE(capture.contains("DEBUG Registration refreshed successfully"));
  const auto calls = discovery.calls_of(kRegisterMethod);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].connection, 0u);
  EXPECT_EQ(calls[1].connection, 0u);
  EXPECT_EQ(calls[2].connection, 1u);  // a new connection
  // A new id is drawn for each registration, including the one that was reset, so the accepted
  // refresh carries number 3.
  EXPECT_EQ(fake_siblings::decode_registration(calls[2].arguments)->service_id, "dravolumen-3");
}

TEST(VelkromeHeartbeat, StopEndsARefreshThatIsWaitingForItsAnswer) {
  FakeDiscovery discovery;
  discovery.set_call_script([](const BinrpcCall& call, std::size_t nth) -> std::optional<BinrpcAction> {
    if (call.method == kRegisterMethod && nth >= 1) return BinrpcAction::silent();
    return std::nullopt;
  });
  VelkromeSeams seams = counting_ids();
  // Each wait ends at once, so the first refresh follows the start without delay.
  seams.heartbeat_wait = [](std::chrono::milliseconds) { return true; };
  VelkromeClient client(config_for(discovery.address()), seams);
  ASSERT_TRUE(client.connect());
  ASSERT_TRUE(client.register_endpoint("http://127.0.0.1:7"));
  ASSERT_TRUE(client.start_heartbeat());
  // Waits until the refresh has reached the service, so that stop() meets a call in flight and not
  // one still to be sent.
  ASSERT_TRUE(discovery.wait_for_calls(kRegisterMethod, 2));
  // The refresh waits up to 10 s for an answer that never comes; stopping closes its
  // connection, so stop() returns well before that (the hang guard of the test is the proof).
  client.heartbeat()->stop();
  EXPECT_TRUE(discovery.server().wait_for_end(0));
}

// The system has no thread for the heartbeat: registering stays done, the failure is a value
// with the system's text and an ERROR line, not the end of the process.
TEST(VelkromeHeartbeat, AThreadThatCannotBeStartedIsAFailureNotACrash) {
  FakeDiscovery discovery;
  VelkromeSeams seams = counting_ids();
  // Replaces thread creation with a factory that fails, which a test could hardly bring about by
  // using up the system's threads.
  seams.start_thread = core::failing_thread_factory();
  core::log::Capture capture;
  VelkromeClient client(config_for(discovery.address()), seams);
  ASSERT_TRUE(client.connect());
  ASSERT_TRUE(client.register_endpoint("http://127.0.0.1:7"));
  EXPECT_EQ(message_of(client.start_heartbeat()),
            "integration error: could not start the dv-heartbeat thread: Resource temporarily unavailable");
  EXPECT_EQ(client.heartbeat(), nullptr);
  EXPECT_TRUE(capture.contains("ERROR Heartbeat not started")) << capture.text();
}

// The discovery service is gone and its port now holds a listener that never completes a
// handshake: the refresh that connects afresh waits for its 5 s bound, and stop() ends that
// connect at once.
TEST(VelkromeHeartbeat, StopEndsARefreshThatIsConnecting) {
  // Held by pointer so that the service can be destroyed in the middle of the test, which frees
  // its port for the listener below.
  auto discovery = std::make_unique<FakeDiscovery>();
  const unsigned short port = discovery->port();
  RecordedWaits waits;
  VelkromeClient client(config_for(discovery->address()), waits.seams());
  ASSERT_TRUE(client.connect());
  ASSERT_TRUE(client.register_endpoint("http://127.0.0.1:7"));
  discovery.reset();
  fake_siblings::FullListener hung(port);
  ASSERT_TRUE(client.start_heartbeat());
  // Refresh 1 finds the connection gone; refresh 2 connects.
  waits.allow(2);
  ASSERT_TRUE(waits.wait_for_waits(2));
  // The second wait has been recorded and may return, but the refresh after it needs a moment to
  // be inside its connect when the stop comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto stopping = std::chrono::steady_clock::now();
  waits.release();
  client.heartbeat()->stop();
  // About 4.7 s of the 5 s bound remain after the pause, so ending in under 4 s shows that the
  // connect was cut short and did not time out.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(4));
}

TEST(VelkromeClientConfig, TheHeartbeatIntervalFromTheEnvironment) {
  // An unset variable gives 45 s silently, while a value that is set but empty, not a number or
  // zero gives 45 s with a warning. A leading plus sign is accepted.
  const struct {
    std::optional<std::string> value;
    std::chrono::seconds interval;
    bool warned;
  } cases[] = {
      {std::nullopt, std::chrono::seconds(45), false}, {"60", std::chrono::seconds(60), false},
      {"+30", std::chrono::seconds(30), false},        {"abc", std::chrono::seconds(45), true},
      {"", std::chrono::seconds(45), true},            {"0", std::chrono::seconds(45), true},
  };
  for (const auto& c : cases) {
    // Each row has its own capture, so a warning from one row cannot count for the next.
    core::log::Capture capture;
    const auto config = VelkromeClientConfig::from_env("127.0.0.1:1", [&](std::string_view name) -> std::optional<std::string> {
      // Answers for this one variable and reports others as unset, so the name and timeout checked
      // below are the defaults.
      if (name == "DRAVOLUMEN_HEARTBEAT_INTERVAL_SECS") return c.value;
      return std::nullopt;
    });
    EXPECT_EQ(config.heartbeat_interval, c.interval) << c.value.value_or("unset");
    EXPECT_EQ(capture.contains("WARN"), c.warned) << capture.text();
    EXPECT_EQ(config.address, "127.0.0.1:1");
    EXPECT_EQ(config.name, "dravoLumen");
    EXPECT_EQ(config.timeout_ms, 5000u);
  }
}

}  // namespace velkrome_client_test
}  // namespace dravolumen::rpc
