#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "ratio_reporter.hpp"

namespace dravolumen::bench {

namespace {

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string with_round(std::string name, int round) {
  const std::string::size_type at = name.find("{round}");
  if (at != std::string::npos) name.replace(at, std::string_view("{round}").size(), std::to_string(round));
  return name;
}

// A figure as a person reads it: a time per iteration (a run's name alone) with its unit, a
// counter by what its name says it counts.
std::string figure_text(std::string_view name, double value) {
  const std::size_t hash = name.rfind('#');
  if (hash == std::string_view::npos) {
    if (value < 1e-6) return fmt::format("{:.0f} ns", value * 1e9);
    if (value < 1e-3) return fmt::format("{:.2f} µs", value * 1e6);
    if (value < 1) return fmt::format("{:.2f} ms", value * 1e3);
    return fmt::format("{:.2f} s", value);
  }
  const std::string_view counter = name.substr(hash + 1);
  if (counter == "items_per_second") return fmt::format("{:.1f}k/s", value / 1e3);
  if (counter.ends_with("_us")) return fmt::format("{:.2f} µs", value);
  if (counter.ends_with("_ns")) return fmt::format("{:.0f} ns", value);
  if (counter.ends_with("bytes")) return fmt::format("{:.0f} B", value);
  return fmt::format("{:.3g}", value);
}

// The run a figure's name belongs to: the name without its counter.
std::string run_name(const std::string& name) { return name.substr(0, name.rfind('#')); }

// The cores this process may run on, which the benches' threads and the servers share.
unsigned cores_given() {
  cpu_set_t cores;
  if (::sched_getaffinity(0, sizeof cores, &cores) == 0) return static_cast<unsigned>(CPU_COUNT(&cores));
  return static_cast<unsigned>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
}

std::optional<double> load_average() {
  std::ifstream file("/proc/loadavg");
  double one_minute = 0;
  if (file >> one_minute) return one_minute;
  return std::nullopt;
}

}  // namespace

std::vector<RatioLine>& ratio_lines() {
  static std::vector<RatioLine> lines;
  return lines;
}

RatioReporter::RatioReporter()
    : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
  ConsoleReporter::ReportRuns(runs);
  for (const Run& run : runs) {
    if (run.run_type != Run::RT_Iteration) continue;
    figures_[run.benchmark_name()] = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
    // Counters go in as they are, under "{name}#{counter}": a ratio of two of them has no unit.
    for (const auto& [name, counter] : run.counters) figures_[run.benchmark_name() + "#" + name] = counter.value;
  }
}

std::optional<double> RatioReporter::figure(const std::string& name, int rounds) const {
  if (rounds == 0) {
    auto found = figures_.find(name);
    return found == figures_.end() ? std::nullopt : std::optional(found->second);
  }
  std::vector<double> values;
  for (int round = 0; round < rounds; ++round) {
    if (auto found = figures_.find(with_round(name, round)); found != figures_.end()) values.push_back(found->second);
  }
  if (values.empty()) return std::nullopt;
  return median_of(std::move(values));
}

std::optional<double> RatioReporter::ratio_of(const RatioLine& line) const {
  auto one = [this](const std::string& work_name, const std::string& raw_name) -> std::optional<double> {
    auto work = figures_.find(work_name);
    auto raw = figures_.find(raw_name);
    if (work == figures_.end() || raw == figures_.end() || raw->second <= 0) return std::nullopt;
    return work->second / raw->second;
  };
  if (line.rounds == 0) return one(line.work, line.raw);
  std::vector<double> ratios;
  for (int round = 0; round < line.rounds; ++round) {
    if (auto ratio = one(with_round(line.work, round), with_round(line.raw, round))) ratios.push_back(*ratio);
  }
  if (ratios.empty()) return std::nullopt;
  return median_of(std::move(ratios));
}

void RatioReporter::print_ratios() const {
  std::printf("\n");
  if (caution_) std::printf("%s\n\n", caution_->c_str());
  for (const RatioLine& line : ratio_lines()) {
    const std::optional<double> measured = ratio_of(line);
    if (!measured) continue;
    const double ratio = *measured;
    // Ratios far below one (a cache hit over a full computation) read better as percentages.
    const bool percent = ratio < 0.1 || (line.target > 0 && line.target < 0.1);
    const double shown = percent ? ratio * 100 : ratio;
    const char* unit = percent ? "%" : "x";
    std::printf("%-72s %9.*f%s", line.what.c_str(), percent ? 4 : 2, shown, unit);
    if (line.target > 0) {
      const bool met = line.bound == Bound::AtMost ? ratio <= line.target : ratio >= line.target;
      std::printf("  (target %s %g%s) %s", line.bound == Bound::AtMost ? "<=" : ">=",
                  percent ? line.target * 100 : line.target, unit, met ? "ok" : (line.bound == Bound::AtMost ? "OVER" : "UNDER"));
    }
    std::printf("\n");
    // What the ratio divides (medians over the rounds), and beside it what each run cost its
    // server per request where the run measured that.
    const auto work = figure(line.work, line.rounds);
    const auto raw = figure(line.raw, line.rounds);
    if (!work || !raw) continue;
    std::string detail = fmt::format("    {} over {}", figure_text(line.work, *work), figure_text(line.raw, *raw));
    for (const auto& [counter, what] : {std::pair{"server_cpu_us", "server CPU per request"},
                                        std::pair{"server_switches", "context switches per request"}}) {
      const std::string name = std::string("#") + counter;
      if (line.work.ends_with(name)) continue;  // the ratio's own figures, shown already
      const auto of_work = figure(run_name(line.work) + "#" + counter, line.rounds);
      const auto of_raw = figure(run_name(line.raw) + "#" + counter, line.rounds);
      if (!of_work || !of_raw) continue;
      detail += fmt::format("; {} {} over {}", what, figure_text(name, *of_work), figure_text(name, *of_raw));
    }
    std::printf("%s\n", detail.c_str());
  }
  if (caution_) std::printf("\n%s\n", caution_->c_str());
}

void RatioReporter::note_machine_load() {
  const unsigned cores = cores_given();
  const std::optional<double> load = load_average();
  if (!load || *load <= cores) return;
  caution_ = fmt::format(
      "caution: the load average was {:.1f} at the start, over the {} cores given: other work shared the machine, "
      "so the ratios that race the clock (time and requests per second) tell of it as much as of the service; the "
      "CPU and context switches per request tell less of it",
      *load, cores);
  std::printf("%s\n", caution_->c_str());
}

}  // namespace dravolumen::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The engines the benches run in this process log nothing: their lines would land inside the
  // tables. The servers the load benches start log to files of their own.
  dravolumen::core::log::configure("off", false);
  dravolumen::bench::RatioReporter reporter;
  reporter.note_machine_load();
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
