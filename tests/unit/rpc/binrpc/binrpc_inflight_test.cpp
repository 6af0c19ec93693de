/*
 * Exercises the bookkeeping that decides whether a request may still be answered, first on the
 * InFlightRequests table alone and then through RequestStream, which decodes payloads and applies
 * them to its own table. An id enters by admission and leaves by completion, cancellation or
 * expiry; after that, completing it yields false and the response is not sent. A payload that
 * cannot be decoded, or a reported framing failure, ends the stream for good. Time is passed in as
 * an argument, so the deadlines are exact.
 */
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/log.hpp"
#include "rpc/binrpc/binrpc_inflight.hpp"
#include "rpc/binrpc/binrpc_request_codec.hpp"
#include "rpc/binrpc/binrpc_request_stream.hpp"
#include "unit/rpc/binrpc/binrpc_examples.hpp"

namespace dravolumen::rpc {
namespace binrpc_inflight_test {

using namespace std::chrono_literals;
using Admission = InFlightRequests::Admission;

const RpcClock::time_point kT0{std::chrono::hours(5)};

TEST(InFlightRequests, AnsweredOnceThenGone) {
  InFlightRequests table;
  EXPECT_EQ(table.admit(1, kT0 + 10s), Admission::Accepted);
  EXPECT_TRUE(table.in_flight(1, kT0));
  // A true result is the permission to send the response. It is given once, and the entry goes
  // with it.
  EXPECT_TRUE(table.complete(1, kT0 + 1s));
  EXPECT_FALSE(table.complete(1, kT0 + 1s));
  EXPECT_TRUE(table.empty());
  // The id is free again once answered.
  EXPECT_EQ(table.admit(1, kT0 + 10s), Admission::Accepted);
}

TEST(InFlightRequests, DuplicateIdLeavesTheFirstRequestAlone) {
  core::log::Capture capture;
  InFlightRequests table;
  ASSERT_EQ(table.admit(7, kT0 + 10s), Admission::Accepted);
  // The second id 7 asks for kT0 + 1s. Had it replaced the first entry, completing at kT0 + 5s
  // below would come too late and fail.
  EXPECT_EQ(table.admit(7, kT0 + 1s), Admission::Duplicate);
  EXPECT_TRUE(capture.contains("TRACE DuplicateRequest request_id=7"));
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.next_deadline(), kT0 + 10s);  // the first one's deadline
  EXPECT_TRUE(table.complete(7, kT0 + 5s));
}

TEST(InFlightRequests, CancelledRequestGetsNoResponse) {
  core::log::Capture capture;
  InFlightRequests table;
  table.admit(1, kT0 + 10s);
  table.admit(2, kT0 + 10s);
  EXPECT_TRUE(table.cancel(1));
  EXPECT_FALSE(table.in_flight(1, kT0));
  EXPECT_FALSE(table.complete(1, kT0));  // ran anyway: its response is dropped
  EXPECT_TRUE(table.complete(2, kT0));   // a later request is answered normally

  EXPECT_FALSE(table.cancel(1));
  EXPECT_FALSE(table.cancel(99));
  EXPECT_TRUE(capture.contains("Received cancellation, but response handler is already complete. request_id=99"));
}

TEST(InFlightRequests, ExpiryAtTheDeadlineEarliestFirst) {
  InFlightRequests table;
  table.admit(1, kT0 + 3s);
  table.admit(2, kT0 + 1s);
  table.admit(3, kT0 + 2s);
  table.admit(4, kT0);  // a deadline that had passed on the client: due on arrival
  EXPECT_EQ(table.next_deadline(), kT0);
  // Id 3 falls due exactly at kT0 + 2s and is included, while id 1 at kT0 + 3s stays. The order
  // follows the deadlines, not the admissions.
  EXPECT_EQ(table.expire(kT0 + 2s), (std::vector<std::uint64_t>{4, 2, 3}));
  EXPECT_EQ(table.next_deadline(), kT0 + 3s);
  EXPECT_FALSE(table.complete(2, kT0 + 2s));
  EXPECT_TRUE(table.in_flight(1, kT0 + 2s));
  // Completing exactly at the deadline is already too late. The refused call still removes the
  // entry, which is why no deadline remains afterwards.
  EXPECT_FALSE(table.complete(1, kT0 + 3s));  // its deadline passed while it ran
  EXPECT_FALSE(table.next_deadline());
}

// The frame carries the time remaining, not a deadline. Encoding at kT0 and handing the payload to
// on_frame at the same kT0 therefore gives back exactly kT0 + remaining.
core::Bytes request_payload(std::uint64_t id, DravoLumenRpcRequest request, RpcClock::duration remaining = 10s) {
  return encode_client_message(client_message::Request{RequestContext{kT0 + remaining, {}}, id, std::move(request)}, kT0);
}

core::Bytes cancel_payload(std::uint64_t id) { return encode_client_message(client_message::Cancel{{}, id}, kT0); }

TEST(RequestStream, AdmitsRequestsAndAppliesCancellations) {
  RequestStream stream;
  auto first = stream.on_frame(request_payload(1, request::Health{}), kT0);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->id, 1u);
  EXPECT_EQ((*first)->context.deadline, kT0 + 10s);
  EXPECT_TRUE(std::holds_alternative<request::Health>((*first)->request));

  // A duplicate is not a stream error: on_frame succeeds with an empty optional, meaning there is
  // nothing to run. A cancellation below gives the same result.
  auto duplicate = stream.on_frame(request_payload(1, request::Metrics{}), kT0);
  ASSERT_TRUE(duplicate);
  EXPECT_FALSE(*duplicate);

  auto cancel = stream.on_frame(cancel_payload(1), kT0);
  ASSERT_TRUE(cancel);
  EXPECT_FALSE(*cancel);
  EXPECT_FALSE(stream.in_flight().complete(1, kT0));

  auto second = stream.on_frame(request_payload(2, request::ListSlices{}), kT0);
  ASSERT_TRUE(second && *second);
  EXPECT_TRUE(stream.in_flight().complete(2, kT0));
  EXPECT_FALSE(stream.ended());
}

TEST(RequestStream, UndecodableFrameEndsTheStream) {
  const std::pair<core::Bytes, std::string_view> cases[] = {
      {[] {
         core::Bytes b = request_payload(1, request::ListSessions{});
         b.push_back(0);
         return b;
       }(),
       "Slice had bytes remaining after deserialization"},
      {[] {
         core::Bytes b = request_payload(1, request::ListSessions{});
         // ListSessions has no arguments, so the last byte is its request index; 31 is one past
         // the highest valid index, 30.
         b.back() = 31;
         return b;
       }(),
       "invalid value: integer `31`, expected variant index 0 <= i < 31"},
  };
  for (const auto& [payload, text] : cases) {
    core::log::Capture capture;
    RequestStream stream;
    auto result = stream.on_frame(payload, kT0);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), text);
    EXPECT_TRUE(capture.contains("WARN Requests stream errored out: " + std::string(text))) << capture.text();
    EXPECT_TRUE(stream.ended());
    // The frame failed before admission, so no entry is left waiting for an answer.
    EXPECT_TRUE(stream.in_flight().empty());
    // Nothing more is taken from the connection.
    auto after = stream.on_frame(request_payload(2, request::Health{}), kT0);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), text);
  }
}

TEST(RequestStream, FramingFailureEndsTheStream) {
  core::log::Capture capture;
  RequestStream stream;
  EXPECT_EQ(stream.fail("frame size too big"), "frame size too big");
  EXPECT_TRUE(capture.contains("WARN Requests stream errored out: frame size too big"));
  EXPECT_TRUE(stream.ended());
  // Even a well-formed request is refused once the stream has failed.
  EXPECT_FALSE(stream.on_frame(request_payload(1, request::Health{}), kT0));
}

}  // namespace binrpc_inflight_test
}  // namespace dravolumen::rpc
