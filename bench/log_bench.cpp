// The server's log under many callers: N threads each passing the permissive method gate, which
// writes its per-call warning into the installed logger (queue, writer thread, formatting and the write to a file
// included), beside the same threads doing nothing but render the line. The figure is the
// process's CPU per line, writer included, which is what a logged request costs the server.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/base/log.hpp"
#include "core/base/log_targets.hpp"
#include "ratio_reporter.hpp"
#include "rpc/jsonrpc/method_gate.hpp"

namespace dravolumen::bench {
namespace {

namespace log = core::log;

// The lines of one iteration, shared out among its threads: no more than the queue holds, so
// that a writer behind its callers drops none (a dropped line is not written, and would make
// the figure look cheaper).
constexpr int kLinesPerIteration = 8100;

double process_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// `threads` threads running `body` kLinesPerIteration times between them; the CPU the process
// spent on it, ended by `settle` (the logger's drain), per line.
template <typename Body, typename Settle>
void run_threads(benchmark::State& state, Body body, Settle settle) {
  const auto threads = static_cast<int>(state.range(0));
  const int lines_per_thread = kLinesPerIteration / threads;
  double cpu = 0;
  for (auto _ : state) {
    const double start = process_cpu_seconds();
    std::vector<std::jthread> callers;
    callers.reserve(static_cast<std::size_t>(threads));
    for (int t = 0; t < threads; ++t) {
      callers.emplace_back([&body, lines_per_thread] {
        for (int i = 0; i < lines_per_thread; ++i) body();
      });
    }
    callers.clear();
    settle();
    cpu += process_cpu_seconds() - start;
  }
  const double lines = static_cast<double>(state.iterations()) * threads * lines_per_thread;
  state.SetItemsProcessed(static_cast<std::int64_t>(lines));
  state.counters["cpu_per_line_ns"] = cpu / lines * 1e9;
}

// The gate's line for an unauthenticated call over the Unix socket, at the default level, as
// the permissive gate writes it.
void gate_line() {
  static const rpc::CallerContext caller;
  benchmark::DoNotOptimize(rpc::check_protected_method_access(rpc::AuthMode::Permissive, "dag.event.append", caller));
}

// The log's output for the run: a file of its own on standard output, as the load benches give
// the server, put back once the run's lines are written. The logger is installed once per
// process; outside these runs its filter is off again.
class LogOutputToFile {
 public:
  LogOutputToFile() {
    static const bool installed = log::install(std::nullopt, false);
    (void)installed;
    path_ = std::filesystem::temp_directory_path() / ("dravolumen-log-bench-" + std::to_string(::getpid()) + ".log");
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    ::dup2(file, STDOUT_FILENO);
    ::close(file);
    log::configure("info", false);  // the default level; `configure` leaves the installed writer
  }
  ~LogOutputToFile() {
    log::configure("off", false);
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  // The lines in the file once the writer is idle: fewer than were logged when the writer fell
  // behind and dropped the oldest.
  std::size_t written_lines() const {
    (void)log::drain(std::chrono::seconds(30));
    std::ifstream file(path_, std::ios::binary);
    std::size_t lines = 0;
    char chunk[1 << 16];
    while (file.read(chunk, sizeof chunk) || file.gcount() > 0) {
      lines += static_cast<std::size_t>(std::count(chunk, chunk + file.gcount(), '\n'));
    }
    return lines;
  }
  LogOutputToFile(const LogOutputToFile&) = delete;
  LogOutputToFile& operator=(const LogOutputToFile&) = delete;

 private:
  std::filesystem::path path_;
  int saved_ = -1;
};

void BM_LogGateLine(benchmark::State& state) {
  LogOutputToFile output;
  run_threads(state, gate_line, [] { (void)log::drain(std::chrono::seconds(30)); });
  const auto threads = static_cast<int>(state.range(0));
  const double logged = static_cast<double>(state.iterations()) * threads * (kLinesPerIteration / threads);
  state.counters["written_share"] = static_cast<double>(output.written_lines()) / logged;
}
BENCHMARK(BM_LogGateLine)->Arg(1)->Arg(4)->Arg(15)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same line rendered and dropped: what a caller pays before the logger takes it.
void BM_LogGateRenderOnly(benchmark::State& state) {
  run_threads(
      state,
      [] {
        const std::string_view method = "dag.event.append";
        benchmark::DoNotOptimize(
            log::render("method gate: unauthenticated call to protected method (permissive — allowing)",
                        {{"method", method}, {"origin", "Unix"}}));
      },
      [] {});
}
BENCHMARK(BM_LogGateRenderOnly)->Arg(1)->Arg(4)->Arg(15)->UseRealTime()->Unit(benchmark::kMillisecond);

const RegisterRatio kLogLine1{"log the gate's line / render it, CPU per line, 1 thread", "BM_LogGateLine/1/real_time#cpu_per_line_ns",
                              "BM_LogGateRenderOnly/1/real_time#cpu_per_line_ns", 0};
const RegisterRatio kLogLine4{"log the gate's line / render it, CPU per line, 4 threads", "BM_LogGateLine/4/real_time#cpu_per_line_ns",
                              "BM_LogGateRenderOnly/4/real_time#cpu_per_line_ns", 0};
const RegisterRatio kLogLine15{"log the gate's line / render it, CPU per line, 15 threads",
                               "BM_LogGateLine/15/real_time#cpu_per_line_ns",
                               "BM_LogGateRenderOnly/15/real_time#cpu_per_line_ns", 0};

}  // namespace
}  // namespace dravolumen::bench
