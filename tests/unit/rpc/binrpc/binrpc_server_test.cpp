/*
 * Runs the binary RPC servers in-process, over a Unix socket and over TCP, and checks them from
 * outside through real client connections and captured log text. The Unix-socket tests cover where
 * the socket lives, who is admitted, what bind does with a path already taken, and what remains
 * after shutdown; the TCP tests cover port choice, log lines and bind errors. Health calls show
 * whether a connection is still served. Shutdown is a true sent through a sender, after which the
 * tests poll a stopped flag before they look at the log or try a new connection.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "rpc/binrpc/binrpc_tcp_server.hpp"
#include "unit/rpc/binrpc/binrpc_server_fixture.hpp"

namespace dravolumen::rpc {
namespace binrpc_server_test {

namespace fs = std::filesystem;
using namespace testing;

// Sends one Health call and returns the id found in the reply. A failed send and a missing reply
// both give the largest 64-bit value, so a comparison with the small ids used here fails instead
// of crashing.
std::uint64_t answered_id(const TestClient& client, std::uint64_t id) {
  if (!client.send(call_frame(id, request::Health{}))) return ~0ull;
  auto frame = client.read_frame();
  return frame ? decode_reply(*frame).request_id : ~0ull;
}

TEST(BinrpcUdsPath, DerivedFromTheJsonRpcSocketPath) {
  // Only a final ".sock" is replaced: "svc.old.sock" keeps "svc.old". The name ".sock" counts as a
  // whole name without an extension, so it is kept and extended. Paths ending in ".." or "/" offer
  // no usable file name and get the default one in that directory.
  const std::pair<const char*, const char*> cases[] = {
      {"/run/user/1000/quaddex/dravolumen.sock", "/run/user/1000/quaddex/dravolumen.binrpc.sock"},
      {"/tmp/svc-a.sock", "/tmp/svc-a.binrpc.sock"},
      {"/tmp/plain", "/tmp/plain.binrpc.sock"},
      {"/run/quaddex/dravolumen-f1.sock", "/run/quaddex/dravolumen-f1.binrpc.sock"},
      {"/a/b/svc.old.sock", "/a/b/svc.old.binrpc.sock"},
      {"/a/b/.sock", "/a/b/.sock.binrpc.sock"},
      {"/a/b/..", "/a/b/../dravolumen.binrpc.sock"},
      {"/", "/dravolumen.binrpc.sock"},
      {"rel.sock", "rel.binrpc.sock"},
  };
  for (auto [json, binary] : cases) EXPECT_EQ(binrpc_uds_path(json, "/ignored", std::nullopt), binary) << json;
  EXPECT_EQ(binrpc_uds_path("", "/run/q", std::nullopt), "/run/q/dravolumen.binrpc.sock");
  EXPECT_EQ(binrpc_uds_path("", "/run/q", "f1"), "/run/q/dravolumen-f1.binrpc.sock");
  // The file name here is not valid UTF-8, so the default name replaces it, but the directory
  // "/tmp" is kept and the fallback "/x" stays unused.
  EXPECT_EQ(binrpc_uds_path("/tmp/\xff\xfe.sock", "/x", std::nullopt), "/tmp/dravolumen.binrpc.sock");
}

TEST(BinrpcUdsServer, ListensPrivatelyAndStopsCleanlyWhileEarlierConnectionsGoOn) {
  core::log::Capture capture;
  UdsServerFixture server;
  ASSERT_TRUE(server.server);
  struct stat info {};
  ASSERT_EQ(::lstat(server.path.parent_path().c_str(), &info), 0);
  // st_mode also holds the file type, so the mask leaves just the permission bits to compare: 0700
  // for the directory, 0600 for the socket.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat(server.path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(capture.contains("INFO binrpc binary UDS listening (C2 dual-socket) path=" + server.path.string()));

  // This connection is opened before the shutdown and used again at the end, when new connections
  // are already refused.
  auto early = server.connect();
  EXPECT_EQ(answered_id(early, 1), 1u);
  server.shutdown->send(true);
  ASSERT_TRUE(eventually([&] { return server.stopped.load(); }));
  // The text is copied once, after the server reports that it stopped, so the three positions
  // below come from the same string and their order can be compared.
  const std::string log = capture.text();
  const auto shutting = log.find("INFO binrpc UDS server shutting down gracefully");
  const auto cleaned = log.find("DEBUG cleaned up binrpc UDS socket path=" + server.path.string());
  const auto stopped = log.find("INFO binrpc UDS server stopped");
  ASSERT_NE(shutting, std::string::npos);
  ASSERT_NE(cleaned, std::string::npos);
  ASSERT_NE(stopped, std::string::npos);
  EXPECT_LT(shutting, cleaned);
  EXPECT_LT(cleaned, stopped);
  EXPECT_FALSE(fs::exists(fs::symlink_status(server.path)));
  EXPECT_FALSE(server.connect().valid());
  EXPECT_EQ(answered_id(early, 2), 2u);
}

TEST(BinrpcUdsServer, SendersGoneWithoutTrueKeepsServing) {
  UdsServerFixture server;
  // Destroys the sender without sending true. A closed channel must not count as a shutdown
  // request, and the answered call below shows that the server is still accepting.
  server.shutdown.reset();
  auto client = server.connect();
  EXPECT_EQ(answered_id(client, 3), 3u);
  EXPECT_FALSE(server.stopped);
}

TEST(BinrpcUdsServer, ASecondServerOnALivePathFailsWhileTheFirstAnswers) {
  core::log::Capture capture;
  UdsServerFixture first;
  WorkerPool pool(1);
  auto second = BinaryRpcUdsServer::bind(first.path, {[] { return std::make_shared<RecordingRpc>(); }, pool});
  ASSERT_FALSE(second);
  const std::string text = "socket path " + first.path.string() + " is in use by a running server";
  EXPECT_EQ(second.error().message, text);
  EXPECT_TRUE(capture.contains("ERROR binrpc UDS server error error=\"" + text + "\"")) << capture.text();
  auto client = first.connect();
  EXPECT_EQ(answered_id(client, 4), 4u);
}

TEST(BinrpcUdsServer, StartUpFailuresLeaveThePathAlone) {
  SocketTempDir temp;
  WorkerPool pool(1);
  const BinaryRpcServerOptions options{[] { return std::make_shared<RecordingRpc>(); }, pool};
  const fs::path file = temp.path() / "file.binrpc.sock";
  std::ofstream(file) << "x";
  const fs::path link = temp.path() / "link.binrpc.sock";
  // The link points at a name that does not exist. A check that followed links would take the path
  // for free, so this case shows that the link itself is examined.
  fs::create_symlink(temp.path() / "gone", link);
  for (const fs::path& path : {file, link}) {
    auto server = BinaryRpcUdsServer::bind(path, options);
    ASSERT_FALSE(server) << path;
    EXPECT_EQ(server.error().message, path.string() + " exists and is not a socket");
  }
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
  EXPECT_TRUE(fs::is_symlink(link));

  const std::string base = temp.path().string() + "/";
  // Pads the whole path to exactly 108 bytes: a base of 20 gets 88 letters. Linux gives sun_path
  // 108 bytes, so the terminating zero no longer fits.
  auto too_long = BinaryRpcUdsServer::bind(base + std::string(108 - base.size(), 'l'), options);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message, "path must be shorter than SUN_LEN");
}

TEST(BinrpcUdsServer, ADeadSocketIsReplaced) {
  SocketTempDir temp;
  const fs::path path = temp.path() / "dravolumen.binrpc.sock";
  { auto stale = bind_unix_listener(path); }  // closed, file left behind
  // Without the leftover file the bind below would succeed on an empty path and prove nothing
  // about replacing a dead socket.
  ASSERT_TRUE(fs::exists(fs::symlink_status(path)));
  WorkerPool pool(1);
  auto replaced = BinaryRpcUdsServer::bind(path, {[] { return std::make_shared<RecordingRpc>(); }, pool});
  EXPECT_TRUE(replaced);
}

TEST(BinrpcUdsServer, ABoundServerNeverStartedLeavesNoSocketFile) {
  SocketTempDir temp;
  const fs::path path = temp.path() / "dravolumen.binrpc.sock";
  WorkerPool pool(1);
  {
    auto bound = BinaryRpcUdsServer::bind(path, {[] { return std::make_shared<RecordingRpc>(); }, pool});
    ASSERT_TRUE(bound) << bound.error().message;
    EXPECT_TRUE(fs::exists(path));
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

TEST(BinrpcUdsServer, AtTheConnectionLimitANewConnectionIsClosedAndServedAgainAfterOneEnds) {
  // Both ends of a connection live in this process, so 1000 connections need about 2000
  // descriptors, more than a common default limit of 1024.
  ASSERT_TRUE(raise_open_file_limit(4096));
  core::log::Capture capture;
  UdsServerFixture server;
  std::vector<TestClient> held;
  for (int i = 0; i < 1000; ++i) {
    held.push_back(server.connect());
    ASSERT_TRUE(held.back().valid()) << i;
  }
  // Every one of them is being served.
  EXPECT_EQ(answered_id(held.back(), 1), 1u);
  auto refused = server.connect();
  // The connect itself can succeed, because the kernel completes it before the server decides; the
  // refusal shows as an end of stream.
  EXPECT_TRUE(refused.reads_end_of_stream());
  EXPECT_TRUE(capture.contains("WARN binrpc UDS connection rejected: limit reached"));
  held.front() = TestClient();
  TestClient again;
  // The server notices the closed client in its own time, so the first attempts may still be
  // turned away. Each attempt replaces the previous client, and a refused one yields an id other
  // than 2.
  EXPECT_TRUE(eventually([&] {
    again = server.connect();
    return answered_id(again, 2) == 2u;
  }));
}

TEST(BinrpcUdsServer, TheAdmissionCheckSeesThePeerAndARefusalClosesUnanswered) {
  const std::pair<const char*, bool> cases[] = {{"admitted", true}, {"refused", false}};
  for (const auto& [name, admit] : cases) {
    SCOPED_TRACE(name);
    // The admission callback holds references to this mutex and to seen, so both are declared
    // before the server and outlive it. The lock covers a callback running on another thread.
    std::mutex mutex;
    std::optional<PeerInfo> seen;
    BinaryRpcServerOptions options;
    options.admit = [&, admit = admit](const PeerInfo& peer) {
      std::lock_guard lock(mutex);
      seen = peer;
      return admit;
    };
    UdsServerFixture server(nullptr, options);
    auto client = server.connect();
    // A refused connection may already be closed when the call is sent, so the send itself
    // can fail with a broken pipe; only an admitted one must take it.
    const bool sent = client.send(call_frame(1, request::Health{}));
    if (admit) {
      ASSERT_TRUE(sent);
      auto reply = client.read_frame();
      ASSERT_TRUE(reply);
      EXPECT_EQ(decode_reply(*reply).request_id, 1u);
    } else {
      EXPECT_TRUE(client.reads_end_of_stream());
    }
    // For the refused peer a count of zero shows that the call never reached the service, not
    // merely that its answer was withheld.
    EXPECT_EQ(server.recording().call_count(), admit ? 1u : 0u);
    std::lock_guard lock(mutex);
    ASSERT_TRUE(seen);
    ASSERT_TRUE(seen->credentials);
    EXPECT_EQ(seen->credentials->uid, ::getuid());
  }
}

// ---- TCP -------------------------------------------------------------------------------------

class TcpServerFixture {
 public:
  // Port 0 lets the system pick a free port, so parallel runs do not collide. A failed bind leaves
  // server empty, and tests must check it before use.
  explicit TcpServerFixture(std::string host = "127.0.0.1") : rpc(std::make_shared<RecordingRpc>()), pool(2) {
    auto bound = BinaryRpcTcpServer::bind(host, 0, {[this] { return rpc; }, pool});
    EXPECT_TRUE(bound) << (bound ? "" : bound.error().message);
    if (bound) {
      server.emplace(std::move(*bound));
      server->start(io.loops, [this] { stopped = true; });
    }
  }
  // The loops stop before the pool is joined, and both happen while the server, the service and
  // the stopped flag still exist, since members are destroyed after this body.
  ~TcpServerFixture() {
    io.stop();
    pool.join();
  }
  std::shared_ptr<RecordingRpc> rpc;
  WorkerPool pool;
  IoThreads io;
  std::optional<BinaryRpcTcpServer> server;
  std::atomic<bool> stopped{false};
};

TEST(BinrpcTcpServer, ListensOnTheChosenPortAnswersAndStopsOnTrue) {
  core::log::Capture capture;
  TcpServerFixture fixture;
  ASSERT_TRUE(fixture.server);
  const std::uint16_t port = fixture.server->port();
  EXPECT_NE(port, 0);
  EXPECT_TRUE(capture.contains(fmt::format("INFO dravoLumen RPC server listening on 127.0.0.1:{}", port)));
  EXPECT_FALSE(capture.contains("non-loopback"));
  auto client = TestClient::tcp_loopback(port);
  EXPECT_EQ(answered_id(client, 8), 8u);

  auto sender = fixture.server->shutdown_sender();
  sender.send(true);
  ASSERT_TRUE(eventually([&] { return fixture.stopped.load(); }));
  EXPECT_TRUE(capture.contains("INFO dravoLumen RPC server shutting down gracefully"));
  EXPECT_TRUE(capture.contains("INFO dravoLumen RPC server stopped"));
  EXPECT_FALSE(TestClient::tcp_loopback(port).valid());
  EXPECT_EQ(answered_id(client, 9), 9u);
}

TEST(BinrpcTcpServer, IPv6AddressIsBracketed) {
  core::log::Capture capture;
  TcpServerFixture fixture("::1");
  if (!fixture.server) GTEST_SKIP() << "no IPv6 loopback";
  // Brackets keep the colons of the address apart from the one before the port.
  EXPECT_TRUE(capture.contains(fmt::format("listening on [::1]:{}", fixture.server->port())));
}

TEST(BinrpcTcpServer, AnAddressInUseFailsWithTheOsErrorAndLogsNothing) {
  TcpServerFixture first;
  ASSERT_TRUE(first.server);
  // Capturing starts after the first server is up, so its listening line is not counted and an
  // empty text means that the failed bind logged nothing.
  core::log::Capture capture;
  WorkerPool pool(1);
  // Set by the service factory, to show that a bind which fails never asks for a service.
  bool made = false;
  auto second = BinaryRpcTcpServer::bind("127.0.0.1", first.server->port(), {[&] {
                                            made = true;
                                            return std::make_shared<RecordingRpc>();
                                          },
                                          pool});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, std::system_category().message(EADDRINUSE));
  EXPECT_EQ(capture.text(), "");
  EXPECT_FALSE(made);
}

TEST(BinrpcTcpServer, NonLoopbackAddressWarns) {
  core::log::Capture capture;
  TcpServerFixture fixture("0.0.0.0");
  ASSERT_TRUE(fixture.server);
  EXPECT_TRUE(capture.contains(fmt::format(
      "WARN binrpc TCP listening on a non-loopback address: binary RPC has no authentication address=0.0.0.0:{}",
      fixture.server->port())));
}

}  // namespace binrpc_server_test
}  // namespace dravolumen::rpc
