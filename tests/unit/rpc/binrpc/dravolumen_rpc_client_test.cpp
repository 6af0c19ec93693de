/*
 * Checks the client side of the binary RPC, from address text up to typed calls and down to the
 * channel that carries them. The typed tests talk to real servers and compare results with the
 * shared example responses. The failure tests use RawListener instead, where the test plays the
 * server by hand: it reads frames, answers, stays silent or closes. The channel tests then cover
 * the in-flight limit and a stop signal shared by several channels. Calls block their caller, so a
 * test that must act as server meanwhile puts one side on another thread.
 */
#include "rpc/binrpc/dravolumen_rpc_client.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "rpc/binrpc/binrpc_tcp_server.hpp"
#include "rpc/net/unix_listener.hpp"
#include "unit/rpc/binrpc/binrpc_server_fixture.hpp"

namespace dravolumen::rpc {
namespace dravolumen_rpc_client_test {

using namespace testing;

TEST(RpcClientAddress, LiteralAddressesAndSocketPaths) {
  // Brackets around an IPv6 address are removed in the parsed form. The "unix:" prefix allows a
  // relative socket path, which would otherwise not be recognised by a leading slash.
  const std::pair<const char*, RpcClientAddress> good[] = {
      {"127.0.0.1:9400", TcpAddress{"127.0.0.1", 9400}},
      {"[::1]:9400", TcpAddress{"::1", 9400}},
      {"/run/q/dravolumen.binrpc.sock", UnixAddress{"/run/q/dravolumen.binrpc.sock"}},
      {"unix:rel.sock", UnixAddress{"rel.sock"}},
  };
  for (const auto& [text, address] : good) {
    auto parsed = parse_rpc_client_address(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, address) << text;
  }
  // Host names are refused, not looked up. 99999 is above the largest port, 65535, and "::1:9400"
  // without brackets does not say where the address ends.
  for (const char* text : {"localhost:9400", "127.0.0.1", "127.0.0.1:99999", "::1:9400", "[::1]", "1.2.3.4:x", ""}) {
    auto parsed = parse_rpc_client_address(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), "invalid socket address syntax");
  }
  EXPECT_EQ(rpc_client_address_text(TcpAddress{"::1", 5}), "[::1]:5");
}

// Makes the same calls over whichever transport the client uses. Their order matters: create,
// append and get arrive as calls 0, 1 and 2, and the Unix-socket test reads the third by its
// index.
void expect_typed_results(DravoLumenRpcClient& client) {
  const auto ok = all_ok_responses();
  const auto context = DravoLumenRpcClient::default_context();
  auto created = client.create_session(context, std::get<request::CreateSession>(all_requests()[0]).request);
  ASSERT_TRUE(created);
  EXPECT_EQ(*created, std::get<response::CreateSession>(ok[0]).result);
  auto appended = client.append_event(context, append_example());
  ASSERT_TRUE(appended);
  // There are two layers here: the outer value says that the call came back, the inner one that
  // the append gave an id. The double dereference below needs both.
  ASSERT_TRUE(*appended);
  auto vertex = client.get_vertex(context, session_a(), **appended);
  ASSERT_TRUE(vertex);
  EXPECT_EQ(*vertex, std::get<response::GetVertex>(ok[6]).result);
  auto health = client.health(context);
  ASSERT_TRUE(health);
  EXPECT_EQ(*health, std::get<response::Health>(ok[28]).result);
  auto sessions = client.list_sessions(context);
  ASSERT_TRUE(sessions);
  EXPECT_EQ(*sessions, std::get<response::ListSessions>(ok[2]).result);
  auto metrics = client.metrics(context);
  ASSERT_TRUE(metrics);
  EXPECT_EQ(*metrics, std::get<response::Metrics>(ok[29]).result);
}

TEST(DravoLumenRpcClient, TypedResultsOverTheUnixSocket) {
  core::log::Capture capture;
  UdsServerFixture server;
  // The service's recording is read after the calls, so the fixture is kept for the whole test.
  auto client = DravoLumenRpcClient::connect(UnixAddress{server.path}, 5s);
  ASSERT_TRUE(client) << client.error();
  EXPECT_TRUE(capture.contains("INFO connected to dravoLumen RPC at " + server.path.string()));
  expect_typed_results(*client);
  // The vertex was asked for under the id the append returned.
  const auto calls = server.recording().calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(std::get<request::GetVertex>(calls[2]).vertex_id,
            *std::get<response::AppendEvent>(all_ok_responses()[4]).result);
}

TEST(DravoLumenRpcClient, TypedResultsOverTcp) {
  auto rpc = std::make_shared<RecordingRpc>();
  WorkerPool pool(2);
  IoThreads io;
  auto server = BinaryRpcTcpServer::bind("127.0.0.1", 0, {[&] { return rpc; }, pool});
  ASSERT_TRUE(server);
  server->start(io.loops);
  core::log::Capture capture;
  auto client = DravoLumenRpcClient::connect(TcpAddress{"127.0.0.1", server->port()}, 5s);
  ASSERT_TRUE(client) << client.error();
  EXPECT_TRUE(capture.contains(fmt::format("INFO connected to dravoLumen RPC at 127.0.0.1:{}", server->port())));
  expect_typed_results(*client);
  // The loops stop first, then the pool is joined, while the server and the service it uses are
  // still alive.
  io.stop();
  pool.join();
}

TEST(DravoLumenRpcClient, NoServerGivesTheOsError) {
  SocketTempDir temp;
  // The temporary directory is new and holds no such file, so the system error is ENOENT and not a
  // refused connection.
  auto unix_client = DravoLumenRpcClient::connect(UnixAddress{temp.path() / "none.sock"}, 5s);
  ASSERT_FALSE(unix_client);
  EXPECT_EQ(unix_client.error(), std::system_category().message(ENOENT));
  // A port that was just free: bind, read the port, close.
  std::uint16_t port = 0;
  {
    WorkerPool pool(1);
    // This server is bound but never started; leaving the scope closes it and frees the port for
    // the refused connect below.
    auto probe = BinaryRpcTcpServer::bind("127.0.0.1", 0, {[] { return std::make_shared<RecordingRpc>(); }, pool});
    ASSERT_TRUE(probe);
    port = probe->port();
  }
  auto tcp_client = DravoLumenRpcClient::connect(TcpAddress{"127.0.0.1", port}, 5s);
  ASSERT_FALSE(tcp_client);
  EXPECT_EQ(tcp_client.error(), std::system_category().message(ECONNREFUSED));
}

// A listener that accepts one connection and hands it to the test.
class RawListener {
 public:
  RawListener() {
    auto bound = bind_unix_listener(temp.path() / "raw.sock");
    EXPECT_TRUE(bound);
    listener.emplace(std::move(*bound));
    // Clears non-blocking mode, so that accept() waits for a connection instead of failing at once
    // when none is queued yet.
    const int flags = ::fcntl(listener->fd(), F_GETFL);
    ::fcntl(listener->fd(), F_SETFL, flags & ~O_NONBLOCK);
  }
  TestClient accept() const { return TestClient(::accept(listener->fd(), nullptr, nullptr)); }
  std::filesystem::path path() const { return listener->file().path; }
  // Declared before the listener, so it is destroyed after it and the directory still exists while
  // the socket is being closed.
  SocketTempDir temp;
  std::optional<UnixListener> listener;
};

TEST(DravoLumenRpcClient, ASilentServerGivesTheDeadlineAndSeesTheCancel) {
  RawListener raw;
  auto client = DravoLumenRpcClient::connect(UnixAddress{raw.path()}, 5s);
  ASSERT_TRUE(client);
  // Connecting succeeded before this accept because the kernel queues the connection on the
  // listening socket.
  auto peer = raw.accept();
  auto health = client->health(RequestContext{RpcClock::now() + 200ms, {}});
  ASSERT_FALSE(health);
  EXPECT_EQ(rpc_client_error_text(health.error()), "the request exceeded its deadline");
  // Both frames were queued on the socket while the client waited, so they can be read after the
  // call has ended: first the call, then the cancel that carries the same id.
  auto call = peer.read_frame();
  ASSERT_TRUE(call);
  auto decoded_call = decode_client_message(*call);
  ASSERT_TRUE(decoded_call);
  const std::uint64_t id = std::get<client_message::Request>(*decoded_call).id;
  auto cancel = peer.read_frame();
  ASSERT_TRUE(cancel);
  auto decoded_cancel = decode_client_message(*cancel);
  ASSERT_TRUE(decoded_cancel);
  EXPECT_EQ(std::get<client_message::Cancel>(*decoded_cancel).request_id, id);
}

TEST(DravoLumenRpcClient, AServerClosingMidCallDisconnectsAndLaterCallsAreRefused) {
  RawListener raw;
  auto client = DravoLumenRpcClient::connect(UnixAddress{raw.path()}, 5s);
  ASSERT_TRUE(client);
  // health() blocks until the connection ends, so accepting and closing must happen on another
  // thread.
  std::thread server([&] {
    auto peer = raw.accept();
    peer.read_frame();
  });  // closes after reading the call
  auto health = client->health(DravoLumenRpcClient::default_context());
  // Joined before the assertions, because a failed ASSERT leaves the function and destroying a
  // thread that is still joinable would end the process.
  server.join();
  ASSERT_FALSE(health);
  EXPECT_EQ(rpc_client_error_text(health.error()), "the channel was disconnected due to a critical error");
  // The first error reports the break itself; a later call on the same client gets a different
  // one, because the client does not reconnect by itself.
  auto later = client->metrics(DravoLumenRpcClient::default_context());
  ASSERT_FALSE(later);
  EXPECT_EQ(rpc_client_error_text(later.error()), "the connection to the server was already shutdown");
}

TEST(DravoLumenRpcClient, AFrameworkFailureReplyIsTheServerAbort) {
  RawListener raw;
  auto connected = DravoLumenRpcClient::connect(UnixAddress{raw.path()}, 5s);
  ASSERT_TRUE(connected);
  // Held in an optional so that the test can destroy the client at a chosen moment and thereby
  // close the connection.
  std::optional<DravoLumenRpcClient> client(std::move(*connected));
  std::thread server([&] {
    auto peer = raw.accept();
    auto call = peer.read_frame();
    const auto id = std::get<client_message::Request>(*decode_client_message(*call)).id;
    // The reply repeats the id of the call, which is how the client matches it to the waiting
    // caller.
    peer.send(frame_payload(encode_response_envelope({id, FrameworkFailure{FrameworkFailureKind::Other, "x"}})));
    peer.read_exact(1, 5);  // until the client closes
  });
  auto health = client->health(DravoLumenRpcClient::default_context());
  ASSERT_FALSE(health);
  EXPECT_EQ(rpc_client_error_text(health.error()), "the server aborted request processing");
  // Must come before the join: the server thread is waiting for this close.
  client.reset();
  server.join();
}


TEST(RpcClientChannel, CallsBeyondTheInFlightLimitWaitForRoom) {
  RawListener raw;
  auto channel = RpcClientChannel::connect(UnixAddress{raw.path()}, 5s, RpcClientChannel::Limits{2, 100});
  ASSERT_TRUE(channel);
  auto peer = raw.accept();
  // Returns 0 for a missing or unreadable frame; the test asserts that each id is nonzero before
  // it is used in an answer.
  const auto call_id = [](const std::optional<std::vector<std::uint8_t>>& frame) -> std::uint64_t {
    if (!frame) return 0;
    auto message = decode_client_message(*frame);
    return message ? std::get<client_message::Request>(*message).id : 0;
  };
  // The id is written as a single byte, so this works for small ids only.
  const auto answer = [&](std::uint64_t id) {
    // call id, outcome 0 (a response), then the response bytes the channel hands back
    return peer.send(frame_payload(bytes_of({static_cast<int>(id), 0x00, 'o', 'k'})));
  };
  std::vector<std::future<std::expected<core::Bytes, RpcClientError>>> calls;
  // Each call blocks, so each has its own thread. Their order of arrival is not fixed, which is
  // why the ids are taken from the frames.
  for (int i = 0; i < 3; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      return (*channel)->call(std::chrono::steady_clock::now() + 10s, {}, bytes_of({0x1C}));  // Health
    }));
  }
  const std::uint64_t first = call_id(peer.read_frame());
  const std::uint64_t second = call_id(peer.read_frame());
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  EXPECT_TRUE(peer.stays_silent(300));  // the third waits for one of the two
  // One answer frees one of the two places, and the third call can then be sent although the
  // second is still open.
  ASSERT_TRUE(answer(first));
  const std::uint64_t third = call_id(peer.read_frame());
  ASSERT_NE(third, 0u);
  ASSERT_TRUE(answer(second));
  ASSERT_TRUE(answer(third));
  for (auto& call : calls) {
    auto reply = call.get();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, bytes_of({'o', 'k'}));
  }
}

// Channels share one outbound loop, so the process holds one thread for all of them; the stop
// signal they were given ends a call in flight at once, one waiting for room behind it, and
// every later one.
TEST(RpcClientChannel, ChannelsShareTheLoopAndTheStopEndsTheirCalls) {
  auto loop = OutboundLoop::start();
  ASSERT_TRUE(loop);
  // The channels keep a pointer to this signal, so it is declared before them and destroyed after
  // them.
  core::StopSignal stop;
  RawListener first_listener;
  RawListener second_listener;
  auto first = RpcClientChannel::connect(UnixAddress{first_listener.path()}, 5s,
                                         RpcClientChannel::Options{{1, 100}, *loop, &stop});
  auto second = RpcClientChannel::connect(UnixAddress{second_listener.path()}, 5s, RpcClientChannel::Options{{}, *loop, &stop});
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  auto first_peer = first_listener.accept();
  auto second_peer = second_listener.accept();
  auto held = std::async(std::launch::async, [&] {
    // With a deadline an hour away, an early end can come from the stop and not from the deadline.
    return (*first)->call(std::chrono::steady_clock::now() + std::chrono::hours(1), {}, bytes_of({0x1C}));
  });
  ASSERT_TRUE(first_peer.read_frame());  // the call is in flight and never answered
  auto waiting = std::async(std::launch::async, [&] {
    return (*first)->call(std::chrono::steady_clock::now() + std::chrono::hours(1), {}, bytes_of({0x1C}));
  });
  EXPECT_TRUE(first_peer.stays_silent(300));  // the second waits for the first's place
  stop.request();
  for (auto* call : {&held, &waiting}) {
    ASSERT_EQ(call->wait_for(30s), std::future_status::ready);
    auto ended = call->get();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), RpcClientError::AlreadyShutdown);
  }
  // The second channel had no call in flight, yet it refuses new ones, since both were given the
  // same signal.
  auto later = (*second)->call(std::chrono::steady_clock::now() + 10s, {}, bytes_of({0x1C}));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), RpcClientError::AlreadyShutdown);
  // A connect after the stop fails before it connects.
  auto refused = RpcClientChannel::connect(UnixAddress{first_listener.path()}, 5s, RpcClientChannel::Options{{}, *loop, &stop});
  ASSERT_FALSE(refused);
  // The listener still exists, so the stopping text, not a system error, shows that the signal was
  // checked first.
  EXPECT_EQ(refused.error(), core::kServiceStoppingText);
}

}  // namespace dravolumen_rpc_client_test
}  // namespace dravolumen::rpc
