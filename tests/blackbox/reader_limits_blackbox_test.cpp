// What the readers of the real `dravolumen server` let a peer make it hold, and for how long:
// family connections that once sent a large request hold little when idle, a family socket
// filled with connections that never speak is free again at the handshake's time, a begun
// request that stops making progress is cut at the same limit with a WARN on every transport,
// and drip-fed requests stay within the budget of begun requests while others are served.

#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "blackbox/blackbox_support.hpp"
#include "blackbox/zelq_peer.hpp"

namespace dravolumen::blackbox {
namespace reader_limits_blackbox_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zelq_peer;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::string_view kSeed = "reader limits family seed, long and random enough";

std::string padded_liveness(std::size_t bytes, int id) {
  std::string line = "{\"jsonrpc\":\"2.0\",\"method\":\"health.liveness\",\"id\":" + std::to_string(id) +
                     ",\"params\":{\"pad\":\"";
  line.append(bytes - line.size() - 3, 'a');
  line += "\"}}";
  return line;
}

class ReaderLimitsBlackbox : public ::testing::Test {
 protected:
  TempDir temp;
  fs::path runtime_dir() const { return temp.path() / "quaddex"; }
  fs::path family_socket() const { return runtime_dir() / "dravolumen-alpha.sock"; }
  fs::path jsonrpc_socket() const { return runtime_dir() / "dravolumen.sock"; }
  fs::path binrpc_socket() const { return runtime_dir() / "dravolumen.binrpc.sock"; }
  Env env(Env extra = {}) const {
    extra["ASAN_OPTIONS"] = asan_options_without_quarantine();
    extra["XDG_RUNTIME_DIR"] = temp.path().string();
    return extra;
  }
  Env family_env(Env extra = {}) const {
    extra["DRAVOLUMEN_FAMILY_ID"] = "alpha";
    extra["DRAVOLUMEN_FAMILY_SEED"] = std::string(kSeed);
    return env(std::move(extra));
  }
  static void stop(ServerProcess& server) {
    server.signal(SIGTERM);
    const RunResult run = server.wait();
    EXPECT_EQ(run.status, 0) << run.out.substr(0, 4000) << run.err;
  }
};

// Ten sealed and ten plain family connections each send one 15 MiB request, have it answered
// and idle: together they hold less than 2 MiB each above the idle server.
TEST_F(ReaderLimitsBlackbox, IdleFamilyConnectionsThatOnceSentALargeRequestHoldLittle) {
  if (kThreadSanitizer) GTEST_SKIP() << "resident memory counts the shadow of freed blocks";
  ServerProcess server({"server"}, family_env());
  ASSERT_TRUE(server.wait_for_line("dravoLumen service ready (UDS-only)")) << server.out();
  ASSERT_TRUE(wait_until_connectable(family_socket()));
  const std::uint64_t start = resident_bytes(server.pid());
  const std::string request = padded_liveness(15 * kMiB, 9);
  const PeerBytes seed = peer_bytes(kSeed);

  std::vector<PeerSocket> idle;
  for (int i = 0; i < 20; ++i) {
    auto socket = PeerSocket::connect(family_socket().string());
    ASSERT_TRUE(socket);
    PeerSession session;
    ASSERT_TRUE(peer_json_line_handshake(*socket, seed, i % 2 == 0 ? "chacha20-poly1305" : "null", session))
        << session.complete;
    if (i % 2 == 0) {
      auto keys = peer_negotiate(*socket, session);
      ASSERT_TRUE(keys) << i;
      auto answer = peer_sealed_call(*socket, *keys, request);
      ASSERT_TRUE(answer) << i;
      EXPECT_NE(answer->find("\"id\":9"), std::string::npos) << *answer;
    } else {
      ASSERT_TRUE(socket->send_line(request));
      auto answer = socket->line(60);
      ASSERT_TRUE(answer) << i;
      EXPECT_NE(answer->find("\"id\":9"), std::string::npos) << *answer;
    }
    idle.push_back(std::move(*socket));
  }
  EXPECT_TRUE(resident_falls_below(server.pid(), start + 20 * 2 * kMiB))
      << "started at " << start << ", now " << resident_bytes(server.pid());
  idle.clear();
  stop(server);
}

// Connections that never speak fill the family socket's slots; the handshake's 10 s run from
// the accept, so they are all closed then (each with the failure reply) and a real family
// client that comes at 12 s is served.
TEST_F(ReaderLimitsBlackbox, SilentFamilyConnectionsAreClosedAtTheHandshakeTime) {
  ServerProcess server({"server"}, family_env());
  ASSERT_TRUE(server.wait_for_line("dravoLumen service ready (UDS-only)")) << server.out();
  ASSERT_TRUE(wait_until_connectable(family_socket()));

  const auto opened = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<UdsClient>> silent;
  for (int i = 0; i < 1000; ++i) {
    auto client = std::make_unique<UdsClient>(family_socket());
    if (!client->valid()) break;  // the test's own descriptors ran out: fewer is enough
    silent.push_back(std::move(client));
  }
  ASSERT_GE(silent.size(), 100u);
  // Every slot is held: nothing is served until the silent ones go.
  for (auto& client : silent) client->receive_limit(40s);
  std::size_t closed = 0;
  for (auto& client : silent) closed += client->drains_to_end() ? 1 : 0;
  EXPECT_EQ(closed, silent.size());
  EXPECT_GE(std::chrono::steady_clock::now() - opened, 9s);
  std::this_thread::sleep_until(opened + 12s);

  auto real = PeerSocket::connect(family_socket().string());
  ASSERT_TRUE(real);
  PeerSession session;
  ASSERT_TRUE(peer_json_line_handshake(*real, peer_bytes(kSeed), "null", session)) << session.complete;
  ASSERT_TRUE(real->send_line("{\"jsonrpc\":\"2.0\",\"method\":\"health.liveness\",\"id\":3}"));
  auto answer = real->line(20);
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find("\"id\":3"), std::string::npos) << *answer;
  EXPECT_NE(server.out().find("ZELQ handshake failed, dropping connection error=\"ZELQ I/O error: handshake not completed within 10 s\""),
            std::string::npos)
      << server.out().substr(0, 4000);
  stop(server);
}

// A hello drip-fed past the handshake's time gets the failure object, as any failed
// handshake does.
TEST_F(ReaderLimitsBlackbox, DripFedHelloGetsTheFailureObject) {
  ServerProcess server({"server"}, family_env());
  ASSERT_TRUE(server.wait_for_line("dravoLumen service ready (UDS-only)")) << server.out();
  UdsClient client(family_socket());
  ASSERT_TRUE(client.valid());
  ASSERT_TRUE(client.send("{\"protocol\":\"zelq\""));
  const auto started = std::chrono::steady_clock::now();
  std::string got;
  while (std::chrono::steady_clock::now() - started < 30s) {
    if (client.readable_now()) break;
    if (!client.send(" ")) break;
    std::this_thread::sleep_for(500ms);
  }
  client.receive_limit(10s);
  got = client.line();
  EXPECT_NE(got.find("handshake_failed"), std::string::npos) << got;
  EXPECT_NE(got.find("handshake not completed within 10 s"), std::string::npos) << got;
  stop(server);
}

// A begun request that stops making progress is cut at the stall limit on every transport,
// each with one WARN that names the limit.
TEST_F(ReaderLimitsBlackbox, StalledRequestsAreCutAtTheSameLimitOnEveryTransport) {
  ServerProcess server({"server", "--host", "127.0.0.1", "--port", "0"},
                       env({{"DRAVOLUMEN_STALL_TIMEOUT_MS", "1500"}}));
  ASSERT_TRUE(server.wait_for_line("dravoLumen service ready (UDS + TCP)")) << server.out();
  const auto jsonrpc_port =
      number_after(server.out(), "JSON-RPC TCP started (dual-mode: HTTP + newline) address=127.0.0.1:");
  ASSERT_TRUE(jsonrpc_port);
  const std::string stalled = "no progress for 1500 ms while a request was being read";

  struct Transport {
    std::string name;
    std::function<int()> connect;  // a connected descriptor
    std::string begun;             // the first bytes of a request, never finished
    std::string warn;              // the WARN line's start
  };
  const auto unix_fd = [](const fs::path& path) {
    return [path] {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
      }
      return fd;
    };
  };
  const auto tcp_fd = [port = *jsonrpc_port] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  const std::vector<Transport> transports = {
      {"unix line", unix_fd(jsonrpc_socket()), "{\"jsonrpc\":\"2.0\",",
       "WARN dravo_lumen_rpc::jsonrpc::uds::connection: UDS connection error error=\"" + stalled},
      {"tcp line", tcp_fd, "{\"jsonrpc\":\"2.0\",", "WARN dravo_lumen_rpc::jsonrpc::tcp"},
      {"http", tcp_fd, "POST / HTTP/1.1\r\nHost: x\r\n", "WARN dravo_lumen_rpc::jsonrpc::tcp"},
      {"binary rpc", unix_fd(binrpc_socket()), std::string("\x00\x00\x00\x20\x00", 5),
       "Requests stream errored out: " + stalled},
  };
  for (const Transport& transport : transports) {
    const std::size_t from = server.out().size();
    const int fd = transport.connect();
    ASSERT_GE(fd, 0) << transport.name;
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(send_all(fd, transport.begun)) << transport.name;
    EXPECT_TRUE(server.wait_for_line_after(from, transport.warn, 30s)) << transport.name << server.out().substr(from);
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 1400ms) << transport.name;
    const std::string out = server.out().substr(from);
    EXPECT_NE(out.find(stalled), std::string::npos) << transport.name << out;
    ::close(fd);
  }
  stop(server);
}

// A binary RPC client whose one pooled call (a session listing, run on the request pool) has a
// reply larger than the socket holds, and that never reads it, is closed at the stall limit and
// its slot freed, as one whose call ran on the loop is.
TEST_F(ReaderLimitsBlackbox, PooledReplyThatIsNeverReadClosesItsConnection) {
  ServerProcess server({"server"}, env({{"DRAVOLUMEN_STALL_TIMEOUT_MS", "1500"}}));
  ASSERT_TRUE(server.wait_for_line("dravoLumen service ready (UDS-only)")) << server.out();
  {
    UdsClient creator(jsonrpc_socket());
    creator.receive_limit(60s);
    for (int round = 0; round < 16; ++round) {
      std::string batch = "[";
      for (int i = 0; i < 1000; ++i) {
        batch += (i ? "," : "") + std::string("{\"jsonrpc\":\"2.0\",\"method\":\"dag.session.create\",\"params\":{},\"id\":") +
                 std::to_string(i) + "}";
      }
      ASSERT_TRUE(creator.send(batch + "]\n"));
      ASSERT_TRUE(creator.line().starts_with("[{")) << server.out().substr(0, 2000);
    }
  }
  const std::size_t from = server.out().size();
  UdsClient deaf(binrpc_socket());
  ASSERT_TRUE(deaf.valid());
  ASSERT_TRUE(deaf.send(binrpc_call(1, std::string("\x02", 1))));  // one ListSessions, never read
  EXPECT_TRUE(server.wait_for_line_after(
      from, "Requests stream errored out: no progress for 1500 ms while an answer was being written", 60s))
      << server.out().substr(from);
  deaf.receive_limit(30s);
  EXPECT_TRUE(deaf.drains_to_end());
  stop(server);
}

// 144 connections each drip-feed a large request, a line or a binary RPC frame. With a small budget of begun requests the
// server holds about that much for them (the rest waits in the clients' sockets), and a fresh
// client is served meanwhile.
TEST_F(ReaderLimitsBlackbox, DripFedRequestsStayWithinTheRequestBudget) {
  if (kThreadSanitizer) GTEST_SKIP() << "resident memory counts the shadow of freed blocks";
  ServerProcess server({"server"}, env({{"DRAVOLUMEN_REQUEST_BUDGET_BYTES", std::to_string(32 * kMiB)},
                                        {"DRAVOLUMEN_MESSAGE_DEADLINE_MS", "30000"}}));
  ASSERT_TRUE(server.wait_for_line("dravoLumen service ready (UDS-only)")) << server.out();
  const std::uint64_t start = resident_bytes(server.pid());
  const std::string line_head = padded_liveness(8 * kMiB, 1).substr(0, 8 * kMiB - 100);
  std::string frame_head("\x00\x7f\xff\x00", 4);  // a frame of 8 MiB less 256 bytes
  frame_head.append(8 * kMiB - 1024, '\0');

  std::atomic<bool> done{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < 144; ++i) {
    clients.emplace_back([&, i] {
      // Half of them lines, half binary RPC frames: both count in the one budget.
      const std::string& head = i % 2 == 0 ? line_head : frame_head;
      UdsClient client(i % 2 == 0 ? jsonrpc_socket() : binrpc_socket());
      if (!client.valid()) return;
      std::size_t at = 0;
      while (!done && at < head.size()) {
        const std::size_t n = std::min<std::size_t>(256 * 1024, head.size() - at);
        const ssize_t sent = ::send(client.fd(), head.data() + at, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) at += static_cast<std::size_t>(sent);
        std::this_thread::sleep_for(50ms);
      }
      while (!done) std::this_thread::sleep_for(50ms);
    });
  }
  std::this_thread::sleep_for(8s);
  const std::uint64_t held = resident_bytes(server.pid());
  const auto answer = unix_request_line(jsonrpc_socket(), "{\"jsonrpc\":\"2.0\",\"method\":\"health.liveness\",\"id\":5}\n", 20s);
  done = true;
  for (auto& client : clients) client.join();
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find("\"id\":5"), std::string::npos);
  // The budget, the uncounted 64 KiB of each connection and the sockets' own buffers.
  EXPECT_LT(held, start + 32 * kMiB + 144 * 2 * 64 * 1024 + 64 * kMiB) << "started at " << start;
  stop(server);
}

}  // namespace reader_limits_blackbox_test
}  // namespace dravolumen::blackbox
