#pragma once

// What a server spent across a run, read from the kernel's own accounts of it: the CPU time of
// a process (every thread it has had, from /proc/<pid>/stat) or of a set of threads of this
// process (/proc/self/task/<tid>/stat), and their context switches, voluntary and not (from
// the threads' status files: a process's own status counts only its first thread's). Taken
// before and after a run, the difference over the run's requests is the CPU and the switches
// each request cost the server, whoever drives it.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace dravolumen::bench {

struct ProcessTimes {
  double cpu_seconds = 0;  // user and system
  std::uint64_t switches = 0;
};

// Whose times a run measures: a child process, or threads of this one.
struct TimedServer {
  pid_t process = 0;             // 0: the threads below
  std::vector<pid_t> threads;
};

// The times so far; none when the kernel's files cannot be read (the server has ended).
std::optional<ProcessTimes> times_of(const TimedServer& server);

}  // namespace dravolumen::bench
