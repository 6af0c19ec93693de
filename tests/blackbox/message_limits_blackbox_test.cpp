// What a slow or hostile client can make the real `dravolumen server` hold: requests trickled
// in one byte at a time are closed at the message deadline, clients that never read their
// binary RPC replies are closed after the stall time, and connections that once sent a large
// line and then idle hold little; in each case the memory goes back.

#include <signal.h>

#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "blackbox/blackbox_support.hpp"

namespace dravolumen::blackbox {
namespace message_limits_blackbox_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;

// ListSessions (index 2), which has no fields.
const std::string kListSessions{"\x02", 1};

class MessageLimitsBlackbox : public ::testing::Test {
 protected:
  TempDir temp;
  fs::path runtime_dir() const { return temp.path() / "quaddex"; }
  fs::path jsonrpc_socket() const { return runtime_dir() / "dravolumen.sock"; }
  fs::path binrpc_socket() const { return runtime_dir() / "dravolumen.binrpc.sock"; }
  Env env(Env extra = {}) const {
    extra["ASAN_OPTIONS"] = asan_options_without_quarantine();
    extra["XDG_RUNTIME_DIR"] = temp.path().string();
    return extra;
  }
  void stop(ServerProcess& server) const {
    server.signal(SIGTERM);
    const RunResult run = server.wait();
    EXPECT_EQ(run.status, 0) << run.out << run.err;
  }
};

// Clients that send most of a 15 MiB line or of a 4 MiB binary frame and then keep it going
// one byte at a time never stall, but are closed at the message deadline; the memory their
// requests took is given back.
TEST_F(MessageLimitsBlackbox, TrickledRequestsAreClosedAtTheDeadlineAndTheirMemoryGoesBack) {
  // Long enough for every client's head to arrive before it, so each client is closed while
  // trickling: an instrumented build on two loaded cores, or the ThreadSanitizer build, can
  // take several seconds to read 16 heads of 15 MiB and 16 of 4 MiB at once, and a client
  // closed while its head is still being sent would not show that trickling is cut off.
  const std::string deadline_ms = "20000";
  ServerProcess server({"server"}, env({{"DRAVOLUMEN_MESSAGE_DEADLINE_MS", deadline_ms}}));
  ASSERT_TRUE(server.wait_for_line("dravoLumen service ready (UDS-only)")) << server.out();
  const std::uint64_t start = resident_bytes(server.pid());

  constexpr int kLines = 16;
  constexpr int kFrames = 16;
  std::string line_head = "{\"jsonrpc\":\"2.0\",\"method\":\"health.liveness\",\"id\":1,\"params\":{\"pad\":\"";
  line_head.append(15 * kMiB - line_head.size(), 'a');
  std::string frame_head("\x00\x40\x00\x00", 4);  // a 4 MiB frame
  frame_head.append(4 * kMiB - 1024, '\0');
  constexpr std::string_view kClosedWhileTrickling = "closed while trickling";
  std::vector<std::string_view> ends(kLines + kFrames);
  std::vector<std::thread> clients;
  for (int i = 0; i < kLines + kFrames; ++i) {
    clients.emplace_back([&, i] {
      const bool line = i < kLines;
      std::string_view& end = ends[static_cast<std::size_t>(i)];
      UdsClient client(line ? jsonrpc_socket() : binrpc_socket());
      if (!client.valid()) {
        end = "not connected";
      } else if (!client.send(line ? line_head : frame_head)) {
        end = "closed before its head was sent";
      } else {
        end = client.trickle_until_closed(500ms, 60s) ? kClosedWhileTrickling : "still open after 60 s";
      }
    });
  }
  for (auto& client : clients) client.join();
  for (int i = 0; i < kLines + kFrames; ++i) EXPECT_EQ(ends[static_cast<std::size_t>(i)], kClosedWhileTrickling) << i;

  EXPECT_TRUE(resident_falls_below(server.pid(), start + 64 * kMiB))
      << "started at " << start << ", now " << resident_bytes(server.pid());
  const std::string out = server.out();
  const std::string late = "request not received whole within " + deadline_ms + " ms of its first byte";
  EXPECT_NE(out.find("UDS connection error error=\"" + late + "\""), std::string::npos) << out.substr(0, 4000);
  EXPECT_NE(out.find("Requests stream errored out: " + late), std::string::npos);
  stop(server);
}

// Binary RPC clients that pipeline calls with large replies and never read them are closed
// once a reply has made no progress for the stall time; their slots and memory are freed.
TEST_F(MessageLimitsBlackbox, ClientsThatNeverReadTheirRepliesAreClosedAfterTheStallTime) {
  ServerProcess server({"server"}, env({{"DRAVOLUMEN_STALL_TIMEOUT_MS", "2000"}}));
  ASSERT_TRUE(server.wait_for_line("dravoLumen service ready (UDS-only)")) << server.out();
  // Enough sessions that each listing is about 33 KB, and 100 of them far more than a socket
  // buffer holds.
  std::string batch = "[";
  for (int i = 0; i < 1000; ++i) {
    batch += (i ? "," : "") +
             std::string("{\"jsonrpc\":\"2.0\",\"method\":\"dag.session.create\",\"params\":{},\"id\":") +
             std::to_string(i) + "}";
  }
  batch += "]\n";
  {
    UdsClient creator(jsonrpc_socket());
    creator.receive_limit(60s);
    ASSERT_TRUE(creator.send(batch));
    ASSERT_TRUE(creator.line().starts_with("[{\"id\":0,\"jsonrpc\":\"2.0\",\"result\":")) << server.out();
  }
  const std::uint64_t start = resident_bytes(server.pid());

  std::string calls;
  for (unsigned id = 1; id <= 100; ++id) calls += binrpc_call(static_cast<std::uint8_t>(id), kListSessions);
  // Under ThreadSanitizer on a loaded machine, 40 connections' listings took longer than the
  // wait below (those closed by the test when it gave up then read as reset by the peer): 10
  // show the same cut there.
  const int connections = kThreadSanitizer ? 10 : 40;
  std::vector<std::unique_ptr<UdsClient>> deaf;
  for (int i = 0; i < connections; ++i) {
    deaf.push_back(std::make_unique<UdsClient>(binrpc_socket()));
    ASSERT_TRUE(deaf.back()->valid());
    ASSERT_TRUE(deaf.back()->send(calls));
  }
  // Every connection is closed by the server: none is read from before all are.
  const std::string stalled = "Requests stream errored out: no progress for 2000 ms while an answer was being written";
  const auto stalled_count = [&] {
    const std::string out = server.out();
    std::size_t count = 0;
    for (std::size_t at = out.find(stalled); at != std::string::npos; at = out.find(stalled, at + 1)) ++count;
    return count;
  };
  // Each connection's listings run before its write stalls: under ThreadSanitizer, beside the
  // other shards, they took more than a minute for the 40.
  const int polls = kThreadSanitizer ? 1800 : 600;
  for (int i = 0; i < polls && stalled_count() < deaf.size(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(stalled_count(), deaf.size());
  for (auto& client : deaf) {
    client->receive_limit(60s);
    EXPECT_TRUE(client->drains_to_end());
  }
  deaf.clear();
  if (!kThreadSanitizer) {
    EXPECT_TRUE(resident_falls_below(server.pid(), start + 64 * kMiB))
        << "started at " << start << ", now " << resident_bytes(server.pid());
  }
  // Still serving, on a fresh connection.
  EXPECT_TRUE(unix_request_line(jsonrpc_socket(), "{\"jsonrpc\":\"2.0\",\"method\":\"health.liveness\",\"id\":1}\n"));
  stop(server);
}

// Each connection sends one 15 MiB line, has it answered and then idles: together they hold
// only what small buffers take.
TEST_F(MessageLimitsBlackbox, IdleConnectionsThatOnceSentLargeLinesHoldLittle) {
  ServerProcess server({"server"}, env());
  ASSERT_TRUE(server.wait_for_line("dravoLumen service ready (UDS-only)")) << server.out();
  const std::uint64_t start = resident_bytes(server.pid());
  std::string line = "{\"jsonrpc\":\"2.0\",\"method\":\"health.liveness\",\"id\":1,\"params\":{\"pad\":\"";
  line.append(15 * kMiB - line.size() - 3, 'a');
  line += "\"}}\n";
  std::vector<std::unique_ptr<UdsClient>> idle;
  for (int i = 0; i < 20; ++i) {
    idle.push_back(std::make_unique<UdsClient>(jsonrpc_socket()));
    idle.back()->receive_limit(60s);
    ASSERT_TRUE(idle.back()->send(line));
    ASSERT_TRUE(idle.back()->line().starts_with("{")) << i;
  }
  EXPECT_TRUE(resident_falls_below(server.pid(), start + 50 * kMiB))
      << "started at " << start << ", now " << resident_bytes(server.pid());
  idle.clear();
  stop(server);
}

}  // namespace message_limits_blackbox_test
}  // namespace dravolumen::blackbox
