/*
 * Builds the one set of servers the load runs share, along with the requests their clients send
 * and the checks on the answers. The service starts first and answers one append of each protocol;
 * the sizes measured there shape the echoes started next, and the event log comes last. A step
 * that fails ends the construction and leaves its reason in `failure`, or in `event_log_failure`
 * when only the event log is missing. LoadClient sends a request and reads until the answer is
 * whole by the rule of its form.
 */
#include "load_rig.hpp"

#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <fmt/format.h>

#include "core/base/uuid.hpp"
#include "rpc/binrpc/binrpc_frame.hpp"
#include "rpc/binrpc/binrpc_request_codec.hpp"
#include "rpc/binrpc/binrpc_uds_server.hpp"
#include "service/runtime.hpp"
#include "service/uds_paths.hpp"

#ifndef DRAVOLUMEN_BENCH_SERVICE
#error "DRAVOLUMEN_BENCH_SERVICE names the dravolumen executable the load benches start"
#endif

namespace dravolumen::bench {

namespace {

using namespace std::chrono_literals;

// The bytes `form` still needs after the `have` bytes of `answer`; 0 when it is whole.
bool answer_whole(AnswerForm form, const char* answer, std::size_t have) {
  switch (form) {
    case AnswerForm::Line:
      return have > 0 && answer[have - 1] == '\n';
    case AnswerForm::Frame: {
      if (have < rpc::kFrameHeaderSize) return false;
      const auto* header = reinterpret_cast<const std::uint8_t*>(answer);
      // The length is big-endian and does not count the header: bytes 0, 0, 1, 2 give 258, so the
      // answer is whole at the header size plus 258.
      const std::size_t length = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                                 (std::size_t{header[2]} << 8) | header[3];
      return have >= rpc::kFrameHeaderSize + length;
    }
    case AnswerForm::EventLog: {
      if (have == 0 || answer[have - 1] != '\n') return false;
      if (answer[0] != '$') return true;  // a one-line answer: an error, a status
      // A '$' answer has two lines, the length and the text, so it is whole when its first newline
      // is not its last byte. After "$5\r\n" the only newline is the last byte and reading goes
      // on; after "$5\r\n1-123\r\n" the first is at index 3 and the last at 11.
      return std::memchr(answer, '\n', have) != answer + have - 1;
    }
  }
  return true;
}

// A plain text search, not a JSON parse: it relies on the key, colon and opening quote standing
// together without blanks, and on an id without escaped quotes. An answer with no string result
// gives none.
std::optional<std::string> session_of(std::string_view answer) {
  constexpr std::string_view kResult = "\"result\":\"";
  const std::size_t at = answer.find(kResult);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t begin = at + kResult.size();
  const std::size_t end = answer.find('"', begin);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(answer.substr(begin, end - begin));
}

std::optional<std::string> no_env(std::string_view) { return std::nullopt; }

}  // namespace

LoadClient::LoadClient(const std::filesystem::path& path) : socket_(rpc::testing::TestClient::unix_socket(path)) {}

// The view returned points into buffer_, which the next call overwrites and may reallocate, so a
// caller must be done with it, or have copied it, by then.
std::optional<std::string_view> LoadClient::call(std::string_view request, AnswerForm form) {
  if (!socket_.send(request)) return std::nullopt;
  std::size_t have = 0;
  // One answer per request: nothing follows it, so a read ends on its last byte.
  do {
    // A full buffer has to grow before the read: recv with no room would return 0, which the check
    // below takes for a closed connection.
    if (have == buffer_.size()) buffer_.resize(buffer_.size() * 2);
    const ssize_t n = ::recv(socket_.fd(), buffer_.data() + have, buffer_.size() - have, 0);
    if (n <= 0) return std::nullopt;
    have += static_cast<std::size_t>(n);
  } while (!answer_whole(form, buffer_.data(), have));
  return std::string_view(buffer_.data(), have);
}

// Doubled braces are fmt's escape for single ones, and the closing newline ends the request. The
// agent, action and metadata are the same as in append_frame and event_log_append_request; a
// change to one belongs in all three, or the runs no longer compare the same append.
std::string append_line(std::string_view session) {
  return fmt::format(
      "{{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"dag.event.append\",\"params\":{{\"agent\":\"did:key:z6Mkbench\","
      "\"event_type\":{{\"AgentAction\":{{\"action\":\"move\"}}}},\"metadata\":[{{\"key\":\"x\",\"value\":\"1\"}},"
      "{{\"key\":\"y\",\"value\":\"2\"}},{{\"key\":\"zone\",\"value\":\"north\"}},{{\"key\":\"step\",\"value\":\"17\"}}],"
      "\"session_id\":\"{}\"}}}}\n",
      session);
}

std::vector<std::uint8_t> append_frame(std::string_view session) {
  auto uuid = core::parse_uuid(session);
  // A session that is not a UUID gives an empty frame, not an error.
  if (!uuid) return {};
  rpc::AppendEventRequest append{core::SessionId{*uuid}, core::event::AgentAction{"move"},
                                 core::Did("did:key:z6Mkbench"), {},
                                 {{"x", "1"}, {"y", "2"}, {"zone", "north"}, {"step", "17"}}, std::nullopt};
  // The deadline goes on the wire as the time left, so one frame serves a whole run.
  const auto now = rpc::RpcClock::now();
  // The deadline and the encoder get the same `now`, so the time left is one hour exactly.
  return rpc::frame_payload(rpc::encode_client_message(
      rpc::client_message::Request{rpc::RequestContext{now + 1h, {}}, 1, rpc::request::AppendEvent{append}}, now));
}

bool append_line_answered(std::string_view answer) { return answer.find("\"result\"") != std::string_view::npos; }

// Not for use inside LoadRig's constructor: it calls load_rig(), and entering the initialization
// of a local static again from within it is undefined.
bool append_frame_answered(std::string_view answer) {
  // Every successful append answers with the same size; an error's answer differs.
  return answer.size() == load_rig().append_frame_answer_size;
}

// XADD answers with the new entry's id as a bulk string, which starts with '$'; an error starts
// with '-'.
bool event_log_answered(std::string_view answer) { return !answer.empty() && answer.front() == '$'; }

const std::string& event_log_append_request() {
  static const std::string request = [] {
    const std::string_view words[] = {"XADD", "dravolumen-bench", "*",     "agent", "did:key:z6Mkbench",
                                      "event_type", "AgentAction", "action", "move", "x", "1", "y", "2",
                                      "zone", "north", "step", "17"};
    // An array of bulk strings, each with its byte count ahead: the 17 words open with "*17\r\n",
    // and "XADD" becomes "$4\r\nXADD\r\n". The word "*" has the server choose the entry's id.
    std::string text = fmt::format("*{}\r\n", std::size(words));
    for (std::string_view word : words) fmt::format_to(std::back_inserter(text), "${}\r\n{}\r\n", word.size(), word);
    return text;
  }();
  return request;
}

std::optional<std::string> create_session(LoadClient& client) {
  auto answer = client.call(
      "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"dag.session.create\",\"params\":{\"max_vertices\":10000000}}\n",
      AnswerForm::Line);
  if (!answer) return std::nullopt;
  // session_of copies the id out of the client's buffer, so the result outlives the next call.
  return session_of(*answer);
}

// The answer is read although it is dropped; left in the socket, it would be taken for the answer
// to the next request on this connection.
void discard_session(LoadClient& client, std::string_view session) {
  (void)client.call(fmt::format(
      "{{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"dag.session.discard\",\"params\":{{\"session_id\":\"{}\"}}}}\n",
      session), AnswerForm::Line);
}

LoadRig::LoadRig() {
  const std::string runtime_dir = temp.path().string();
  // Answers for the runtime directory alone, so the socket paths worked out here do not depend on
  // the bench's own environment, just as the service is not given it.
  auto env = [&runtime_dir](std::string_view name) -> std::optional<std::string> {
    if (name == "XDG_RUNTIME_DIR") return runtime_dir;
    return no_env(name);
  };
  jsonrpc_socket = service::default_uds_path(env);
  binrpc_socket = rpc::binrpc_uds_path(jsonrpc_socket, core::runtime_socket_dir(env), std::nullopt);
  // Only the runtime directory, as a service started by its family's launcher gets it: the
  // settings are the defaults. DRAVOLUMEN_BENCH_SERVICE_ENV, when set, adds its blank-separated
  // NAME=VALUE words, so that a run at the defaults can be set against one with the log off
  // (SPDLOG_LEVEL=off: at the default level the gate writes a warning per unauthenticated
  // append) or with other loop settings.
  std::vector<std::string> service_env{"XDG_RUNTIME_DIR=" + runtime_dir};
  if (const char* extra = std::getenv("DRAVOLUMEN_BENCH_SERVICE_ENV")) {
    std::istringstream words(extra);
    for (std::string word; words >> word;) service_env.push_back(word);
  }
  auto started = ListeningChild::start({.argv = {DRAVOLUMEN_BENCH_SERVICE, "server"},
                                        .env = std::move(service_env),
                                        .log = temp.path() / "dravolumen.log",
                                        .socket = jsonrpc_socket});
  if (!started) {
    failure = started.error();
    return;
  }
  service = std::move(*started);

  // One append of each protocol measures the sizes the echoes mirror.
  LoadClient client(jsonrpc_socket);
  auto session = create_session(client);
  if (!session) {
    failure = "no session";
    return;
  }
  const std::string line = append_line(*session);
  auto answer = client.call(line, AnswerForm::Line);
  if (!answer || !append_line_answered(*answer)) {
    failure = "the JSON-RPC append failed";
    return;
  }
  // These sizes serve runs in other sessions too, as long as the session ids have the same length.
  append_line_size = line.size();
  append_answer_size = answer->size();
  LoadClient binary(binrpc_socket);
  // The session was opened over JSON-RPC and is used here on the binary socket, so both protocols
  // must reach the same sessions.
  const std::vector<std::uint8_t> frame = append_frame(*session);
  auto frame_answer = binary.call({reinterpret_cast<const char*>(frame.data()), frame.size()}, AnswerForm::Frame);
  if (!frame_answer) {
    failure = "the binary append failed";
    return;
  }
  append_frame_size = frame.size();
  append_frame_answer_size = frame_answer->size();
  discard_session(client, *session);

  // The echoes answer with the sizes measured above, so none of them can start before both appends
  // have been answered.
  auto lines = BareEcho::start(temp.path() / "line-echo.sock", EchoFraming::Lines, append_answer_size);
  echo_loops = service_loops();
  auto loops_lines =
      BareEcho::start(temp.path() / "loops-line-echo.sock", EchoFraming::Lines, append_answer_size, {}, echo_loops);
  auto frames = BareEcho::start(temp.path() / "frame-echo.sock", EchoFraming::Frames, append_frame_answer_size);
  auto working = BareEcho::start(temp.path() / "working-echo.sock", EchoFraming::Lines, append_answer_size, kEchoWork);
  if (!lines || !loops_lines || !frames || !working) {
    // Of several failures the first in starting order is reported; echoes that did start go with
    // their local owners on return.
    failure = !lines ? lines.error() : !loops_lines ? loops_lines.error() : !frames ? frames.error() : working.error();
    return;
  }
  line_echo = std::move(*lines);
  loops_line_echo = std::move(*loops_lines);
  frame_echo = std::move(*frames);
  working_line_echo = std::move(*working);

  // No TCP port, no snapshot, no append-only file: the event log keeps its stream in memory
  // only, as the service keeps its sessions.
  const std::filesystem::path event_log_dir = temp.path() / "event-log";
  // Needed before the start below: spawning opens the log inside this directory and would not
  // create the directory itself.
  std::filesystem::create_directory(event_log_dir);
  const std::filesystem::path event_log_socket = event_log_dir / "event-log.sock";
  auto peer = ListeningChild::start({.argv = {"redis-server", "--port", "0", "--unixsocket", event_log_socket.string(),
                                              "--unixsocketperm", "700", "--dir", event_log_dir.string(), "--save", "",
                                              "--appendonly", "no", "--daemonize", "no", "--loglevel", "warning"},
                                     .log = event_log_dir / "event-log.log",
                                     .socket = event_log_socket});
  if (!peer) {
    // `failure` stays empty here, so the runs that do not need the event log can still go ahead.
    event_log_failure = peer.error() + " (scripts/install-deps.sh --bench installs it)";
    return;
  }
  event_log = std::move(*peer);
}

std::size_t service_loops() { return service::request_pool_threads(); }

// An echo is accounted for by its threads and a child by its whole process, so each overload sets
// just one of the two fields.
TimedServer timed(const BareEcho& echo) { return TimedServer{.threads = echo.thread_ids()}; }
TimedServer timed(const ListeningChild& child) { return TimedServer{.process = child.pid()}; }

// The first call builds the rig, and threads that call meanwhile wait until it is done. A failed
// build is kept and not tried again, so callers have to look at `failure` before using the
// servers. The rig goes at normal exit, which also stops the child processes it owns.
LoadRig& load_rig() {
  static LoadRig rig;
  return rig;
}

}  // namespace dravolumen::bench
