#pragma once

// What the load benches run against, set up once per bench process: the real `dravolumen
// server` (standalone, in-memory store, default settings, its output to a file), a bare line
// echo and a bare frame echo (bare_echo.hpp), each answering with replies of the service's
// answer sizes, the same line echo on as many loops as the service has, a line echo that works
// kEchoWork on each request before it answers, and the
// in-memory event log peer (redis-server, XADD into one stream). All of them listen on Unix
// sockets in one temporary directory. One closed-loop driver (LoadClient) talks to each: it
// writes a request and reads its whole answer, over and over.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bare_echo.hpp"
#include "listening_child.hpp"
#include "process_times.hpp"
#include "../tests/unit/rpc/net/net_test_support.hpp"

namespace dravolumen::bench {

// How an answer ends: a line ("\n"), a frame (4-byte big-endian length), or the event log's
// reply (a bulk string, "$n\r\n" and its text on a second line, or a one-line error).
enum class AnswerForm { Line, Frame, EventLog };

// A blocking client that writes one request and reads the answer to it.
class LoadClient {
 public:
  explicit LoadClient(const std::filesystem::path& path);
  bool valid() const { return socket_.valid(); }
  // The whole answer; none when the stream fails or ends first. Valid until the next call.
  std::optional<std::string_view> call(std::string_view request, AnswerForm form);

 private:
  rpc::testing::TestClient socket_;
  std::string buffer_ = std::string(4096, '\0');
};

// The working line echo's work per request: about what the service's append costs it in a
// loop, its line parsed, dispatched and answered (BM_DispatchEventAppend and the parse).
constexpr std::chrono::microseconds kEchoWork{4};

struct LoadRig {
  rpc::testing::SocketTempDir temp;
  std::unique_ptr<ListeningChild> service;
  std::filesystem::path jsonrpc_socket;
  std::filesystem::path binrpc_socket;
  std::unique_ptr<BareEcho> line_echo;
  std::unique_ptr<BareEcho> loops_line_echo;  // on echo_loops threads
  std::size_t echo_loops = 0;                 // the service's I/O loops at its defaults
  std::unique_ptr<BareEcho> frame_echo;
  std::unique_ptr<BareEcho> working_line_echo;
  std::unique_ptr<ListeningChild> event_log;
  // The sizes the echoes mirror: an append line's, its answer's ("\n" included), a binary
  // append frame's and its answer's (header included).
  std::size_t append_line_size = 0;
  std::size_t append_answer_size = 0;
  std::size_t append_frame_size = 0;
  std::size_t append_frame_answer_size = 0;
  std::string failure;            // why the service's runs and the echoes cannot run
  std::string event_log_failure;  // why the event log's cannot

  LoadRig();
};

// The I/O loops the service runs at its defaults, one per core (service/runtime.cpp).
std::size_t service_loops();

// Whose process times a run against `echo` or `child` measures.
TimedServer timed(const BareEcho& echo);
TimedServer timed(const ListeningChild& child);

// Built at its first use.
LoadRig& load_rig();

// The "dag.event.append" line into `session` (AgentAction, four metadata pairs, no parents);
// every session id has the same length, so every session's line has the same size.
std::string append_line(std::string_view session);
// The binary append frame of the same vertex into `session`.
std::vector<std::uint8_t> append_frame(std::string_view session);
// Whether an answer is the success of its request.
bool append_line_answered(std::string_view answer);
bool append_frame_answered(std::string_view answer);
bool event_log_answered(std::string_view answer);
// The XADD of the same event's fields into the bench's one stream, with an id the event log
// assigns.
const std::string& event_log_append_request();

// A session of the service, opened over `client` (a JSON-RPC connection) with room for any
// run; none when that fails. Discarded with discard_session.
std::optional<std::string> create_session(LoadClient& client);
void discard_session(LoadClient& client, std::string_view session);

}  // namespace dravolumen::bench
