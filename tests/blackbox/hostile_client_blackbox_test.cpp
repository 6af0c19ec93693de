// The service against clients that try to make it hold more than it should, reach what its
// access rule closes, or confuse its log and its start-up: each case talks to the real
// executable over its sockets.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "blackbox/blackbox_support.hpp"

namespace dravolumen::blackbox {
namespace hostile_client_blackbox_test {

// A stream socket to the service: Unix or loopback TCP, with a generous receive guard so that a
// silent server fails the test instead of hanging it.
class Stream {
 public:
  static Stream unix_socket(const std::filesystem::path& path) {
    Stream stream(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    stream.connected_ = ::connect(stream.fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    return stream;
  }
  static Stream tcp(unsigned port) {
    Stream stream(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    stream.connected_ = ::connect(stream.fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    return stream;
  }
  Stream(Stream&& other) noexcept : fd_(std::exchange(other.fd_, -1)), connected_(other.connected_) {}
  ~Stream() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool connected() const { return connected_; }

  bool send(std::string_view bytes) const { return send_all(fd_, bytes); }

  // Up to and without the next "\n"; none when the stream ends first.
  std::optional<std::string> read_line() {
    for (;;) {
      if (const auto end = held_.find('\n'); end != std::string::npos) {
        std::string line = held_.substr(0, end);
        held_.erase(0, end + 1);
        return line;
      }
      if (!fill()) return std::nullopt;
    }
  }

  // One binary RPC frame's payload.
  std::optional<std::string> read_frame() {
    while (held_.size() < 4) {
      if (!fill()) return std::nullopt;
    }
    const auto* b = reinterpret_cast<const unsigned char*>(held_.data());
    const std::size_t length = (std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) | (std::size_t{b[2]} << 8) | b[3];
    while (held_.size() < 4 + length) {
      if (!fill()) return std::nullopt;
    }
    std::string payload = held_.substr(4, length);
    held_.erase(0, 4 + length);
    return payload;
  }

  // A JSON-RPC request line and its answer line.
  std::optional<std::string> call(const std::string& line) {
    if (!send(line + "\n")) return std::nullopt;
    return read_line();
  }

 private:
  explicit Stream(int fd) : fd_(fd) {
    timeval guard{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  }
  bool fill() {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    held_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string held_;
};

// CreateSession (index 0) of a General session (index 3) with no optional field; Health (28).
const std::string kCreateSession{"\x00\x03\x00\x00\x00\x00", 6};
const std::string kHealth{"\x1c", 1};
constexpr std::string_view kGateText = "permission denied: method 'dag.session.create' requires a capability token";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The session id or vertex ids of a JSON-RPC result, by their quoted texts.
std::vector<std::string> quoted_results(const std::string& answer) {
  std::vector<std::string> out;
  const auto at = answer.find("\"result\":");
  if (at == std::string::npos) return out;
  for (std::size_t open = answer.find('"', at + 9); open != std::string::npos;) {
    const std::size_t close = answer.find('"', open + 1);
    if (close == std::string::npos) break;
    out.push_back(answer.substr(open + 1, close - open - 1));
    if (answer.compare(close + 1, 1, ",") != 0) break;
    open = answer.find('"', close + 1);
  }
  return out;
}

// A session of room `max_vertices` on `client`, and `genesis` parentless vertices appended to it
// in batches of 1000: its id and theirs, in order (none when a step fails).
struct FilledSession {
  std::string id;
  std::vector<std::string> vertices;
};
std::optional<FilledSession> fill_session(Stream& client, std::size_t max_vertices, std::size_t genesis) {
  const auto created = client.call(R"({"jsonrpc":"2.0","id":1,"method":"dag.session.create","params":{"max_vertices":)" +
                                   std::to_string(max_vertices) + "}}");
  if (!created || quoted_results(*created).empty()) return std::nullopt;
  FilledSession filled{quoted_results(*created).at(0), {}};
  for (std::size_t batch = 0; filled.vertices.size() < genesis; ++batch) {
    std::string line = R"({"jsonrpc":"2.0","id":2,"method":"dag.event.append_batch","params":{"requests":[)";
    for (std::size_t i = 0; i < 1000 && filled.vertices.size() + i < genesis; ++i) {
      if (i > 0) line += ',';
      line += R"({"session_id":")" + filled.id + R"(","event_type":"SessionStart","metadata":[{"key":"n","value":")" +
              std::to_string(batch * 1000 + i) + R"("}]})";
    }
    line += "]}}";
    const auto answer = client.call(line);
    if (!answer) return std::nullopt;
    const auto appended = quoted_results(*answer);
    if (appended.empty()) return std::nullopt;
    filled.vertices.insert(filled.vertices.end(), appended.begin(), appended.end());
  }
  return filled;
}

// The number after `"key":` in a JSON text; none when the key is not there.
std::optional<std::uint64_t> json_number(const std::string& text, const std::string& key) {
  const auto at = text.find("\"" + key + "\":");
  if (at == std::string::npos) return std::nullopt;
  return std::strtoull(text.c_str() + at + key.size() + 3, nullptr, 10);
}

class HostileClientBlackbox : public ::testing::Test {
 protected:
  TempDir temp;
  std::filesystem::path runtime_dir() const { return temp.path() / "quaddex"; }
  std::filesystem::path json_socket() const { return runtime_dir() / "dravolumen.sock"; }
  std::filesystem::path binrpc_socket() const { return runtime_dir() / "dravolumen.binrpc.sock"; }
  Env env(Env extra = {}) const {
    Env e{{"XDG_RUNTIME_DIR", temp.path().string()}};
    e.insert(extra.begin(), extra.end());
    return e;
  }
};

// 40 branches of a 100,000-vertex session under a 256 MiB budget, which holds the session and
// a few copies: those past it are refused with the budget's text, the process stays near the
// budget (40 whole copies would add several times it), and the service keeps answering.
TEST_F(HostileClientBlackbox, BranchesPastTheStoreBudgetAreRefusedAndMemoryStaysBounded) {
  constexpr std::uint64_t kBudget = 256ull << 20;
  constexpr std::size_t kVertices = 100'000;
  const std::string budget = std::to_string(kBudget);
  // The sanitizer's quarantine would keep the refused calls' freed memory resident.
  ServerProcess server({"server"}, env({{"DRAVOLUMEN_MAX_STORE_BYTES", budget},
                                        {"ASAN_OPTIONS", asan_options_without_quarantine()}}));
  ASSERT_TRUE(server.wait_for_line("dravoLumen service ready (UDS-only)")) << server.out();
  EXPECT_NE(server.out().find("In-memory store budget max_store_bytes=" + budget), std::string::npos) << server.out();
  Stream client = Stream::unix_socket(json_socket());
  ASSERT_TRUE(client.connected());

  // 99,999 genesis vertices, then one vertex naming them all: the branch at it copies the
  // whole session.
  auto made = fill_session(client, kVertices, kVertices - 1);
  ASSERT_TRUE(made.has_value());
  const std::string& session = made->id;
  const std::vector<std::string>& ids = made->vertices;
  ASSERT_EQ(ids.size(), kVertices - 1);
  std::string tip_line = R"({"jsonrpc":"2.0","id":3,"method":"dag.event.append","params":{"session_id":")" + session +
                         R"(","event_type":"SessionStart","parents":[)";
  for (std::size_t i = 0; i < ids.size(); ++i) tip_line += (i ? ",\"" : "\"") + ids[i] + "\"";
  tip_line += "]}}";
  const auto tip_answer = client.call(tip_line);
  ASSERT_TRUE(tip_answer.has_value());
  const std::string tip = quoted_results(*tip_answer).at(0);
  ASSERT_EQ(tip.size(), 64u) << *tip_answer;

  const std::uint64_t filled = resident_bytes(server.pid());
  int branched = 0;
  int refused = 0;
  for (int i = 0; i < 40; ++i) {
    const auto answer = client.call(R"({"jsonrpc":"2.0","id":4,"method":"dag.branch","params":{"session_id":")" +
                                    session + R"(","checkout_vertex":")" + tip + R"("}})");
    ASSERT_TRUE(answer.has_value());
    if (answer->find("\"result\"") != std::string::npos) {
      ++branched;
      EXPECT_EQ(refused, 0) << "a branch went in after one was refused";
      continue;
    }
    ++refused;
    EXPECT_NE(answer->find(R"("code":-32603,)"), std::string::npos) << *answer;
    EXPECT_NE(answer->find(R"("message":"core error: store limit exceeded: )"), std::string::npos) << *answer;
    EXPECT_NE(answer->find(" of " + budget + " bytes\""), std::string::npos) << *answer;
    // The service answers between the refusals.
    EXPECT_TRUE(client.call(R"({"jsonrpc":"2.0","id":5,"method":"ping"})").has_value());
  }
  EXPECT_GT(branched, 0);
  EXPECT_GT(refused, 30);
  // What the branches added is bounded by the budget (with room for the allocator and the
  // instrumented build's own overhead), where 40 whole copies would add several GiB.
  const std::uint64_t grown = resident_bytes(server.pid()) - filled;
  if (!kThreadSanitizer) {
    EXPECT_LT(grown, 2 * kBudget) << grown;
  }

  const auto health = client.call(R"({"jsonrpc":"2.0","id":6,"method":"health.check"})");
  ASSERT_TRUE(health.has_value());
  EXPECT_NE(health->find("\"max_store_bytes\":" + budget), std::string::npos) << *health;
  EXPECT_NE(health->find("\"store_bytes\":"), std::string::npos) << *health;
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait().status, 0);
}

// 16 "dag.session.get" of a 20,000-vertex session in a row, then 8 at once, under an answer
// budget that holds one of their answers and not two: each is answered whole, the answers in
// flight never pass the budget, and the memory the answers took goes back to the system, so
// the process ends near where the session left it.
TEST_F(HostileClientBlackbox, LargeAnswersWaitForRoomInTheAnswerBudgetAndTheirMemoryGoesBack) {
  constexpr std::size_t kVertices = 20'000;
  constexpr std::uint64_t kMiB = 1024 * 1024;
  constexpr std::uint64_t kBudget = 8 * kMiB;
  // Beside the quarantine, the instrumented allocator hands freed pages back only on its own
  // interval, which the service's give-back cannot shorten.
  ServerProcess server({"server"}, env({{"DRAVOLUMEN_MAX_ANSWER_BYTES", std::to_string(kBudget)},
                                        {"ASAN_OPTIONS", asan_options_without_quarantine() +
                                                             ":allocator_release_to_os_interval_ms=200"}}));
  ASSERT_TRUE(server.wait_for_line("dravoLumen service ready (UDS-only)")) << server.out();
  EXPECT_NE(server.out().find("Answer budget max_answer_bytes=" + std::to_string(kBudget)), std::string::npos)
      << server.out();
  Stream client = Stream::unix_socket(json_socket());
  ASSERT_TRUE(client.connected());
  auto filled = fill_session(client, kVertices, kVertices);
  ASSERT_TRUE(filled.has_value());
  ASSERT_EQ(filled->vertices.size(), kVertices);
  const std::uint64_t stored = resident_bytes(server.pid());

  const std::string get_line =
      R"({"jsonrpc":"2.0","id":7,"method":"dag.session.get","params":{"session_id":")" + filled->id + "\"}}";
  const auto whole = [](const std::optional<std::string>& answer) {
    return answer && answer->find("\"vertex_count\":20000") != std::string::npos && answer->ends_with("}");
  };
  std::size_t answer_size = 0;
  for (int i = 0; i < 16; ++i) {
    const auto answer = client.call(get_line);
    ASSERT_TRUE(whole(answer)) << (answer ? answer->substr(0, 300) : "<no answer>");
    answer_size = answer->size();
  }
  const std::uint64_t in_a_row = resident_bytes(server.pid());
  // The resident bounds hold for the system's allocator and the address sanitizer's, told above
  // to hand pages back; ThreadSanitizer's keeps what it once mapped, with its shadow beside it.
  if (!kThreadSanitizer) {
    EXPECT_LT(in_a_row, stored + 64 * kMiB) << "with the session " << stored << ", after 16 in a row " << in_a_row;
  }
  // The premise: one answer fits the budget, two do not.
  ASSERT_GT(answer_size, kBudget / 2);
  ASSERT_LT(answer_size, kBudget);

  std::vector<char> answered(8, 0);
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < answered.size(); ++i) {
    readers.emplace_back([&, i] {
      Stream own = Stream::unix_socket(json_socket());
      answered[i] = whole(own.call(get_line));
    });
  }
  for (auto& reader : readers) reader.join();
  for (std::size_t i = 0; i < answered.size(); ++i) EXPECT_TRUE(answered[i]) << i;

  // An answer's room goes back when the loop resumes after its last byte was sent, which may be
  // a moment after the client has read that byte: poll until it has.
  std::optional<std::string> health;
  for (int i = 0; i < 200; ++i) {
    health = client.call(R"({"jsonrpc":"2.0","id":8,"method":"health.check"})");
    ASSERT_TRUE(health.has_value());
    if (json_number(*health, "answer_bytes") == 0u) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(json_number(*health, "max_answer_bytes"), kBudget) << *health;
  EXPECT_EQ(json_number(*health, "answer_bytes"), 0u) << *health;
  const auto peak = json_number(*health, "answer_peak_bytes");
  ASSERT_TRUE(peak.has_value()) << *health;
  EXPECT_GE(*peak, answer_size);
  EXPECT_LE(*peak, kBudget);
  if (!kThreadSanitizer) {
    EXPECT_TRUE(resident_falls_below(server.pid(), stored + 64 * kMiB))
        << "with the session " << stored << ", after 16 in a row " << in_a_row << ", now "
        << resident_bytes(server.pid());
  }
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait().status, 0);
}

TEST_F(HostileClientBlackbox, ASessionAboveTheVertexCeilingIsRefusedAsInvalidParams) {
  ServerProcess server({"server"}, env({{"DRAVOLUMEN_MAX_SESSION_VERTICES", "5000"}}));
  ASSERT_TRUE(server.wait_for_line("dravoLumen service ready (UDS-only)")) << server.out();
  Stream client = Stream::unix_socket(json_socket());
  const std::string refusal = "invalid configuration value for 'max_vertices': above the service maximum of 5000";
  for (const std::string max_vertices : {"5001", "18446744073709551615", "5000"}) {
    const auto answer = client.call(R"({"jsonrpc":"2.0","id":1,"method":"dag.session.create","params":{"max_vertices":)" +
                                    max_vertices + "}}");
    ASSERT_TRUE(answer.has_value());
    if (max_vertices == "5000") {
      EXPECT_NE(answer->find("\"result\""), std::string::npos) << *answer;
    } else {
      EXPECT_EQ(*answer, R"({"error":{"code":-32602,"data":"invalid params: )" + refusal + R"(","message":")" + refusal +
                             R"("},"id":1,"jsonrpc":"2.0"})");
    }
  }
  // Only the session within the ceiling was made.
  const auto listed = client.call(R"({"jsonrpc":"2.0","id":2,"method":"dag.session.list"})");
  ASSERT_TRUE(listed.has_value());
  std::size_t sessions = 0;
  for (auto at = listed->find("\"vertex_count\""); at != std::string::npos; at = listed->find("\"vertex_count\"", at + 1)) {
    ++sessions;
  }
  EXPECT_EQ(sessions, 1u) << *listed;
}

// Client text cannot make a log entry long or split it in two.
TEST_F(HostileClientBlackbox, ClientTextInTheLogIsBoundedAndStaysOnOneLine) {
  ServerProcess server({"server"}, env());
  ASSERT_TRUE(server.wait_for_line("dravoLumen service ready (UDS-only)")) << server.out();
  {
    Stream client = Stream::unix_socket(json_socket());
    const std::string method(8 << 20, 'm');
    const auto answer = client.call(R"({"jsonrpc":"2.0","id":1,"method":")" + method + "\"}");
    ASSERT_TRUE(answer.has_value());
    EXPECT_NE(answer->find("\"code\":-32601"), std::string::npos) << answer->substr(0, 200);
  }
  {
    // A frame of one byte that decodes to nothing the protocol knows.
    Stream binary = Stream::unix_socket(binrpc_socket());
    ASSERT_TRUE(binary.send(std::string("\x00\x00\x00\x01\xff", 5)));
    EXPECT_FALSE(binary.read_frame().has_value());
  }
  ASSERT_TRUE(server.wait_for_line("Requests stream errored out")) << server.out().substr(0, 2000);
  ASSERT_TRUE(server.wait_for_line("(8388608 bytes)")) << server.out().substr(0, 2000);
  server.signal(SIGTERM);
  const RunResult run = server.wait();
  EXPECT_EQ(run.status, 0);
  for (const std::string& line : lines_of(run.out)) {
    EXPECT_LT(line.size(), 1024u) << line.substr(0, 200);
    // Every entry begins with its timestamp: a bare second line would not.
    EXPECT_TRUE(line.starts_with("20")) << line;
  }
}

// The enforced mode closes the binary protocol's protected operations on both of its
// listeners and on the JSON-RPC socket's negotiated binary mode; exempt ones still answer, and
// the permissive mode serves both.
TEST_F(HostileClientBlackbox, TheEnforcedModeRefusesProtectedBinaryOperationsOnEveryListener) {
  for (const std::string mode : {"enforced", "permissive"}) {
    TempDir dir;
    const Env e{{"XDG_RUNTIME_DIR", dir.path().string()}, {"DRAVOLUMEN_AUTH_MODE", mode}};
    ServerProcess server({"server", "--host", "127.0.0.1", "--port", "0"}, e);
    ASSERT_TRUE(server.wait_for_line("dravoLumen service ready (UDS + TCP)")) << server.out();
    const auto port = number_after(server.out(), "dravoLumen RPC server listening on 127.0.0.1:");
    ASSERT_TRUE(port.has_value());
    EXPECT_EQ(server.out().find("binary RPC serves only exempt operations") != std::string::npos, mode == "enforced");

    std::vector<Stream> streams;
    streams.push_back(Stream::tcp(*port));
    streams.push_back(Stream::unix_socket(dir.path() / "quaddex" / "dravolumen.binrpc.sock"));
    Stream negotiated = Stream::unix_socket(dir.path() / "quaddex" / "dravolumen.sock");
    ASSERT_TRUE(negotiated.send("PROTOCOLS: binrpc\n"));
    EXPECT_EQ(negotiated.read_line(), "PROTOCOL: binrpc");
    streams.push_back(std::move(negotiated));
    for (std::size_t s = 0; s < streams.size(); ++s) {
      Stream& stream = streams[s];
      ASSERT_TRUE(stream.connected()) << s;
      ASSERT_TRUE(stream.send(binrpc_call(1, kCreateSession)));
      const auto created = stream.read_frame();
      ASSERT_TRUE(created.has_value()) << s;
      EXPECT_EQ(created->find(kGateText) != std::string::npos, mode == "enforced") << mode << " " << s;
      ASSERT_TRUE(stream.send(binrpc_call(2, kHealth)));
      const auto health = stream.read_frame();
      ASSERT_TRUE(health.has_value()) << s;
      EXPECT_EQ(health->find("permission denied"), std::string::npos) << s;
    }
    server.signal(SIGTERM);
    const RunResult run = server.wait();
    EXPECT_EQ(run.status, 0);
    const bool warned =
        run.out.find("method gate: REJECTED unauthenticated call to protected method method=dag.session.create") !=
        std::string::npos;
    EXPECT_EQ(warned, mode == "enforced") << run.out;
  }
}

TEST_F(HostileClientBlackbox, AnAbsoluteFormTargetAndOneLeadingEmptyLineAreServed) {
  ServerProcess server({"server", "--host", "127.0.0.1", "--port", "0"}, env());
  ASSERT_TRUE(server.wait_for_line("dravoLumen service ready (UDS + TCP)")) << server.out();
  const auto port = number_after(server.out(), "JSON-RPC TCP started (dual-mode: HTTP + newline) address=127.0.0.1:");
  ASSERT_TRUE(port.has_value());
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  for (const std::string prefix : {"", "\r\n"}) {
    Stream stream = Stream::tcp(*port);
    const std::string request = prefix + "POST http://127.0.0.1:" + std::to_string(*port) +
                                "/rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body;
    ASSERT_TRUE(stream.send(request));
    EXPECT_EQ(stream.read_line(), "HTTP/1.1 200 OK\r") << prefix.size();
  }
}

TEST_F(HostileClientBlackbox, SighupStopsTheServiceCleanly) {
  ServerProcess server({"server"}, env());
  ASSERT_TRUE(server.wait_for_line("dravoLumen service ready (UDS-only)")) << server.out();
  server.signal(SIGHUP);
  const RunResult run = server.wait();
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("dravoLumen service shutdown cleanly"), std::string::npos) << run.out;
  EXPECT_EQ(dir_entries(runtime_dir()), std::vector<std::string>{});
}

TEST_F(HostileClientBlackbox, AFamilyIdThatIsNoPlainNameIsAConfigurationError) {
  for (const std::string id : {"a/../../../escaped", ".hidden", "a b", "x/y"}) {
    const RunResult run = run_dravolumen({"server"}, env({{"FAMILY_ID", id}}));
    EXPECT_EQ(run.status, 2) << id;
    EXPECT_EQ(run.err, "Error: configuration error: invalid family id: " + id +
                           " (only ASCII letters, digits, '.', '_' and '-', not beginning with '.')\n");
    // Nothing was created: neither the runtime directory nor anything beside or above it.
    EXPECT_EQ(dir_entries(temp.path()), std::vector<std::string>{}) << id;
  }
}

TEST_F(HostileClientBlackbox, AFailedBindExitsWithTheListenersOwnMessage) {
  const std::string long_path = (temp.path() / std::string(120, 's')).string() + ".sock";
  const RunResult run = run_dravolumen({"server", "--unix", long_path}, env());
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.err, "Error: rpc server error: " + long_path + ": path must be shorter than SUN_LEN; pass a shorter --unix PATH\n");
}

}  // namespace hostile_client_blackbox_test
}  // namespace dravolumen::blackbox
