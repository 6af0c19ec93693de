#include "process_times.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace dravolumen::bench {

namespace {

// utime and stime of a stat file, in seconds. The command name (field 2) may hold blanks and
// parentheses, so the fields are counted from its last ')'.
std::optional<double> cpu_of_stat(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(name_end + 1));
  std::string skipped;
  // Fields 3 to 13, then utime (14) and stime (15).
  for (int field = 3; field <= 13; ++field) fields >> skipped;
  unsigned long long user = 0, system = 0;
  if (!(fields >> user >> system)) return std::nullopt;
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::optional<std::uint64_t> switches_of_status(const std::filesystem::path& path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::uint64_t total = 0;
  for (std::string line; std::getline(file, line);) {
    for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
      if (line.starts_with(key)) total += std::stoull(line.substr(std::string(key).size()));
    }
  }
  return total;
}

}  // namespace

std::optional<ProcessTimes> times_of(const TimedServer& server) {
  ProcessTimes times;
  std::vector<std::filesystem::path> tasks;
  if (server.process != 0) {
    const std::filesystem::path root = "/proc/" + std::to_string(server.process);
    auto cpu = cpu_of_stat(root / "stat");
    if (!cpu) return std::nullopt;
    times.cpu_seconds = *cpu;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(root / "task", error)) tasks.push_back(task.path());
  } else {
    for (pid_t thread : server.threads) {
      const std::filesystem::path task = "/proc/self/task/" + std::to_string(thread);
      auto cpu = cpu_of_stat(task / "stat");
      if (!cpu) return std::nullopt;
      times.cpu_seconds += *cpu;
      tasks.push_back(task);
    }
  }
  for (const auto& task : tasks) {
    // A thread that has just ended leaves no file: its switches are no longer counted anywhere.
    if (auto switches = switches_of_status(task / "status")) times.switches += *switches;
  }
  return times;
}

}  // namespace dravolumen::bench
