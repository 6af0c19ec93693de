// How the real `dravolumen server` behaves under a slow or stopped outside world: output that
// nobody reads, and a stop with calls in flight.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "blackbox/blackbox_support.hpp"
#include "blackbox/fake_siblings/full_listener.hpp"
#include "blackbox/fake_siblings/recording_server.hpp"

namespace dravolumen::blackbox {
namespace runtime_blackbox_test {

namespace fs = std::filesystem;

using fake_siblings::Connection;
using fake_siblings::ConnectionRecord;
using fake_siblings::RecordingServer;

class RuntimeBlackbox : public ::testing::Test {
 protected:
  TempDir temp;
  fs::path runtime_dir() const { return temp.path() / "quaddex"; }
  fs::path socket() const { return runtime_dir() / "dravolumen.sock"; }
  fs::path binrpc_socket() const { return runtime_dir() / "dravolumen.binrpc.sock"; }
  Env env() const { return {{"XDG_RUNTIME_DIR", temp.path().string()}}; }
};

std::string request_line(int id, const std::string& method, const std::string& params) {
  return "{\"id\":" + std::to_string(id) + ",\"jsonrpc\":\"2.0\",\"method\":\"" + method + "\",\"params\":" + params +
         "}\n";
}

// The result string of an answer line ("result":"…"), empty when it has none.
std::string result_text(const std::string& answer) {
  const std::string key = "\"result\":\"";
  const auto at = answer.find(key);
  if (at == std::string::npos) return {};
  const auto end = answer.find('"', at + key.size());
  return answer.substr(at + key.size(), end - at - key.size());
}

// A server logging at DEBUG whose output the test does not read.
std::unique_ptr<ServerProcess> start_with_output_held(Env env) {
  env["SPDLOG_LEVEL"] = "debug";
  SpawnOptions held;
  held.hold_output = true;
  return std::make_unique<ServerProcess>(std::vector<std::string>{"server"}, env, held);
}

// `count` appends to a fresh session, one at a time over one connection: the number answered.
int append_one_by_one(const fs::path& socket, int count) {
  UdsClient client(socket);
  if (!client.valid() || !client.send(request_line(1, "dag.session.create", "{}"))) return 0;
  const std::string session = result_text(client.line());
  if (session.empty()) return 0;
  const std::string append =
      request_line(2, "dag.event.append", "{\"session_id\":\"" + session + "\",\"event_type\":\"SessionStart\"}");
  int answered = 0;
  for (int i = 0; i < count; ++i) {
    if (!client.send(append) || client.line().find("\"result\"") == std::string::npos) break;
    ++answered;
  }
  return answered;
}

// Every request logs a DEBUG line; with the output unread the pipe fills after a few dozen.
// The requests are answered all the same, and once the output is read again the lines that
// could not wait are counted in one WARN.
TEST_F(RuntimeBlackbox, OutputNobodyReadsHoldsNoRequest) {
  auto server = start_with_output_held(env());
  ASSERT_TRUE(wait_until_connectable(socket()));
  EXPECT_EQ(append_one_by_one(socket(), 10'000), 10'000);
  const auto health = unix_request_line(socket(), request_line(3, "health.check", "{}"));
  ASSERT_TRUE(health.has_value());
  EXPECT_NE(health->find("\"result\""), std::string::npos) << *health;

  server->release_output();
  server->signal(SIGTERM);
  const RunResult result = server->wait();
  EXPECT_EQ(result.status, 0);
  const std::string tail = result.out.substr(result.out.size() > 4000 ? result.out.size() - 4000 : 0);
  EXPECT_NE(result.out.find("dravoLumen service shutdown cleanly"), std::string::npos) << tail;
  // Written once the queue has drained, after the lines it still held.
  EXPECT_NE(result.out.find("WARN dravo_lumen_core::log: log lines dropped while the output was blocked dropped="), std::string::npos)
      << tail;
}

// The log's writer blocked on a reader that stopped must not hold the end of the run.
TEST_F(RuntimeBlackbox, AStopEndsTheRunThoughNobodyReadsItsOutput) {
  auto server = start_with_output_held(env());
  ASSERT_TRUE(wait_until_connectable(socket()));
  EXPECT_EQ(append_one_by_one(socket(), 3'000), 3'000);  // far more output than the pipe holds
  server->signal(SIGTERM);
  EXPECT_TRUE(server->ends_with_output_held(std::chrono::seconds(30)));
  EXPECT_EQ(server->wait().status, 0);
  EXPECT_EQ(dir_entries(runtime_dir()), std::vector<std::string>{});
}

// A session with one vertex, made over `client`: its id and the vertex's.
struct MadeSession {
  std::string session;
  std::string vertex;
};

MadeSession make_session(const UdsClient& client, int id) {
  MadeSession made;
  if (!client.send(request_line(id, "dag.session.create", "{}"))) return made;
  made.session = result_text(client.line());
  client.send(request_line(id, "dag.event.append",
                           "{\"session_id\":\"" + made.session + "\",\"event_type\":\"SessionStart\"}"));
  made.vertex = result_text(client.line());
  return made;
}

// A binary RPC Dehydrate call with 30 s to run, framed: request id `id`, the session's UUID.
std::string dehydrate_frame(std::uint8_t id, const std::string& session_text) {
  std::string uuid;
  for (std::size_t i = 0; i < session_text.size();) {
    if (session_text[i] == '-') {
      ++i;
      continue;
    }
    uuid.push_back(static_cast<char>(std::stoi(session_text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  // Variant 24 (Dehydrate), the UUID's length and bytes.
  return binrpc_call(id, "\x18\x10" + uuid);
}

// How many connections sent a dehydration notice.
std::size_t dehydration_notices(const std::vector<ConnectionRecord>& records) {
  return static_cast<std::size_t>(std::count_if(records.begin(), records.end(), [](const ConnectionRecord& record) {
    return record.received.find("contribution.record_dehydration") != std::string::npos;
  }));
}

// A provenance provider that reads each notice and never answers.
std::unique_ptr<RecordingServer> hung_provenance() {
  return RecordingServer::tcp([](Connection& connection) {
    connection.read_line();
    connection.hold();
  });
}

// `count` dehydrations, each of a fresh session made over `setup` and sent on a connection of
// its own; none when a send fails.
std::vector<std::unique_ptr<UdsClient>> dehydrate_each(const UdsClient& setup, const fs::path& socket, int count) {
  std::vector<std::unique_ptr<UdsClient>> dehydrating;
  for (int i = 0; i < count; ++i) {
    const MadeSession own = make_session(setup, 2);
    dehydrating.push_back(std::make_unique<UdsClient>(socket));
    if (!dehydrating.back()->send(request_line(3, "dag.dehydrate", "{\"session_id\":\"" + own.session + "\"}"))) return {};
  }
  return dehydrating;
}

// A provenance provider that takes every notice and never answers holds only the dehydrations
// waiting on it: reads and an append with no signer to ask are answered while all sixteen wait.
TEST_F(RuntimeBlackbox, HungProvenanceProviderHoldsOnlyTheCallsThatNeedIt) {
  auto provider = hung_provenance();
  Env with_provider = env();
  with_provider["PROVENANCE_ADDRESS"] = provider->address();
  ServerProcess server({"server"}, with_provider);
  ASSERT_TRUE(server.wait_for_line("dravoLumen service ready (UDS-only)")) << server.out();

  UdsClient setup(socket());
  const MadeSession made = make_session(setup, 1);
  ASSERT_FALSE(made.vertex.empty());
  const auto dehydrating = dehydrate_each(setup, socket(), 16);
  ASSERT_FALSE(dehydrating.empty());
  ASSERT_TRUE(provider->wait_until([](const auto& records) { return dehydration_notices(records) >= 16; }))
      << provider->connection_count();

  UdsClient reader(socket());
  const std::string in_session = "{\"session_id\":\"" + made.session + "\"";
  for (const auto& [method, params] : std::vector<std::pair<std::string, std::string>>{
           {"dag.session.list", "{}"},
           {"dag.vertex.get", in_session + ",\"vertex_id\":\"" + made.vertex + "\"}"},
           {"dag.event.append", in_session + ",\"event_type\":\"SessionStart\",\"agent\":\"did:a\"}"}}) {
    ASSERT_TRUE(reader.send(request_line(4, method, params)));
    const std::string answer = reader.line();
    EXPECT_NE(answer.find("\"result\""), std::string::npos) << method << ": " << answer;
  }
  for (const auto& client : dehydrating) EXPECT_FALSE(client->readable_now());

  // With the provider gone the notices fail at once, the dehydrations answer, and the stop
  // has nothing left to wait for.
  provider->stop();
  for (const auto& client : dehydrating) EXPECT_NE(client->line().find("\"result\""), std::string::npos);
  server.signal(SIGTERM);
  const RunResult result = server.wait();
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.out.find("dravoLumen service shutdown cleanly"), std::string::npos) << result.out;
}

// Seventy dehydrations against a provenance provider that takes every notice and never answers
// fill only the dehydrations' share of the provider pool: a merge, which waits on no provider
// but runs on that pool, an append with no signer to ask and the session list are answered
// while the dehydrations wait. Once the provider is gone every dehydration is answered: those
// over their share waited for it, none was dropped.
TEST_F(RuntimeBlackbox, DehydrationsHeldByAHungProviderLeaveThePoolToOtherCalls) {
  auto provider = hung_provenance();
  Env with_provider = env();
  with_provider["PROVENANCE_ADDRESS"] = provider->address();
  ServerProcess server({"server"}, with_provider);
  ASSERT_TRUE(server.wait_for_line("dravoLumen service ready (UDS-only)")) << server.out();

  UdsClient setup(socket());
  const MadeSession made = make_session(setup, 1);
  ASSERT_FALSE(made.vertex.empty());
  const std::string in_session = "{\"session_id\":\"" + made.session + "\"";
  ASSERT_TRUE(setup.send(request_line(5, "dag.event.append", in_session + ",\"event_type\":\"SessionStart\",\"agent\":\"did:c\"}")));
  const std::string second = result_text(setup.line());
  ASSERT_FALSE(second.empty());
  constexpr int kDehydrations = 70;
  const auto dehydrating = dehydrate_each(setup, socket(), kDehydrations);
  ASSERT_FALSE(dehydrating.empty());
  ASSERT_TRUE(provider->wait_until([](const auto& records) { return dehydration_notices(records) >= 16; }))
      << provider->connection_count();

  const std::pair<std::string, std::string> others[] = {
      {"dag.merge", in_session + ",\"parents\":[\"" + made.vertex + "\",\"" + second + "\"],\"event_type\":\"SessionStart\"}"},
      {"dag.event.append", in_session + ",\"event_type\":\"SessionStart\",\"agent\":\"did:b\"}"},
      {"dag.session.list", "{}"}};
  // All at once, each on a connection of its own.
  std::vector<std::unique_ptr<UdsClient>> callers;
  for (const auto& [method, params] : others) {
    callers.push_back(std::make_unique<UdsClient>(socket()));
    ASSERT_TRUE(callers.back()->send(request_line(4, method, params)));
  }
  for (std::size_t i = 0; i < callers.size(); ++i) {
    // Well before any held notice could time out (10 s): answered beside the dehydrations.
    callers[i]->receive_limit(std::chrono::seconds(5));
    const std::string answer = callers[i]->line();
    EXPECT_NE(answer.find("\"result\""), std::string::npos) << others[i].first << ": " << answer;
  }
  EXPECT_LE(dehydration_notices(provider->records()), 32u) << "dehydrations beyond their share reached the provider";

  provider->stop();
  for (const auto& client : dehydrating) {
    client->receive_limit(std::chrono::seconds(60));
    const std::string answer = client->line();
    EXPECT_NE(answer.find("\"result\""), std::string::npos) << answer;
  }
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait().status, 0);
}

// A session's record and frontier grow with it: with one I/O loop, the reads of a session of
// many parentless vertices (each is genesis and frontier) run off that loop, so a liveness
// probe on another connection of the loop is answered before either of them.
TEST_F(RuntimeBlackbox, ReadsThatGrowWithASessionLeaveItsLoopFree) {
  constexpr std::size_t kVertices = 40'000;
  Env one_loop = env();
  one_loop["DRAVOLUMEN_WORKER_THREADS"] = "1";
  ServerProcess server({"server"}, one_loop);
  ASSERT_TRUE(server.wait_for_line("dravoLumen service ready (UDS-only)")) << server.out();

  UdsClient setup(socket());
  ASSERT_TRUE(setup.send(request_line(1, "dag.session.create", "{\"max_vertices\":" + std::to_string(kVertices) + "}")));
  const std::string session = result_text(setup.line());
  ASSERT_FALSE(session.empty());
  for (std::size_t made = 0; made < kVertices;) {
    std::string batch = "{\"requests\":[";
    for (std::size_t i = 0; i < 1000 && made < kVertices; ++i, ++made) {
      if (i > 0) batch += ',';
      batch += "{\"session_id\":\"" + session + "\",\"event_type\":\"SessionStart\",\"metadata\":[{\"key\":\"n\",\"value\":\"" +
               std::to_string(made) + "\"}]}";
    }
    ASSERT_TRUE(setup.send(request_line(2, "dag.event.append_batch", batch + "]}")));
    ASSERT_NE(setup.line().find("\"result\""), std::string::npos) << made;
  }

  UdsClient reads(socket());
  UdsClient probe(socket());
  const std::string in_session = "{\"session_id\":\"" + session + "\"}";
  ASSERT_TRUE(reads.send(request_line(3, "dag.session.get", in_session) + request_line(4, "dag.frontier.get", in_session)));
  ASSERT_TRUE(probe.send(request_line(5, "health.liveness", "{}")));
  const std::string alive = probe.line();
  EXPECT_NE(alive.find("\"result\""), std::string::npos) << alive;
  EXPECT_FALSE(reads.readable_now()) << "the session's reads were answered before the probe";

  reads.receive_limit(std::chrono::seconds(60));
  for (const char* id : {"\"id\":3", "\"id\":4"}) {
    const std::string answer = reads.line();
    EXPECT_NE(answer.find(id), std::string::npos) << answer.substr(0, 200);
    EXPECT_NE(answer.find("\"result\""), std::string::npos) << answer.substr(0, 200);
    EXPECT_GT(answer.size(), kVertices * 64);  // every id, as 64 hex digits
  }
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait().status, 0);
}

// SIGTERM with ten JSON-RPC and ten binary RPC dehydrations in flight (each waits on a slow
// provenance provider): every one is answered before the process ends, with status 0.
TEST_F(RuntimeBlackbox, StopAnswersEveryCallInFlight) {
  auto provider = RecordingServer::tcp([](Connection& connection) {
    if (!connection.read_line()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    connection.write("{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":true}\n");
  });
  Env with_provider = env();
  with_provider["PROVENANCE_ADDRESS"] = provider->address();
  ServerProcess server({"server"}, with_provider);
  ASSERT_TRUE(server.wait_for_line("dravoLumen service ready (UDS-only)")) << server.out();

  UdsClient setup(socket());
  std::vector<std::unique_ptr<UdsClient>> jsonrpc;
  std::vector<std::unique_ptr<UdsClient>> binary;
  for (int i = 0; i < 10; ++i) {
    const MadeSession own = make_session(setup, 1);
    jsonrpc.push_back(std::make_unique<UdsClient>(socket()));
    ASSERT_TRUE(jsonrpc.back()->send(request_line(2, "dag.dehydrate", "{\"session_id\":\"" + own.session + "\"}")));
    const MadeSession other = make_session(setup, 1);
    binary.push_back(std::make_unique<UdsClient>(binrpc_socket()));
    ASSERT_TRUE(binary.back()->send(dehydrate_frame(7, other.session)));
  }
  ASSERT_TRUE(provider->wait_until([](const auto& records) { return dehydration_notices(records) >= 20; }))
      << provider->connection_count();
  server.signal(SIGTERM);

  for (const auto& client : jsonrpc) EXPECT_NE(client->line().find("\"result\""), std::string::npos);
  for (const auto& client : binary) {
    const std::string header = client->exactly(4);
    ASSERT_EQ(header.size(), 4u);
    const std::size_t length = static_cast<unsigned char>(header[3]) | (static_cast<unsigned char>(header[2]) << 8);
    EXPECT_EQ(client->exactly(length).size(), length);
  }
  const RunResult result = server.wait();
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.out.find("dravoLumen service shutdown cleanly"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("connections cut at shutdown"), std::string::npos) << result.out;
}

// An orchestrator socket whose accept queue is full holds any connect for as long as it stays
// full: the announcement's probe is bounded and ended by the stop, so SIGTERM ends the run.
TEST_F(RuntimeBlackbox, AHungOrchestratorSocketDoesNotHoldTheStop) {
  fs::create_directories(runtime_dir());
  fake_siblings::FullListener hung(temp.path() / "orv.sock");
  Env with_orchestrator = env();
  with_orchestrator["ORVANE_API_SOCKET"] = hung.path().string();
  with_orchestrator["SPDLOG_LEVEL"] = "debug";
  ServerProcess server({"server"}, with_orchestrator);
  ASSERT_TRUE(server.wait_for_line("dravoLumen service ready (UDS-only)")) << server.out();
  server.signal(SIGTERM);
  // Within the drain bound (10 s) and the stop's own (5 s), with room for a slow build.
  const RunResult result = server.wait(std::chrono::seconds(30));
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_NE(result.out.find("dravoLumen service shutdown cleanly"), std::string::npos) << result.out;
}

// The threads of /proc/<pid>/task, 0 when they cannot be read.
std::size_t thread_count(pid_t pid) {
  return dir_entries(fs::path("/proc") / std::to_string(pid) / "task").size();
}

// The README's count of an idle server's threads: L + P + 70 (L the I/O loops, P the request
// pool, one per processor). ThreadSanitizer adds a background thread of its own.
TEST_F(RuntimeBlackbox, AnIdleServerRunsTheThreadsTheReadmeCounts) {
  Env two_loops = env();
  two_loops["DRAVOLUMEN_WORKER_THREADS"] = "2";
  two_loops["SPDLOG_LEVEL"] = "debug";
  ServerProcess server({"server"}, two_loops);
  ASSERT_TRUE(server.wait_for_line("dravoLumen service ready (UDS-only)")) << server.out();
  // The announcement's thread ends by itself once it finds no orchestrator: its last line, and
  // then its task, go.
  ASSERT_TRUE(server.wait_for_line("quaddex orvane-api socket not found (standalone mode)")) << server.out();
  const std::size_t processors = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t expected = 2 + processors + 70 + (kThreadSanitizer ? 1 : 0);
  std::size_t seen = 0;
  for (int i = 0; i < 200 && (seen = thread_count(server.pid())) > expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(seen, expected);
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait().status, 0);
}

}  // namespace runtime_blackbox_test
}  // namespace dravolumen::blackbox
