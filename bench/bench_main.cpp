#include <cstdio>

#include "ratio_reporter.hpp"

namespace dravolumen::bench {

std::vector<RatioLine>& ratio_lines() {
  static std::vector<RatioLine> lines;
  return lines;
}

void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
  ConsoleReporter::ReportRuns(runs);
  for (const Run& run : runs) {
    if (run.run_type == Run::RT_Iteration) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
  }
}

void RatioReporter::print_ratios() const {
  std::printf("\n");
  for (const RatioLine& line : ratio_lines()) {
    auto work = times_.find(line.work);
    auto raw = times_.find(line.raw);
    if (work == times_.end() || raw == times_.end() || raw->second <= 0) continue;
    const double ratio = work->second / raw->second;
    if (line.target > 0) {
      std::printf("%-58s %7.2fx  (target <= %.1fx) %s\n", line.what.c_str(), ratio, line.target,
                  ratio <= line.target ? "ok" : "OVER");
    } else {
      std::printf("%-58s %7.2fx\n", line.what.c_str(), ratio);
    }
  }
}

}  // namespace dravolumen::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  dravolumen::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
