#pragma once

// Ratios of a benchmark against the raw cost of the same work in the same run, the only
// figures that mean something on a noisy machine. Each bench file registers its pairs with a
// static RegisterRatio; bench_main prints them after the runs.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace dravolumen::bench {

// Whether a ratio meets its target from below (a cost) or from above (a throughput gain).
enum class Bound { AtMost, AtLeast };

struct RatioLine {
  std::string what;
  // Benchmark name as the report shows it, arguments included; "{name}#{counter}" stands for
  // the value of one of its counters instead of its time.
  std::string work;
  std::string raw;
  double target;     // 0: shown without a target
  Bound bound = Bound::AtMost;
  // When set, `work` and `raw` name one run per round, through "{round}" (0, 1, ...), and the
  // line shows the median of the rounds' ratios: for runs that take their turns round by round,
  // so that each round's pair meets the machine in the same state.
  int rounds = 0;
};

std::vector<RatioLine>& ratio_lines();

struct RegisterRatio {
  // The printed ratio is the work's real time per iteration over the raw one's, whatever time
  // unit each benchmark reports in.
  RegisterRatio(std::string what, std::string work, std::string raw, double target, Bound bound = Bound::AtMost,
                int rounds = 0) {
    ratio_lines().push_back({std::move(what), std::move(work), std::move(raw), target, bound, rounds});
  }
};

// Prints the normal console report (in colour only on a terminal) and remembers each
// benchmark's time per iteration and counters; then each ratio with the figures it divides.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter();
  void ReportRuns(const std::vector<Run>& runs) override;
  // Prints a caution, now and again above and below the ratios, when the machine's load
  // average exceeds the cores this process is given.
  void note_machine_load();
  void print_ratios() const;

 private:
  // The line's ratio (the median of its rounds'), or none when a run it names did not run.
  std::optional<double> ratio_of(const RatioLine& line) const;
  // A figure by name, the median of its rounds' when `rounds` is set.
  std::optional<double> figure(const std::string& name, int rounds) const;

  // Real time per iteration in seconds by run name; counters by "{name}#{counter}".
  std::map<std::string, double> figures_;
  std::optional<std::string> caution_;
};

}  // namespace dravolumen::bench
