/*
 * Runs BinaryRpcAdapter over real loopback TCP against a fake provider whose script decides each
 * answer. The tests pin the bytes sent, the exact error texts, and when a connection is opened,
 * reused or replaced. Scripts are swapped between calls on one adapter, so later steps in a test
 * depend on the connection left by earlier ones. Checks on what the provider has seen wait where
 * the adapter can return before the provider notices.
 */
#include "rpc/adapters/binary_rpc_adapter.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "blackbox/fake_siblings/fake_provider.hpp"

namespace dravolumen::rpc {
namespace binary_rpc_adapter_test {

using fake_siblings::FakeProviderService;
using fake_siblings::ProviderAnswer;
using fake_siblings::ProviderCall;

std::shared_ptr<core::NotificationWorker> worker() { return std::make_shared<core::NotificationWorker>(); }

// The deadline defaults to 10 s, which DebugForm expects as timeout_duration. Tests shorten it to
// reach the timeout quickly or lengthen it to rule the timeout out.
BinaryRpcAdapter adapter_for(unsigned short port, std::chrono::milliseconds call_deadline = std::chrono::seconds(10)) {
  return BinaryRpcAdapter(fmt::format("127.0.0.1:{}", port), TcpAddress{"127.0.0.1", port},
                          {std::chrono::seconds(5), call_deadline}, worker());
}

// The answer is copied into the script, so every call gets the same one until set_script replaces
// it.
fake_siblings::ProviderScript answer_with(ProviderAnswer answer) {
  return [answer](const ProviderCall&) { return answer; };
}

TEST(BinaryRpcAdapter, CallWireAndOutcomes) {
  auto provider = FakeProviderService::binrpc_tcp(answer_with(ProviderAnswer::result("true")));
  auto adapter = adapter_for(provider->server().port());
  auto outcome = adapter.call("health.check", "{}");
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(*outcome, "true");
  // The tail is 17 bytes: a zero byte, 0x0C for the 12 characters of the method, the method, 0x02
  // for the two characters of the params, and the params. The explicit length is needed because
  // the literal starts with a NUL, which would otherwise end the string at once.
  EXPECT_TRUE(provider->server().received(0).ends_with(std::string("\x00\x0chealth.check\x02{}", 17)));

  provider->set_script(answer_with(ProviderAnswer::error("true")));
  outcome = adapter.call("health.check", "{}");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "integration error: Remote error: true");

  // The space inside "{ }" must survive: the params travel as the caller's text, not as
  // re-serialized JSON.
  provider->set_script(answer_with(ProviderAnswer::result("{}")));
  ASSERT_TRUE(adapter.call("m", "{ }"));
  EXPECT_EQ(provider->calls().back().params, "{ }");

  outcome = adapter.call("m", "nope");
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().message().starts_with("integration error: Invalid JSON args: ")) << outcome.error().message();
  // Still three calls, two of health.check and one of m: the malformed args were refused before
  // anything was sent. Neither that refusal nor the remote error cost the connection, so the count
  // below stays at one.
  EXPECT_EQ(provider->calls().size(), 3u);
  EXPECT_EQ(provider->server().connection_count(), 1u);
  EXPECT_EQ(adapter.protocol(), "binrpc");
  EXPECT_EQ(adapter.endpoint(), fmt::format("127.0.0.1:{}", provider->server().port()));
}

TEST(BinaryRpcAdapter, ReplyOfTheWrongShapeRetiresTheConnection) {
  auto provider = FakeProviderService::binrpc_tcp(answer_with(ProviderAnswer::result("1")));
  auto adapter = adapter_for(provider->server().port());
  // This first call opens the connection, so the bad reply below arrives on one that has already
  // worked.
  ASSERT_TRUE(adapter.call("m", "{}"));
  // Call id 2, service response, but variant 5 of the call's response.
  provider->set_script(answer_with(ProviderAnswer::raw(std::string("\x02\x00\x05\x00\x01x", 6))));
  auto outcome = adapter.call("m", "{}");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(),
            "integration error: binrpc call failed: the channel was disconnected due to a critical error");
  provider->set_script(answer_with(ProviderAnswer::result("2")));
  outcome = adapter.call("m", "{}");
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(*outcome, "2");
  // The first two calls shared one connection; the third had to open the second, since the bad
  // reply ended the first.
  EXPECT_EQ(provider->server().connection_count(), 2u);
}

TEST(BinaryRpcAdapter, SilenceEndsAtTheCallDeadlineWithACancel) {
  auto provider = FakeProviderService::binrpc_tcp(answer_with(ProviderAnswer::silent()));
  auto adapter = adapter_for(provider->server().port(), std::chrono::milliseconds(200));
  auto outcome = adapter.call("m", "{}");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "integration error: binrpc call failed: the request exceeded its deadline");
  // The cancel can arrive after call() has returned, so the check waits for it instead of reading
  // the count once.
  EXPECT_TRUE(provider->server().wait_until([&](const auto&) { return provider->cancels() == 1; }));
}

TEST(BinaryRpcAdapter, RefusedConnection) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, so bind picks a free one and getsockname reads it
  // back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  const unsigned short port = ntohs(address.sin_port);
  ::close(fd);  // bound, never listening: nothing accepts there
  auto adapter = adapter_for(port);
  auto outcome = adapter.call("m", "{}");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(),
            fmt::format("integration error: Failed to connect to binrpc service at 127.0.0.1:{}: Connection refused", port));
  EXPECT_FALSE(adapter.health_check());
}

TEST(BinaryRpcAdapter, CallsInFlightFailAtOnceWhenTheProviderDiesAndARestartedOneIsReachedAgain) {
  auto provider = FakeProviderService::binrpc_tcp(answer_with(ProviderAnswer::silent()));
  const unsigned short port = provider->server().port();
  // With 60 s to go, a prompt failure can only come from the lost connection; a timeout would also
  // give a different text.
  auto adapter = adapter_for(port, std::chrono::seconds(60));
  std::vector<std::thread> callers;
  // Sized before the threads start, so each writes its own element without a lock; the strings are
  // read only after every join.
  std::vector<std::string> outcomes(20);
  for (int i = 0; i < 20; ++i) {
    callers.emplace_back([&, i] {
      auto outcome = adapter.call("m", "{}");
      outcomes[i] = outcome ? *outcome : outcome.error().message();
    });
  }
  // All 20 calls must have reached the provider before it stops. Otherwise some could fail while
  // connecting, with another message.
  ASSERT_TRUE(provider->wait_for_calls(20));
  provider->server().stop();
  for (auto& caller : callers) caller.join();
  for (const std::string& outcome : outcomes) {
    EXPECT_EQ(outcome, "integration error: binrpc call failed: the channel was disconnected due to a critical error");
  }
  EXPECT_FALSE(adapter.health_check());

  // The restart takes the same port because the adapter keeps the address it was built with. The
  // same adapter object must recover by itself.
  auto restarted = FakeProviderService::binrpc_tcp(answer_with(ProviderAnswer::result("\"back\"")), port);
  auto outcome = adapter.call("m", "{}");
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(*outcome, "\"back\"");
  EXPECT_TRUE(adapter.health_check());
}

TEST(BinaryRpcAdapter, TwoFirstCallsAtOnceLeaveOneConnection) {
  auto provider = FakeProviderService::binrpc_tcp(answer_with(ProviderAnswer::result("1")));
  auto adapter = adapter_for(provider->server().port());
  std::thread first([&] { EXPECT_TRUE(adapter.call("m", "{}")); });
  std::thread second([&] { EXPECT_TRUE(adapter.call("m", "{}")); });
  first.join();
  second.join();
  // Either 1 or 2, depending on whether both threads connected before one saw the other's
  // connection. What matters is that the two later calls add none.
  const std::size_t made = provider->server().connection_count();
  ASSERT_TRUE(adapter.call("m", "{}"));
  ASSERT_TRUE(adapter.call("m", "{}"));
  EXPECT_EQ(provider->server().connection_count(), made);
  // A connection made by the loser of the race is closed at once; one stays open.
  ASSERT_TRUE(provider->server().wait_until([&](const std::vector<fake_siblings::ConnectionRecord>& records) {
    // The server notices a close with some delay, so the count of records not yet ended is retried
    // until it is exactly one.
    std::size_t open = 0;
    for (const auto& record : records) open += record.ended ? 0 : 1;
    return open == 1;
  }));
}

TEST(BinaryRpcAdapter, NotifyChecksItsArgsFirstAndSendsAnOrdinaryCall) {
  auto provider = FakeProviderService::binrpc_tcp(answer_with(ProviderAnswer::error("ignored")));
  auto adapter = adapter_for(provider->server().port());
  auto refused = adapter.notify("m", "nope");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("integration error: Invalid JSON args: "));
  // No connection at all: the args are checked before the adapter tries to connect.
  EXPECT_EQ(provider->server().connection_count(), 0u);
  // Succeeds although the provider answers with an error, so the result of notify says nothing
  // about the reply.
  EXPECT_TRUE(adapter.notify("n", "{\"a\":1}"));
  ASSERT_TRUE(provider->wait_for_calls(1));
  EXPECT_EQ(provider->calls()[0].method, "n");
  EXPECT_EQ(provider->calls()[0].params, "{\"a\":1}");
}

TEST(BinaryRpcAdapter, DebugForm) {
  // Nothing has been called yet, so the text shows "connection: None": building the adapter does
  // not connect.
  auto adapter = adapter_for(9);
  EXPECT_EQ(adapter.debug_text(),
            R"(BinaryRpcAdapter { endpoint: "127.0.0.1:9", addr: 127.0.0.1:9, connection: None, timeout_duration: 10s })");
}

}  // namespace binary_rpc_adapter_test
}  // namespace dravolumen::rpc
