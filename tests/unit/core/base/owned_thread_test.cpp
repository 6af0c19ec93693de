#include "core/base/owned_thread.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "core/base/log.hpp"

namespace dravolumen::core {
namespace owned_thread_test {

using namespace std::chrono_literals;

// A body that throws ends its own thread with an ERROR line; without the catch the process
// would end in std::terminate.
TEST(OwnedThread, WhatItsBodyThrowsIsLoggedAndEndsOnlyThatThread) {
  const struct {
    std::function<void()> body;
    std::string logged;
  } cases[] = {
      {[] { throw std::runtime_error("provider vanished"); },
       "ERROR thread ended by an exception thread=dv-mesh error=\"provider vanished\""},
      {[] { throw 7; }, "ERROR thread ended by an exception thread=dv-mesh error=\"unknown exception\""},
  };
  for (const auto& c : cases) {
    log::Capture capture;
    auto thread = OwnedThread::start(ThreadKind::MeshTask, [body = c.body](std::stop_token) { body(); });
    ASSERT_TRUE(thread.has_value());
    thread->join();
    EXPECT_TRUE(capture.contains(c.logged)) << capture.text();
  }
}

// The thread carries its kind's name, is asked to stop and joined when its owner goes, and a
// factory that has no thread to give is a value.
TEST(OwnedThread, NamedStoppedWithItsOwnerAndAFailedStartIsAValue) {
  std::promise<std::string> name;
  std::atomic<bool> stopped{false};
  {
    auto thread = OwnedThread::start(ThreadKind::Resolver, [&](std::stop_token stop) {
      char text[16] = {};
      ::pthread_getname_np(::pthread_self(), text, sizeof text);
      name.set_value(text);
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      stopped = true;
    });
    ASSERT_TRUE(thread.has_value());
    EXPECT_EQ(name.get_future().get(), "dv-resolver");
  }
  EXPECT_TRUE(stopped);

  auto refused = OwnedThread::start(ThreadKind::Heartbeat, [](std::stop_token) {}, failing_thread_factory("no room"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "could not start the dv-heartbeat thread: no room");
}

}  // namespace owned_thread_test
}  // namespace dravolumen::core
