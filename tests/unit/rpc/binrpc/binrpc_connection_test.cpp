#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/strand.hpp>

#include "rpc/binrpc/binrpc_connection.hpp"
#include "rpc/binrpc/binrpc_connection_impl.hpp"
#include "rpc/binrpc/binrpc_dispatch.hpp"
#include "rpc/jsonrpc/dispatcher.hpp"
#include "unit/rpc/binrpc/binrpc_server_fixture.hpp"

namespace dravolumen::rpc {
namespace binrpc_connection_test {

using namespace testing;

// Holds calls of one operation inside the fake until released.
class CallGate {
 public:
  void hold(RecordingRpc& rpc, std::size_t index) {
    rpc.set_hook([this, index](std::size_t called) {
      if (called != index) return;
      std::unique_lock lock(mutex_);
      ++entered_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
    });
  }
  bool wait_entered(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return entered_ >= count; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  ~CallGate() { release(); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool open_ = false;
};

std::uint64_t reply_id(const TestClient& client) {
  auto frame = client.read_frame();
  if (!frame) return ~0ull;
  return decode_reply(*frame).request_id;
}

TEST(ServeRpcRequest, EveryVariantReachesItsMemberAndAnswersUnderItsIndex) {
  RecordingRpc rpc;
  const auto requests = all_requests();
  const auto responses = all_ok_responses();
  const RequestContext context{RpcClock::now() + 5s, {}};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(serve_rpc_request(rpc, context, requests[i]), responses[i]) << i;
  }
  EXPECT_EQ(rpc.calls(), requests);
  EXPECT_EQ(rpc.contexts().front(), context);
}

TEST(ServeRpcRequest, AnExceptionIsAnsweredAsInternal) {
  RecordingRpc rpc;
  rpc.set_hook([](std::size_t) { throw std::runtime_error("disk on fire"); });
  const auto response = serve_rpc_request(rpc, {}, request::Metrics{});
  EXPECT_EQ(response, err_response(29, RpcError{RpcErrorKind::Internal, "disk on fire"}));
}

// The enforced mode serves a tokenless caller only the exempt operations; every other one is
// refused with the gate's text and WARN, unrun. The permissive mode serves all, without a line.
TEST(ServeRpcRequest, TheEnforcedModeServesOnlyExemptOperations) {
  const auto requests = all_requests();
  const auto responses = all_ok_responses();
  const std::set<std::size_t> exempt = {kRpcOperationIndex<request::Health>, kRpcOperationIndex<request::Metrics>,
                                        kRpcOperationIndex<request::ListCapabilities>};
  for (CallerOrigin origin : {CallerOrigin::Unix, CallerOrigin::Loopback}) {
    RecordingRpc rpc;
    core::log::Capture capture;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      capture.clear();
      const DravoLumenRpcResponse response = serve_rpc_request(rpc, {}, requests[i], {AuthMode::Enforced, origin});
      if (exempt.contains(i)) {
        EXPECT_EQ(response, responses[i]) << i;
        EXPECT_EQ(capture.text(), "") << i;
        continue;
      }
      const std::string method(rpc_operation_method(i));
      EXPECT_EQ(response, err_response(i, RpcError{RpcErrorKind::InvalidRequest,
                                                   "permission denied: method '" + method +
                                                       "' requires a capability token"}))
          << i;
      EXPECT_TRUE(capture.contains(core::log::render("method gate: REJECTED unauthenticated call to protected method",
                                                     {{"method", method}, {"origin", caller_origin_text(origin)}})))
          << capture.text();
    }
    EXPECT_EQ(rpc.calls().size(), exempt.size());
  }
  RecordingRpc rpc;
  core::log::Capture capture;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(serve_rpc_request(rpc, {}, requests[i], {AuthMode::Permissive, CallerOrigin::Loopback}), responses[i]);
  }
  EXPECT_EQ(capture.text(), "");
}

// Each operation is judged by the JSON-RPC method whose handler calls it: a name the
// dispatcher does not route would be judged protected whatever the operation.
TEST(ServeRpcRequest, EachOperationNamesARoutedMethod) {
  const auto routed = routed_method_names();
  const std::set<std::string_view> names(routed.begin(), routed.end());
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < kRpcOperationCount; ++i) {
    EXPECT_TRUE(names.contains(rpc_operation_method(i))) << rpc_operation_method(i);
    EXPECT_TRUE(seen.insert(rpc_operation_method(i)).second) << rpc_operation_method(i);
  }
  EXPECT_EQ(rpc_operation_method(kRpcOperationIndex<request::CreateSession>), "dag.session.create");
  EXPECT_EQ(rpc_operation_method(kRpcOperationIndex<request::Health>), "health.check");
}

// A query result whose reply payload passes the frame limit.
response::QueryVertices oversized_query() {
  const auto size_of = [](std::size_t count) {
    return rpc_response_encoded_size(0, response::QueryVertices{std::vector<core::Vertex>(count, signed_vertex())});
  };
  const std::size_t per_vertex = size_of(2) - size_of(1);
  return response::QueryVertices{std::vector<core::Vertex>(kMaxFramePayload / per_vertex + 2, signed_vertex())};
}

// A query result whose reply frame takes about `bytes`.
response::QueryVertices query_of_about(std::size_t bytes) {
  const std::size_t one = rpc_response_encoded_size(0, response::QueryVertices{std::vector<core::Vertex>(1, signed_vertex())});
  return response::QueryVertices{std::vector<core::Vertex>(bytes / one + 1, signed_vertex())};
}

TEST(EncodeReplyFrame, OversizedPayloadBecomesASerializationErrorUnderTheSameIndex) {
  const response::QueryVertices big = oversized_query();
  const std::size_t size = rpc_response_encoded_size(3, big);
  ASSERT_GT(size, kMaxFramePayload);
  const auto frame = encode_reply_frame(3, big);
  const auto envelope = decode_reply(std::vector<std::uint8_t>(frame.begin() + 4, frame.end()));
  EXPECT_EQ(envelope.request_id, 3u);
  EXPECT_EQ(envelope.outcome,
            ResponseOutcome(err_response(9, RpcError{RpcErrorKind::Serialization,
                                                     fmt::format("response of {} bytes exceeds the frame limit of "
                                                                 "8388608 bytes",
                                                                 size)})));
}

TEST(BinrpcConnection, AnswersAHealthCallWithTheServicesResult) {
  UdsServerFixture server;
  auto client = server.connect();
  ASSERT_TRUE(client.send(call_frame(7, request::Health{})));
  auto reply = client.read_frame();
  ASSERT_TRUE(reply);
  EXPECT_EQ(decode_reply(*reply), (ResponseEnvelope{7, all_ok_responses()[28]}));
}

TEST(BinrpcConnection, PipelinedCallsAreAnsweredInOrderAndHalfCloseEndsAfterTheLast) {
  UdsServerFixture server;
  auto client = server.connect();
  ASSERT_TRUE(client.send(concat({call_frame(3, request::Health{}), call_frame(1, request::Metrics{}),
                                  call_frame(2, request::ListSessions{})})));
  client.shutdown_write();
  EXPECT_EQ(reply_id(client), 3u);
  EXPECT_EQ(reply_id(client), 1u);
  EXPECT_EQ(reply_id(client), 2u);
  EXPECT_TRUE(client.reads_end_of_stream());
}

// Each case: what is sent while a first health call (id 1) is held inside the service, what
// is sent after it is released, the replies expected, and the operations that must have run.
struct DeadlineCase {
  const char* name;
  std::vector<std::uint8_t> while_held;
  std::uint64_t wait_for_cancel;  // 0: none; else the id whose ReceiveCancel is awaited
  RpcClock::duration first_deadline;
  std::vector<std::uint64_t> replies;
  std::vector<std::size_t> ran;
};

TEST(BinrpcConnection, DeadlinesCancellationsAndDuplicates) {
  const DeadlineCase cases[] = {
      {"cancelled while waiting never runs", concat({call_frame(2, request::ListSessions{}), cancel_frame(2)}), 2,
       10s, {1, 9}, {28, 29}},
      {"cancelled while running has its effects but no reply", cancel_frame(1), 1, 10s, {9}, {28, 29}},
      {"deadline passing mid-call: no reply", {}, 0, 300ms, {9}, {28, 29}},
      {"duplicate id in flight: one reply", call_frame(1, request::ListSessions{}), 0, 10s, {1, 9}, {28, 29}},
      {"cancel of an unknown id changes nothing", cancel_frame(42), 0, 10s, {1, 9}, {28, 29}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::log::Capture capture;
    UdsServerFixture server;
    CallGate gate;
    gate.hold(server.recording(), 28);
    auto client = server.connect();
    ASSERT_TRUE(client.send(call_frame(1, request::Health{}, c.first_deadline)));
    ASSERT_TRUE(gate.wait_entered(1));
    if (!c.while_held.empty()) {
      ASSERT_TRUE(client.send(c.while_held));
    }
    if (c.wait_for_cancel != 0) {
      EXPECT_TRUE(eventually([&] { return capture.contains(fmt::format("ReceiveCancel request_id={}", c.wait_for_cancel)); }));
    }
    if (c.first_deadline < 1s) std::this_thread::sleep_for(c.first_deadline + 200ms);
    if (c.while_held.size() > 0 && c.wait_for_cancel == 0) {
      EXPECT_TRUE(eventually([&] { return capture.contains("DuplicateRequest") || capture.contains("Received cancellation"); }));
    }
    gate.release();
    ASSERT_TRUE(client.send(call_frame(9, request::Metrics{})));
    for (std::uint64_t id : c.replies) EXPECT_EQ(reply_id(client), id);
    client.shutdown_write();
    EXPECT_TRUE(client.reads_end_of_stream());
    std::vector<std::size_t> ran;
    for (const auto& call : server.recording().calls()) ran.push_back(call.index());
    EXPECT_EQ(ran, c.ran);
  }
}

TEST(BinrpcConnection, ExpiredOnArrivalIsNotRunAndNotAnswered) {
  core::log::Capture capture;
  UdsServerFixture server;
  auto client = server.connect();
  const auto create = all_requests()[0];
  ASSERT_TRUE(client.send(concat({call_frame(1, create, 0s), call_frame(2, request::ListSessions{})})));
  EXPECT_EQ(reply_id(client), 2u);
  ASSERT_EQ(server.recording().call_count(), 1u);
  EXPECT_EQ(server.recording().calls()[0].index(), 2u);
  EXPECT_TRUE(capture.contains("ERROR DeadlineExceeded request_id=1"));
}

TEST(BinrpcConnection, ASlowConnectionDoesNotDelayAnother) {
  UdsServerFixture server;
  CallGate gate;
  gate.hold(server.recording(), 28);
  auto slow = server.connect();
  ASSERT_TRUE(slow.send(call_frame(1, request::Health{})));
  ASSERT_TRUE(gate.wait_entered(1));
  auto quick = server.connect();
  ASSERT_TRUE(quick.send(call_frame(2, request::Metrics{})));
  EXPECT_EQ(reply_id(quick), 2u);
  gate.release();
  EXPECT_EQ(reply_id(slow), 1u);
}

struct BadFrameCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  const char* text;
  bool end_stream;  // the client shuts its side after sending
};

TEST(BinrpcConnection, BadFramesEndTheConnectionAfterTheEarlierReplies) {
  auto list_sessions = call_frame(5, request::ListSessions{});
  auto trailing = list_sessions;
  trailing.push_back(0);
  trailing[3] += 1;
  auto index_31 = list_sessions;
  index_31[index_31.size() - 1] = 31;
  // call, deadline 10 s (0A 00), trace id 16 bytes, span 0, sampling 2, id 5, Health
  std::vector<std::uint8_t> sampling_2 = bytes_of({0x00, 0x0A, 0x00});
  sampling_2.insert(sampling_2.end(), 16, 0);
  for (int b : {0x00, 0x02, 0x05, 0x1C}) sampling_2.push_back(static_cast<std::uint8_t>(b));
  sampling_2 = frame_payload(sampling_2);
  const BadFrameCase cases[] = {
      {"request index 31", index_31, "invalid value: integer `31`, expected variant index 0 <= i < 31", false},
      {"byte after ListSessions", trailing, "Slice had bytes remaining after deserialization", false},
      {"header of 8388609", bytes_of({0x00, 0x80, 0x00, 0x01}), "frame size too big", false},
      {"stream ending inside a frame", bytes_of({0x00, 0x00, 0x00, 0x10, 0x00}), "bytes remaining on stream", true},
      {"a JSON line", std::vector<std::uint8_t>{'{', '"', 'j', 's', 'o', 'n', '"', '}', '\n'}, "frame size too big", false},
      {"sampling byte 2", sampling_2, "invalid value: integer `2`, expected variant index 0 <= i < 2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::log::Capture capture;
    UdsServerFixture server;
    auto client = server.connect();
    ASSERT_TRUE(client.send(concat({call_frame(1, request::Health{}), c.bytes})));
    if (c.end_stream) client.shutdown_write();
    EXPECT_EQ(reply_id(client), 1u);
    EXPECT_TRUE(client.reads_end_of_stream());
    EXPECT_TRUE(capture.contains(fmt::format("WARN Requests stream errored out: {}", c.text))) << capture.text();
    EXPECT_EQ(server.recording().call_count(), 1u);
  }
}

TEST(BinrpcConnection, AFrameOfExactlyTheLimitIsAnswered) {
  UdsServerFixture server;
  AppendEventRequest append = append_example();
  const auto payload_size = [&] {
    const auto now = RpcClock::now();  // the same instant call_frame measures from
    return encode_client_message(client_message::Request{{now + 10s, {}}, 1, request::AppendEvent{append}}, now).size();
  };
  // Grow the payload text to the limit; its length prefix widens on the way, so measure twice.
  for (int pass = 0; pass < 3; ++pass) {
    const auto missing = static_cast<std::ptrdiff_t>(kMaxFramePayload) - static_cast<std::ptrdiff_t>(payload_size());
    append.payload_ref = std::string(static_cast<std::size_t>(static_cast<std::ptrdiff_t>(append.payload_ref->size()) + missing), 'p');
  }
  auto frame = call_frame(1, request::AppendEvent{append});
  ASSERT_EQ(frame.size(), kFrameHeaderSize + kMaxFramePayload);
  auto client = server.connect();
  ASSERT_TRUE(client.send(frame));
  EXPECT_EQ(reply_id(client), 1u);
}

TEST(BinrpcConnection, AnOversizedReplyIsRefusedAndTheConnectionGoesOn) {
  UdsServerFixture server;
  server.recording().set_response(oversized_query());
  auto client = server.connect();
  ASSERT_TRUE(client.send(call_frame(4, all_requests()[9])));
  auto reply = client.read_frame();
  ASSERT_TRUE(reply);
  // id 4, a response, QueryVertices (9), its error (1), Serialization (2), the text's length, the text
  const std::string text = fmt::format("response of {} bytes exceeds the frame limit of 8388608 bytes",
                                       rpc_response_encoded_size(4, oversized_query()));
  std::vector<std::uint8_t> expected = bytes_of({0x04, 0x00, 0x09, 0x01, 0x02, static_cast<int>(text.size())});
  expected.insert(expected.end(), text.begin(), text.end());
  EXPECT_EQ(*reply, expected);
  const auto envelope = decode_reply(*reply);
  EXPECT_EQ(envelope.request_id, 4u);
  const auto& result = std::get<response::QueryVertices>(std::get<DravoLumenRpcResponse>(envelope.outcome)).result;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, RpcErrorKind::Serialization);
  EXPECT_TRUE(result.error().detail.ends_with("bytes exceeds the frame limit of 8388608 bytes"));
  ASSERT_TRUE(client.send(call_frame(5, request::Health{})));
  EXPECT_EQ(reply_id(client), 5u);
}


TEST(BinrpcConnection, AnIdReusedOnceItsReplyArrivedIsANewCall) {
  // The reply can reach the client before the connection has settled the call: the id must be
  // free by the time the client can send it again.
  UdsServerFixture server;
  auto client = server.connect();
  for (int round = 0; round < 300; ++round) {
    ASSERT_TRUE(client.send(call_frame(1, request::Health{})));
    ASSERT_EQ(reply_id(client), 1u) << round;
  }
  EXPECT_EQ(server.recording().call_count(), 300u);
}

struct WaitingLimitCase {
  const char* name;
  std::size_t max_calls;
  std::size_t max_bytes;
};

TEST(BinrpcConnection, CallsBeyondTheWaitingLimitsAreReadLaterAndAllAnswered) {
  const WaitingLimitCase cases[] = {
      {"the protocol's limits", 100, kMaxFramePayload},
      {"one waiting call", 1, kMaxFramePayload},
      {"one byte of waiting frames", 100, 1},
  };
  constexpr std::uint64_t kLast = 250;
  for (const auto& c : cases) {
   for (const bool inline_lists : {false, true}) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(inline_lists ? "listings inline-safe" : "listings on the pool");
    BinaryRpcServerOptions options;
    options.max_waiting_calls = c.max_calls;
    options.max_waiting_bytes = c.max_bytes;
    UdsServerFixture server(nullptr, options);
    if (inline_lists) server.recording().set_on_loop({2});
    CallGate gate;
    gate.hold(server.recording(), 28);
    auto client = server.connect();
    ASSERT_TRUE(client.send(call_frame(1, request::Health{})));
    ASSERT_TRUE(gate.wait_entered(1));
    std::vector<std::uint8_t> pipelined;
    for (std::uint64_t id = 2; id <= kLast; ++id) {
      const auto frame = call_frame(id, request::ListSessions{});
      pipelined.insert(pipelined.end(), frame.begin(), frame.end());
    }
    ASSERT_TRUE(client.send(pipelined));
    gate.release();
    for (std::uint64_t id = 1; id <= kLast; ++id) ASSERT_EQ(reply_id(client), id);
    EXPECT_EQ(server.recording().call_count(), kLast);
   }
  }
}

// One I/O thread: a call that blocks inside the service runs on the pool, so the inline-safe
// calls of another connection, run on that I/O thread, are answered meanwhile.
TEST(BinrpcConnection, ABlockedCallDoesNotHoldUpInlineSafeCallsOfOtherConnections) {
  UdsServerFixture server(nullptr, {}, 1);
  server.recording().set_on_loop({28, 29});
  CallGate gate;
  gate.hold(server.recording(), 24);
  auto slow = server.connect();
  ASSERT_TRUE(slow.send(call_frame(1, all_requests()[24])));
  ASSERT_TRUE(gate.wait_entered(1));
  auto quick = server.connect();
  ASSERT_TRUE(quick.send(concat({call_frame(2, request::Health{}), call_frame(3, request::Metrics{})})));
  EXPECT_EQ(reply_id(quick), 2u);
  EXPECT_EQ(reply_id(quick), 3u);
  gate.release();
  EXPECT_EQ(reply_id(slow), 1u);
}

// Every frame a client reads until the server closes.
std::vector<std::vector<std::uint8_t>> frames_to_end(const TestClient& client) {
  std::vector<std::vector<std::uint8_t>> frames;
  while (auto frame = client.read_frame()) frames.push_back(std::move(*frame));
  return frames;
}

// The same stream of calls (every operation once, one expired on arrival, one whose operation
// throws), served with every operation inline-safe and with none: the same replies, byte for
// byte, and the same calls reach the service.
TEST(BinrpcConnection, InlineAndPooledCallsAnswerAlike) {
  std::vector<std::uint8_t> sent;
  const auto requests = all_requests();
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto frame = call_frame(i + 1, requests[i]);
    sent.insert(sent.end(), frame.begin(), frame.end());
  }
  sent = concat({sent, call_frame(40, requests[0], 0s), call_frame(41, request::Metrics{})});
  std::vector<std::vector<std::vector<std::uint8_t>>> replies;
  std::vector<std::vector<DravoLumenRpcRequest>> calls;
  for (const bool all_inline : {false, true}) {
    UdsServerFixture server;
    server.recording().set_all_on_loop(all_inline);
    auto metrics_calls = std::make_shared<std::atomic<int>>(0);
    server.recording().set_hook([metrics_calls](std::size_t index) {
      if (index == 29 && metrics_calls->fetch_add(1) == 1) throw std::runtime_error("counters gone");
    });
    auto client = server.connect();
    ASSERT_TRUE(client.send(sent));
    client.shutdown_write();
    replies.push_back(frames_to_end(client));
    calls.push_back(server.recording().calls());
  }
  ASSERT_EQ(replies[0].size(), requests.size() + 1);
  EXPECT_EQ(decode_reply(replies[0].back()),
            (ResponseEnvelope{41, err_response(29, RpcError{RpcErrorKind::Internal, "counters gone"})}));
  EXPECT_EQ(replies[1], replies[0]);
  EXPECT_EQ(calls[1], calls[0]);
}

// A connection served by the test itself: `served` is its server end (on a strand) until the
// test hands it to serve(), `client` the peer; `ended` once serving has ended.
struct PairedConnection {
  PairedConnection() : served(boost::asio::make_strand(io.context)) {
    UnixStream peer(io.context);
    boost::asio::local::connect_pair(served, peer);
    client = TestClient(peer.release());
  }
  ~PairedConnection() {
    io.stop();
    pool.join();
  }
  RpcConnectionServices services() { return RpcConnectionServices{rpc, pool}; }
  void serve(boost::asio::awaitable<void> serving) {
    boost::asio::co_spawn(io.context.get_executor(), std::move(serving), [this](std::exception_ptr) { ended = true; });
  }

  std::shared_ptr<RecordingRpc> rpc = std::make_shared<RecordingRpc>();
  WorkerPool pool{1};
  IoThreads io{1};
  UnixStream served;
  TestClient client;
  std::atomic<bool> ended{false};
};

// The end of the stream was read before the connection began (a negotiating server's
// look-ahead met it): the calls read are answered, the stream is not read again, and the
// connection closes without the peer closing anything.
TEST(BinrpcConnection, InputEndedBeforeTheStartIsServedFromWhatWasRead) {
  const auto metrics = call_frame(2, request::Metrics{});
  const struct {
    const char* name;
    std::vector<std::uint8_t> read;
    std::vector<std::uint64_t> replies;
    const char* warning;
  } cases[] = {
      {"whole frames", concat({call_frame(1, request::Health{}), metrics}), {1, 2}, nullptr},
      {"a frame cut short", concat({call_frame(1, request::Health{}), {metrics.begin(), metrics.begin() + 6}}), {1},
       "WARN Requests stream errored out: bytes remaining on stream"},
      {"nothing", {}, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::log::Capture capture;
    PairedConnection connection;
    connection.serve(serve_rpc_connection(std::move(connection.served), connection.services(),
                                          core::Bytes(c.read.begin(), c.read.end()), {}, true));
    for (std::uint64_t id : c.replies) EXPECT_EQ(reply_id(connection.client), id);
    EXPECT_TRUE(connection.client.reads_end_of_stream());
    EXPECT_TRUE(eventually([&] { return connection.ended.load(); }));
    if (c.warning != nullptr) {
      EXPECT_TRUE(capture.contains(c.warning)) << capture.text();
    }
  }
}

// A frame kept going one byte at a time never stalls, but must still be whole by the deadline;
// the calls before it are answered.
TEST(BinrpcConnection, ATrickledFrameIsClosedAtTheMessageDeadline) {
  BinaryRpcServerOptions options;
  options.message_deadline = 300ms;
  core::log::Capture capture;
  UdsServerFixture server(nullptr, options);
  auto client = server.connect();
  ASSERT_TRUE(client.send(call_frame(1, request::Health{})));
  EXPECT_EQ(reply_id(client), 1u);
  EXPECT_TRUE(client.trickle_until_closed(std::string_view("\0\0\x10\0", 4), '\0', 20, 1000));
  EXPECT_TRUE(eventually([&] {
    return capture.contains("WARN Requests stream errored out: request not received whole within 300 ms of its first byte");
  })) << capture.text();
}

// The deadline is per frame: frames sent in pieces, each whole well within it, are served for
// as long as the connection lasts, after an idle wait longer than the deadline as well.
TEST(BinrpcConnection, TheMessageDeadlineCountsEachFrameFromItsFirstByte) {
  BinaryRpcServerOptions options;
  options.message_deadline = 1000ms;
  UdsServerFixture server(nullptr, options);
  auto client = server.connect();
  ASSERT_TRUE(client.stays_silent(1100));
  for (std::uint64_t id = 1; id <= 12; ++id) {
    const auto frame = call_frame(id, request::Health{});
    for (std::size_t at = 0; at < frame.size(); at += 10) {
      const std::size_t size = std::min<std::size_t>(10, frame.size() - at);
      ASSERT_TRUE(client.send(frame.data() + at, size));
      std::this_thread::sleep_for(30ms);
    }
    EXPECT_EQ(reply_id(client), id);
  }
}

// A client that sends calls and never reads their replies holds its connection only for the
// write stall time; then its slot is free for another.
TEST(BinrpcConnection, ANonReadingClientIsClosedAfterTheWriteStallAndFreesItsSlot) {
  BinaryRpcServerOptions options;
  options.stall = 200ms;
  options.max_connections = 1;
  core::log::Capture capture;
  UdsServerFixture server(nullptr, options);
  server.recording().set_response(query_of_about(1024 * 1024));
  auto deaf = server.connect();
  std::vector<std::vector<std::uint8_t>> calls;
  for (std::uint64_t id = 1; id <= 8; ++id) calls.push_back(call_frame(id, all_requests()[9], 60s));
  for (const auto& call : calls) ASSERT_TRUE(deaf.send(call));
  EXPECT_TRUE(eventually([&] {
    return capture.contains("WARN Requests stream errored out: no progress for 200 ms while an answer was being written");
  })) << capture.text();
  EXPECT_TRUE(eventually([&] {
    auto next = server.connect();
    return next.send(call_frame(20, request::Health{})) && reply_id(next) == 20u;
  }));
}

// A Unix stream whose reads past the first `good_reads` throw, as a fault inside the reader
// would.
class FaultyReads {
 public:
  using executor_type = UnixStream::executor_type;
  using lowest_layer_type = UnixStream::lowest_layer_type;

  FaultyReads(UnixStream inner, int good_reads) : inner_(std::move(inner)), good_reads_(good_reads) {}

  executor_type get_executor() { return inner_.get_executor(); }
  lowest_layer_type& lowest_layer() { return inner_.lowest_layer(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    if (good_reads_-- <= 0) throw std::runtime_error("reader fault");
    return inner_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return inner_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  UnixStream inner_;
  int good_reads_;
};

// A fault inside the reader ends reading as a read error does: the calls read before it are
// answered and the connection closes, instead of waiting for a reader that is gone.
TEST(BinrpcConnection, AFaultInTheReaderAnswersWhatWasReadAndCloses) {
  core::log::Capture capture;
  PairedConnection connection;
  ASSERT_TRUE(connection.client.send(call_frame(1, request::Health{})));
  connection.serve(serve_rpc_connection_on(FaultyReads(std::move(connection.served), 1), connection.services(),
                                           core::Bytes{}, RpcConnectionOptions{}));
  EXPECT_EQ(reply_id(connection.client), 1u);
  EXPECT_TRUE(connection.client.reads_end_of_stream());
  EXPECT_TRUE(eventually([&] { return connection.ended.load(); }));
  EXPECT_TRUE(capture.contains("WARN Requests stream errored out: reader fault")) << capture.text();
}

}  // namespace binrpc_connection_test
}  // namespace dravolumen::rpc
