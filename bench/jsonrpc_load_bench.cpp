// The service under load (load_rig.hpp), set against floors taken in the same run: a
// "dag.event.append" line on the JSON-RPC socket and the same append as a binary RPC frame,
// against the bare line and frame echoes (the fewest system calls a server of many connections
// can answer a request with), the same line echo on as many loops as the service has, and the
// in-memory event log's XADD of the same fields into one stream, all through one closed-loop
// driver: each client is a thread with a blocking socket writing a request and reading its
// answer, over and over. 1, 16 and 64 clients at once; at 16 and 64 the service's appends go
// into one session (as the event log's into one stream) or into a session per client. Time per
// request is wall time over all the clients' requests, so its inverse is requests per second.
// Beside it each run counts the server's CPU time and context switches per request, from the
// kernel's accounts of the server across the run: on a shared machine the wall-time ratios
// move with the load, the CPU a request costs much less. A "ping" at one client shows what of
// the append's time is the service's own floor, the request without its work; the working line
// echo, what the machine makes of kEchoWork of work inside a round trip (a machine that added
// no more than the work would give the bare echo's time plus kEchoWork).
//
// Targets: at one client an append takes at most 1.3 times the line echo's round trip, and the
// binary one at most the JSON-RPC one's; at 64 the service answers at least 0.6 times the
// appends per second the loops' echo answers lines, at no more than twice its CPU per request,
// and at least as many as the one-thread echo; it answers at least 1.2 times the event log's
// appends at one client and 3 times at 64. The runs take their turns in rounds, all of them
// back to back in each, and each ratio is the median of the rounds' ratios, so that each pair
// is taken with the machine in one state.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "load_rig.hpp"
#include "ratio_reporter.hpp"

namespace dravolumen::bench {
namespace jsonrpc_load_bench {

constexpr int kRounds = 5;
constexpr int kSomeClients = 16;
constexpr int kManyClients = 64;

// One client's run: `request` until the run ends, each answer checked by `answered`. The
// first client takes the server's times around the run: every client starts its loop together
// and ends it together, so the difference is the run's. Only it sets the counters, which the
// benchmark adds up over the clients and divides by all their requests.
void drive(benchmark::State& state, const std::filesystem::path& path, const TimedServer& server,
           std::string_view request, AnswerForm form, bool (*answered)(std::string_view)) {
  LoadClient client(path);
  if (!client.valid()) {
    state.SkipWithError("no connection");
    return;
  }
  const bool timing = state.thread_index() == 0;
  const std::optional<ProcessTimes> before = timing ? times_of(server) : std::nullopt;
  for (auto _ : state) {
    auto answer = client.call(request, form);
    if (!answer || !answered(*answer)) {
      state.SkipWithError("a request was not answered as it should be");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (!before) return;
  if (const std::optional<ProcessTimes> after = times_of(server)) {
    state.counters["server_cpu_us"] =
        benchmark::Counter((after->cpu_seconds - before->cpu_seconds) * 1e6, benchmark::Counter::kAvgIterations);
    state.counters["server_switches"] = benchmark::Counter(static_cast<double>(after->switches - before->switches),
                                                           benchmark::Counter::kAvgIterations);
  }
}

// The rig, or none when what the run needs did not start (the run is skipped, saying why).
const LoadRig* ready_rig(benchmark::State& state, bool event_log = false) {
  const LoadRig& rig = load_rig();
  const std::string& failure = event_log && rig.failure.empty() ? rig.event_log_failure : rig.failure;
  if (failure.empty()) return &rig;
  state.SkipWithError(failure.c_str());
  return nullptr;
}

bool any_answer(std::string_view) { return true; }

void drive_line_echo(benchmark::State& state, std::unique_ptr<BareEcho> LoadRig::*echo) {
  const LoadRig* rig = ready_rig(state);
  if (!rig) return;
  std::string line(rig->append_line_size, 'x');
  line.back() = '\n';
  const BareEcho& serving = *((*rig).*echo);
  drive(state, serving.path(), timed(serving), line, AnswerForm::Line, any_answer);
}

void BM_LoadLineEcho(benchmark::State& state) { drive_line_echo(state, &LoadRig::line_echo); }
void BM_LoadLoopsLineEcho(benchmark::State& state) { drive_line_echo(state, &LoadRig::loops_line_echo); }
void BM_LoadWorkingLineEcho(benchmark::State& state) { drive_line_echo(state, &LoadRig::working_line_echo); }

void BM_LoadFrameEcho(benchmark::State& state) {
  const LoadRig* rig = ready_rig(state);
  if (!rig) return;
  std::string frame(rig->append_frame_size, 'x');
  const std::size_t body = frame.size() - 4;
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((body >> (8 * (3 - i))) & 0xff);
  drive(state, rig->frame_echo->path(), timed(*rig->frame_echo), frame, AnswerForm::Frame, any_answer);
}

void BM_LoadEventLogAppend(benchmark::State& state) {
  const LoadRig* rig = ready_rig(state, true);
  if (!rig) return;
  drive(state, rig->event_log->socket(), timed(*rig->event_log), event_log_append_request(), AnswerForm::EventLog,
        event_log_answered);
}

// The one session every client of a run appends into, opened by its setup.
std::string g_shared_session;

// Opens the run's session on a connection of its own; the run's clients append through theirs.
struct SessionScope {
  LoadClient control;
  std::optional<std::string> session;
  explicit SessionScope(const LoadRig& rig) : control(rig.jsonrpc_socket), session(create_session(control)) {}
  ~SessionScope() {
    if (session) discard_session(control, *session);
  }
};

void setup_shared_session(const benchmark::State&) {
  LoadClient control(load_rig().jsonrpc_socket);
  g_shared_session = create_session(control).value_or("");
}

void teardown_shared_session(const benchmark::State&) {
  LoadClient control(load_rig().jsonrpc_socket);
  if (!g_shared_session.empty()) discard_session(control, g_shared_session);
  g_shared_session.clear();
}

// run(rig, session) with a session of the client's own, discarded after the run.
template <typename Run>
void with_own_session(benchmark::State& state, Run&& run) {
  const LoadRig* rig = ready_rig(state);
  if (!rig) return;
  SessionScope own(*rig);
  if (!own.session) {
    state.SkipWithError("no session");
    return;
  }
  run(*rig, *own.session);
}

void BM_LoadJsonRpcAppend(benchmark::State& state) {
  with_own_session(state, [&](const LoadRig& rig, const std::string& session) {
    drive(state, rig.jsonrpc_socket, timed(*rig.service), append_line(session), AnswerForm::Line,
          append_line_answered);
  });
}

void BM_LoadJsonRpcAppendOneSession(benchmark::State& state) {
  const LoadRig* rig = ready_rig(state);
  if (!rig) return;
  if (g_shared_session.empty()) {
    state.SkipWithError("no session");
    return;
  }
  drive(state, rig->jsonrpc_socket, timed(*rig->service), append_line(g_shared_session), AnswerForm::Line,
        append_line_answered);
}

// A "ping" line: the service's own floor, what a request costs it beside the work it asks for.
void BM_LoadJsonRpcPing(benchmark::State& state) {
  const LoadRig* rig = ready_rig(state);
  if (!rig) return;
  constexpr std::string_view kPing = "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"ping\"}\n";
  drive(state, rig->jsonrpc_socket, timed(*rig->service), kPing, AnswerForm::Line,
        [](std::string_view answer) { return answer.find("\"result\"") != std::string_view::npos; });
}

void BM_LoadBinrpcAppend(benchmark::State& state) {
  with_own_session(state, [&](const LoadRig& rig, const std::string& session) {
    const std::vector<std::uint8_t> frame = append_frame(session);
    drive(state, rig.binrpc_socket, timed(*rig.service), {reinterpret_cast<const char*>(frame.data()), frame.size()},
          AnswerForm::Frame, append_frame_answered);
  });
}

const bool kLoadRuns = [] {
  using Function = void (*)(benchmark::State&);
  auto in_round = [](const char* name, Function function, int round) {
    return benchmark::RegisterBenchmark((std::string(name) + "/round:" + std::to_string(round)).c_str(), function)
        ->UseRealTime();
  };
  for (int round = 0; round < kRounds; ++round) {
    for (int clients : {1, kSomeClients, kManyClients}) {
      in_round("BM_LoadLineEcho", BM_LoadLineEcho, round)->Threads(clients);
      if (clients > 1) in_round("BM_LoadLoopsLineEcho", BM_LoadLoopsLineEcho, round)->Threads(clients);
      in_round("BM_LoadJsonRpcAppend", BM_LoadJsonRpcAppend, round)->Threads(clients);
      if (clients > 1) {
        in_round("BM_LoadJsonRpcAppendOneSession", BM_LoadJsonRpcAppendOneSession, round)
            ->Setup(setup_shared_session)->Teardown(teardown_shared_session)->Threads(clients);
      }
      in_round("BM_LoadEventLogAppend", BM_LoadEventLogAppend, round)->Threads(clients);
      if (clients == 1) {
        in_round("BM_LoadJsonRpcPing", BM_LoadJsonRpcPing, round)->Threads(clients);
        in_round("BM_LoadWorkingLineEcho", BM_LoadWorkingLineEcho, round)->Threads(clients);
      }
      if (clients != kSomeClients) {
        in_round("BM_LoadFrameEcho", BM_LoadFrameEcho, round)->Threads(clients);
        in_round("BM_LoadBinrpcAppend", BM_LoadBinrpcAppend, round)->Threads(clients);
      }
    }
  }
  return true;
}();

std::string run_of(std::string_view name, int clients, std::string_view counter = {}) {
  std::string run = std::string(name) + "/round:{round}/real_time/threads:" + std::to_string(clients);
  if (!counter.empty()) run += "#" + std::string(counter);
  return run;
}

// Time per request of `work` over `raw`'s: at most `target`.
RegisterRatio time_over(std::string what, std::string_view work, std::string_view raw, int clients, double target) {
  return RegisterRatio(std::move(what), run_of(work, clients), run_of(raw, clients), target, Bound::AtMost, kRounds);
}
// Requests per second of `work` over `raw`'s: at least `target`.
RegisterRatio rate_over(std::string what, std::string_view work, std::string_view raw, int clients, double target) {
  return RegisterRatio(std::move(what), run_of(work, clients, "items_per_second"),
                       run_of(raw, clients, "items_per_second"), target, Bound::AtLeast, kRounds);
}
// The server's CPU time per request in `work` over `raw`'s: at most `target`.
RegisterRatio cpu_over(std::string what, std::string_view work, std::string_view raw, int clients, double target) {
  return RegisterRatio(std::move(what), run_of(work, clients, "server_cpu_us"), run_of(raw, clients, "server_cpu_us"),
                       target, Bound::AtMost, kRounds);
}

// The ratios of the service's appends at `clients` connections, into one session and into
// one each, against the floors; the targets are those at 64.
std::vector<RegisterRatio> many_client_ratios(int clients) {
  const bool many = clients == kManyClients;
  const std::string loops = std::to_string(service_loops());
  std::vector<RegisterRatio> ratios;
  for (const auto& [run, into] : {std::pair{"BM_LoadJsonRpcAppendOneSession", "1 session"},
                                  std::pair{"BM_LoadJsonRpcAppend", "own sessions"}}) {
    const std::string at = fmt::format("{} into {}", clients, into);
    ratios.push_back(rate_over(fmt::format("JSON-RPC appends/s over the {}-loop echo's lines/s, {}", loops, at), run,
                               "BM_LoadLoopsLineEcho", clients, many ? 0.6 : 0));
    ratios.push_back(cpu_over(fmt::format("server CPU per append over the {}-loop echo's per line, {}", loops, at),
                              run, "BM_LoadLoopsLineEcho", clients, many ? 2.0 : 0));
    ratios.push_back(rate_over(fmt::format("JSON-RPC appends/s over the line echo's, {}", at), run, "BM_LoadLineEcho",
                               clients, many ? 1.0 : 0));
    ratios.push_back(rate_over(fmt::format("JSON-RPC appends/s over the event log's XADDs/s, {}", at), run,
                               "BM_LoadEventLogAppend", clients, many ? 3.0 : 0));
  }
  ratios.push_back(rate_over(fmt::format("{}-loop echo lines/s over the one-thread echo's, {} clients", loops, clients),
                             "BM_LoadLoopsLineEcho", "BM_LoadLineEcho", clients, 0));
  ratios.push_back(rate_over(fmt::format("event log XADDs/s over the line echo's, {} clients", clients),
                             "BM_LoadEventLogAppend", "BM_LoadLineEcho", clients, 0));
  return ratios;
}

const RegisterRatio kLoadRatios[] = {
    time_over("JSON-RPC append time over the bare line echo's, 1 client", "BM_LoadJsonRpcAppend", "BM_LoadLineEcho",
              1, 1.3),
    time_over("binary RPC append time over the JSON-RPC one's, 1 client", "BM_LoadBinrpcAppend",
              "BM_LoadJsonRpcAppend", 1, 1.0),
    time_over("binary RPC append time over the bare frame echo's, 1 client", "BM_LoadBinrpcAppend",
              "BM_LoadFrameEcho", 1, 0),
    rate_over("binary RPC appends/s over the frame echo's, 64 own sessions", "BM_LoadBinrpcAppend",
              "BM_LoadFrameEcho", kManyClients, 0),
    rate_over("JSON-RPC appends/s over the event log's XADDs/s, 1 client", "BM_LoadJsonRpcAppend",
              "BM_LoadEventLogAppend", 1, 1.2),
    time_over("event log XADD time over the bare line echo's, 1 client", "BM_LoadEventLogAppend", "BM_LoadLineEcho",
              1, 0),
    time_over("JSON-RPC ping time over the bare line echo's, 1 client", "BM_LoadJsonRpcPing", "BM_LoadLineEcho", 1,
              0),
    time_over("JSON-RPC append time over the JSON-RPC ping's, 1 client", "BM_LoadJsonRpcAppend", "BM_LoadJsonRpcPing",
              1, 0),
    time_over(fmt::format("line echo time with {} µs of work over the bare one's, 1 client", kEchoWork.count()),
              "BM_LoadWorkingLineEcho", "BM_LoadLineEcho", 1, 0),
};
const std::vector<RegisterRatio> kSomeClientRatios = many_client_ratios(kSomeClients);
const std::vector<RegisterRatio> kManyClientRatios = many_client_ratios(kManyClients);

}  // namespace jsonrpc_load_bench
}  // namespace dravolumen::bench
