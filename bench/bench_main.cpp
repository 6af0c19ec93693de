#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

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

std::optional<double> RatioReporter::ratio_of(const RatioLine& line) const {
  auto one = [this](const std::string& work_name, const std::string& raw_name) -> std::optional<double> {
    auto work = seconds_.find(work_name);
    auto raw = seconds_.find(raw_name);
    if (work == seconds_.end() || raw == seconds_.end() || raw->second <= 0) return std::nullopt;
    return work->second / raw->second;
  };
  if (line.rounds == 0) return one(line.work, line.raw);
  auto in_round = [](std::string name, int round) {
    const std::string::size_type at = name.find("{round}");
    if (at != std::string::npos) name.replace(at, std::string_view("{round}").size(), std::to_string(round));
    return name;
  };
  std::vector<double> ratios;
  for (int round = 0; round < line.rounds; ++round) {
    if (auto ratio = one(in_round(line.work, round), in_round(line.raw, round))) ratios.push_back(*ratio);
  }
  if (ratios.empty()) return std::nullopt;
  std::sort(ratios.begin(), ratios.end());
  const std::size_t middle = ratios.size() / 2;
  return ratios.size() % 2 ? ratios[middle] : (ratios[middle - 1] + ratios[middle]) / 2;
}

void RatioReporter::print_ratios() const {
  std::printf("\n");
  for (const RatioLine& line : ratio_lines()) {
    const std::optional<double> measured = ratio_of(line);
    if (!measured) continue;
    const double ratio = *measured;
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
