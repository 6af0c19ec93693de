/*
 * Checks what subscribers of a shutdown channel hear, and when. A sender's true arrives as
 * Requested, and the loss of the last sender without a true arrives as SendersGone; a subscriber
 * gets one of the two, once. The tests steer this through object lifetimes, ending senders,
 * subscriptions and the channel itself in chosen orders.
 */
#include "rpc/net/shutdown_channel.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

namespace dravolumen::rpc {
namespace shutdown_channel_test {

// The callback keeps a pointer to this recorder, so a recorder must stay in place and outlive its
// subscription. The tests declare it first, which makes it the later of the two to be destroyed.
struct ShutdownRecorder {
  std::vector<ShutdownEvent> events;
  auto callback() {
    return [this](ShutdownEvent event) { events.push_back(event); };
  }
};

TEST(ShutdownChannel, TrueWakesEverySubscriberOnceAndLaterSubscribersAtOnce) {
  ShutdownChannel channel;
  auto sender = channel.sender();
  ShutdownRecorder first, second, late;
  // The subscriptions are held in named variables because dropping one ends its callbacks.
  auto a = channel.receiver().subscribe(first.callback());
  auto b = channel.receiver().subscribe(second.callback());
  // Sending false is no event; only true wakes the subscribers, and the second true below adds
  // nothing to their lists.
  sender.send(false);
  EXPECT_TRUE(first.events.empty());
  sender.send(true);
  sender.send(true);
  EXPECT_EQ(first.events, std::vector{ShutdownEvent::Requested});
  EXPECT_EQ(second.events, std::vector{ShutdownEvent::Requested});
  EXPECT_TRUE(channel.receiver().value());
  auto c = channel.receiver().subscribe(late.callback());
  EXPECT_EQ(late.events, std::vector{ShutdownEvent::Requested});
}

TEST(ShutdownChannel, ClosesWhenTheLastOfSeveralSendersGoes) {
  ShutdownChannel channel;
  ShutdownRecorder recorder;
  // Optionals let the test end each sender at a chosen point. The copy counts as a sender of its
  // own, so the channel stays open after the first reset.
  std::optional<ShutdownSender> first = channel.sender();
  std::optional<ShutdownSender> copy = *first;
  auto subscription = channel.receiver().subscribe(recorder.callback());
  first.reset();
  EXPECT_TRUE(recorder.events.empty());
  EXPECT_FALSE(channel.receiver().closed());
  copy.reset();
  EXPECT_EQ(recorder.events, std::vector{ShutdownEvent::SendersGone});
  EXPECT_TRUE(channel.receiver().closed());
  // Closing is kept apart from a request: the value stays false when the senders merely go away.
  EXPECT_FALSE(channel.receiver().value());
}

TEST(ShutdownChannel, SendersGoingAfterTrueReportNothingMore) {
  ShutdownChannel channel;
  ShutdownRecorder recorder;
  auto subscription = channel.receiver().subscribe(recorder.callback());
  {
    auto sender = channel.sender();
    sender.send(true);
  }
  EXPECT_EQ(recorder.events, std::vector{ShutdownEvent::Requested});
}

TEST(ShutdownChannel, DroppedSubscriptionIsNotCalled) {
  ShutdownChannel channel;
  auto sender = channel.sender();
  ShutdownRecorder recorder;
  { auto subscription = channel.receiver().subscribe(recorder.callback()); }
  sender.send(true);
  EXPECT_TRUE(recorder.events.empty());
}

TEST(ShutdownChannel, SendFromAnotherThreadReachesTheSubscriber) {
  ShutdownChannel channel;
  // The count is atomic because the send happens on another thread. Joining that thread before the
  // load means the send has returned by then, so no further waiting is needed.
  std::atomic<int> calls{0};
  auto subscription = channel.receiver().subscribe([&](ShutdownEvent) { ++calls; });
  std::thread([sender = channel.sender()] { sender.send(true); }).join();
  EXPECT_EQ(calls.load(), 1);
}

// Whichever holder goes last frees the channel's state, and must not touch it afterwards (the
// lock it took is on the state's own mutex). ThreadSanitizer reports such an unlock.
TEST(ShutdownChannel, TheLastHolderMayBeASenderOrASubscription) {
  for (const bool sender_last : {true, false}) {
    SCOPED_TRACE(sender_last ? "sender last" : "subscription last");
    std::optional<ShutdownSender> sender;
    std::optional<ShutdownSubscription> subscription;
    int calls = 0;
    {
      // The channel ends with this block, leaving the sender and the subscription as the remaining
      // holders of the state.
      ShutdownChannel channel;
      sender.emplace(channel.sender());
      subscription.emplace(channel.receiver().subscribe([&calls](ShutdownEvent) { ++calls; }));
    }
    if (sender_last) {
      // With the subscription gone first, the sender's end has nobody to tell, so the count stays
      // at 0.
      subscription.reset();
      sender.reset();
      EXPECT_EQ(calls, 0);
    } else {
      sender.reset();  // the channel closes: the subscription hears of it
      EXPECT_EQ(calls, 1);
      subscription.reset();
    }
  }
}

}  // namespace shutdown_channel_test
}  // namespace dravolumen::rpc
