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
    if (run.run_type != Run::RT_Iteration) continue;
    seconds_[run.benchmark_name()] = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
    // Counters go in as they are, under "{name}#{counter}": a ratio of two of them has no unit.
    for (const auto& [name, counter] : run.counters) seconds_[run.benchmark_name() + "#" + name] = counter.value;
  }
}

void RatioReporter::print_ratios() const {
  std::printf("\n");
  for (const RatioLine& line : ratio_lines()) {
    auto work = seconds_.find(line.work);
    auto raw = seconds_.find(line.raw);
    if (work == seconds_.end() || raw == seconds_.end() || raw->second <= 0) continue;
    const double ratio = work->second / raw->second;
    // Ratios far below one (a cache hit over a full computation) read better as percentages.
    const bool percent = ratio < 0.1 || (line.target > 0 && line.target < 0.1);
    const double shown = percent ? ratio * 100 : ratio;
    const char* unit = percent ? "%" : "x";
    std::printf("%-58s %9.*f%s", line.what.c_str(), percent ? 4 : 2, shown, unit);
    if (line.target > 0) {
      const bool met = line.bound == Bound::AtMost ? ratio <= line.target : ratio >= line.target;
      std::printf("  (target %s %g%s) %s", line.bound == Bound::AtMost ? "<=" : ">=",
                  percent ? line.target * 100 : line.target, unit, met ? "ok" : (line.bound == Bound::AtMost ? "OVER" : "UNDER"));
    }
    std::printf("\n");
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
