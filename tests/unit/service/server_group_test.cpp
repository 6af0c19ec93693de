#include "service/server_group.hpp"

#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/log.hpp"
#include "service/startup.hpp"

namespace dravolumen::service {
namespace server_group_test {

TEST(ServerGroup, StopsByRankAndWaitsForEveryServer) {
  ServerGroup group;
  std::vector<std::string> asked;
  std::vector<std::function<void()>> done(3);
  const char* names[] = {"uds", "binrpc uds", "binrpc tcp"};
  const int ranks[] = {2, 3, 0};
  for (int i = 0; i < 3; ++i) {
    done[i] = group.add({names[i], ranks[i], "closed", [&, i] {
                           asked.push_back(names[i]);
                           // A server may stop from another thread after being asked.
                           std::thread(done[i]).detach();
                         },
                         {}});
  }
  group.request_stop();
  group.request_stop();
  EXPECT_EQ(asked, (std::vector<std::string>{"binrpc tcp", "uds", "binrpc uds"}));
  EXPECT_TRUE(group.wait_stopped(std::chrono::seconds(30)));
}

// A TCP server whose task ended by itself is not asked to stop: its DEBUG line is logged
// instead. No client can end a listener (only the stop closes an acceptor), so the lines the
// run hands the group are shown here, at the seam, with the texts the log must carry.
TEST(ServerGroup, ServerGoneBeforehandGetsItsDebugLineAndEndedHook) {
  struct Case {
    std::string_view server;
    std::string_view closed_text;  // what the run gives the group
    std::string_view logged;       // the line the log must show
  };
  const Case cases[] = {
      {"binrpc TCP", kBinRpcTcpClosedText, "DEBUG binrpc shutdown channel already closed\n"},
      {"JSON-RPC TCP", kJsonRpcTcpClosedText, "DEBUG JSON-RPC shutdown channel already closed\n"},
  };
  for (const Case& c : cases) {
    core::log::Capture capture;
    ServerGroup group;
    bool ended = false;
    bool stop_asked = false;
    auto done = group.add({std::string(c.server), 0, std::string(c.closed_text), [&] { stop_asked = true; },
                           [&] { ended = true; }});
    done();
    done();
    EXPECT_TRUE(ended) << c.server;
    group.request_stop();
    EXPECT_FALSE(stop_asked) << c.server;
    EXPECT_EQ(capture.text(), c.logged) << c.server;
    EXPECT_TRUE(group.wait_stopped(std::chrono::milliseconds(0))) << c.server;
  }
}

TEST(ServerGroup, ServerThatNeverStopsIsNamedAfterTheBound) {
  core::log::Capture capture;
  ServerGroup group;
  auto stuck = group.add({"JSON-RPC TCP", 1, "closed", [] {}, {}});
  auto quick = group.add({"binrpc tcp", 0, "closed", {}, {}});
  quick();
  group.request_stop();
  EXPECT_FALSE(group.wait_stopped(std::chrono::milliseconds(1)));
  EXPECT_TRUE(capture.contains("WARN server task did not stop in time server=\"JSON-RPC TCP\"")) << capture.text();
  EXPECT_FALSE(capture.contains("server=\"binrpc tcp\""));
  stuck();
}

}  // namespace server_group_test
}  // namespace dravolumen::service
