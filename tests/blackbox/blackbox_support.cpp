/*
 * Runs programs as child processes for black-box tests and talks to them over Unix and TCP
 * sockets. spawn_program starts each child and hands back its pid with the read ends of two pipes;
 * the one-shot runs read both to their end and then reap the child. ServerProcess leaves the
 * reading to a thread that appends to out_ and err_ under mutex_ and signals changed_, which the
 * waiting methods sleep on. Its wait() must let held output go, join that thread and only then
 * close the pipes, and it keeps the result because a child can be reaped only once.
 */
#include "blackbox/blackbox_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace dravolumen::blackbox {
namespace {

// Sanitizer settings of the test run reach the executable too.
constexpr const char* kPassedThrough[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"};

// Whoever receives this owns both read ends and the child: the descriptors have to be closed and
// the pid reaped, as spawned_result and ServerProcess::wait do.
struct Spawned {
  pid_t pid;
  int out_fd;
  int err_fd;
};

// Starts `argv` (argv[0] an absolute path) with exactly `env` plus the sanitizer settings; with
// `own_group`, in a process group of its own, which the caller can signal whole; with
// `error_on_output`, standard error on standard output's pipe.
Spawned spawn_program(std::vector<std::string> owned_args, const Env& env, bool own_group = false,
                      bool error_on_output = false) {
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps these ends out of other children started meanwhile. A stray copy of a
  // write end would hold the pipe open, and the reader would not see its end when this child
  // exits.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  // With error_on_output nothing in the child keeps the second pipe's write end, so that pipe is
  // at its end as soon as the parent closes its own copy; the error text then arrives in `out` and
  // `err` stays empty.
  posix_spawn_file_actions_adddup2(&actions, error_on_output ? out_pipe[1] : err_pipe[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);

  // posix_spawn wants mutable, null-terminated pointer arrays. These pointers reach into
  // owned_args, which must not change until the spawn has returned.
  std::vector<char*> argv;
  for (auto& a : owned_args) argv.push_back(a.data());
  argv.push_back(nullptr);

  Env full = env;
  for (const char* name : kPassedThrough) {
    // A value the caller put in `env` wins over the one inherited from the test run.
    if (const char* value = std::getenv(name); value && !full.contains(name)) full[name] = value;
  }
  std::vector<std::string> owned_env;
  for (const auto& [k, v] : full) owned_env.push_back(k + "=" + v);
  // The pointers are taken only once owned_env is complete: a later push_back could move the
  // strings and leave them dangling.
  std::vector<char*> envp;
  for (auto& e : owned_env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The child starts with default signal handling whatever the test runner blocks.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group whose id is the child's own pid, which is why run_program_group
    // can signal the whole group as minus that pid.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // posix_spawn returns the error number instead of setting errno, so the text is made from rc.
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
  return {pid, out_pipe[0], err_pipe[0]};
}

// A stream of a failed test's server, whole up to this size; past it, its head and its tail.
constexpr std::size_t kPrintedHead = 64 * 1024;
// Together with the head this makes 512 KiB, the largest stream print_stream shows whole. One of
// 600 KiB (614400 bytes) loses the 90112 bytes in its middle.
constexpr std::size_t kPrintedTail = 448 * 1024;

// Now in UTC, in the form of the service's log lines, so a failure can be placed among them.
std::string utc_now_text() {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  tm parts{};
  ::gmtime_r(&now.tv_sec, &parts);
  char text[48];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  // The microseconds are padded to six digits, so 4200 becomes ".004200Z" and the text sorts and
  // compares like the log's.
  std::snprintf(text + length, sizeof text - length, ".%06ldZ", static_cast<long>(now.tv_usec));
  return text;
}

void print_stream(const char* name, const std::string& text) {
  std::string shown;
  if (text.size() <= kPrintedHead + kPrintedTail) {
    shown = text;
  } else {
    shown = text.substr(0, kPrintedHead) + "\n[... " + std::to_string(text.size() - kPrintedHead - kPrintedTail) +
            " bytes left out ...]\n" + text.substr(text.size() - kPrintedTail);
  }
  if (!shown.empty() && shown.back() != '\n') shown.push_back('\n');
  std::printf("---- %s (%zu bytes) ----\n", name, text.size());
  std::fwrite(shown.data(), 1, shown.size(), stdout);
}

Spawned spawn_dravolumen(const std::vector<std::string>& args, const Env& env, const SpawnOptions& options = {}) {
  std::vector<std::string> owned_args = options.prefix;
  // The executable comes after the prefix, so a prefix names a program that is to run it;
  // spawn_program starts whatever stands first.
  owned_args.emplace_back(DRAVOLUMEN_EXECUTABLE);
  if (options.open_files) {
    // The shell sets both limits and then becomes the executable ("$0" and "$@" are it and
    // its arguments).
    owned_args = {"/bin/sh", "-c", "ulimit -n " + std::to_string(*options.open_files) + " && exec \"$0\" \"$@\"",
                  DRAVOLUMEN_EXECUTABLE};
  }
  owned_args.insert(owned_args.end(), args.begin(), args.end());
  return spawn_program(std::move(owned_args), env, false, options.error_on_output);
}

// Follows the shell's convention: an exit code is returned as it is, death by a signal as 128 plus
// its number, so a child killed with SIGKILL (9) reads as 137. Anything else gives -1.
int decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// Reads both pipes until both are at their end or `deadline` passed; false on the deadline.
bool drain_pipes(int out_fd, int err_fd, std::string& out, std::string& err,
                 std::chrono::steady_clock::time_point deadline, std::mutex* mutex = nullptr,
                 std::condition_variable* changed = nullptr) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  bool open[2] = {true, true};
  char buffer[4096];
  while (open[0] || open[1]) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // poll skips negative descriptors and clears their revents, so a pipe that has ended stays out
    // of the wait while the other is still read.
    for (int i = 0; i < 2; ++i) fds[i].fd = open[i] ? (i == 0 ? out_fd : err_fd) : -1;
    // Sleeps at most 200 ms at a time, and less when the deadline is nearer: with 50 ms left it
    // waits 50 ms, after which the check at the top of the loop returns false.
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 200)));
    if (ready < 0 && errno != EINTR) return false;
    for (int i = 0; i < 2; ++i) {
      // A hang-up is read like data, because bytes may still be in the pipe after the writer has
      // gone. The stream counts as ended only when read returns 0 or fails.
      if (!open[i] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        open[i] = false;
        continue;
      }
      // ServerProcess passes its mutex since other threads look at the text while it grows;
      // spawned_result reads on its own thread and passes none.
      if (mutex) {
        std::lock_guard lock(*mutex);
        (i == 0 ? out : err).append(buffer, static_cast<std::size_t>(n));
      } else {
        (i == 0 ? out : err).append(buffer, static_cast<std::size_t>(n));
      }
      if (changed) changed->notify_all();
    }
  }
  return true;
}

// The order counts: capability_manifest_text writes the names exactly as they stand here, and a
// comparison with the whole text fails if two are swapped.
constexpr const char* kManifestCapabilities[] = {
    "dag.session.create", "dag.session.get", "dag.session.list", "dag.session.discard", "dag.event.append",
    "dag.event.append_batch", "dag.vertex.get", "dag.vertex.query", "dag.vertex.children", "dag.frontier.get",
    "dag.genesis.get", "dag.merkle.root", "dag.merkle.proof", "dag.merkle.verify", "dag.session.tree_hash",
    "dag.slice.checkout", "dag.slice.get", "dag.slice.list", "dag.slice.resolve", "dag.branch", "dag.diff",
    "dag.merge", "dag.federate", "dag.partial_dehydrate", "dag.dehydration.trigger", "dag.dehydration.status",
    "dag.dehydration.trigger_batch", "dag.pipeline.ingest", "health.check", "health.liveness",
    "health.readiness", "health.metrics", "capabilities.list", "identity.get", "tools.list", "tools.call",
    "mesh.events.record", "vantacord.record_build", "vantacord.dehydrate_state", "auth.check", "auth.mode",
    "auth.peer_info"};

// Collects a child's output to its end (the hang guard kills `kill_target`: its pid, or minus
// its group) and its status.
RunResult spawned_result(const Spawned& child, pid_t kill_target, std::chrono::seconds limit) {
  RunResult result;
  // The end of the pipes, not the exit of the child, finishes the reading: a descendant that
  // inherited a write end keeps it going until the limit. Output read before a kill is kept in the
  // result.
  const bool finished =
      drain_pipes(child.out_fd, child.err_fd, result.out, result.err, std::chrono::steady_clock::now() + limit);
  if (!finished) ::kill(kill_target, SIGKILL);
  ::close(child.out_fd);
  ::close(child.err_fd);
  int raw = 0;
  ::waitpid(child.pid, &raw, 0);
  result.status = decode_status(raw);
  return result;
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "dravolumen-bb-XXXXXX").string();
  // mkdtemp replaces the X's inside pattern's own buffer and creates the directory, so pattern
  // holds the real path afterwards.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The overload with an error code is used because an exception must not leave a destructor; a
  // failed removal is ignored.
  std::filesystem::remove_all(path_, ec);
}

RunResult run_dravolumen(const std::vector<std::string>& args, const Env& env, std::chrono::seconds limit) {
  return run_dravolumen(args, env, SpawnOptions{}, limit);
}

RunResult run_dravolumen(const std::vector<std::string>& args, const Env& env, const SpawnOptions& options,
                         std::chrono::seconds limit) {
  const Spawned child = spawn_dravolumen(args, env, options);
  return spawned_result(child, child.pid, limit);
}

RunResult run_program_group(const std::vector<std::string>& argv, const Env& env, std::chrono::seconds limit) {
  const Spawned child = spawn_program(argv, env, true);
  // The negative pid makes the hang guard hit the whole group, so helpers the program started end
  // with it and let go of the pipes.
  RunResult result = spawned_result(child, -child.pid, limit);
  // What the program left running in its group goes with it.
  ::kill(-child.pid, SIGKILL);
  return result;
}

ServerProcess::ServerProcess(const std::vector<std::string>& args, const Env& env)
    : ServerProcess(args, env, SpawnOptions{}) {}

ServerProcess::ServerProcess(const std::vector<std::string>& args, const Env& env, const SpawnOptions& options) {
  command_ = "dravolumen";
  for (const auto& arg : args) command_ += " " + arg;
  Spawned child = spawn_dravolumen(args, env, options);
  pid_ = child.pid;
  out_fd_ = child.out_fd;
  err_fd_ = child.err_fd;
  held_ = options.hold_output;
  if (held_) ::fcntl(out_fd_, F_SETPIPE_SZ, 4096);  // the smallest pipe: it fills after a few lines
  // The thread starts last, since reader_loop uses the descriptors and held_ as soon as it runs.
  reader_ = std::thread([this] { reader_loop(); });
}

void ServerProcess::reader_loop() {
  {
    std::unique_lock lock(mutex_);
    // While output is held nothing empties the pipes, so a child that writes more than they take
    // blocks in its write. release_output() or wait() starts the reading.
    changed_.wait(lock, [&] { return !held_; });
  }
  // The hang guard of the whole process life.
  drain_pipes(out_fd_, err_fd_, out_, err_, std::chrono::steady_clock::now() + std::chrono::minutes(5), &mutex_,
              &changed_);
  {
    std::lock_guard lock(mutex_);
    // ended_ is set under the mutex so that a waiter cannot test it, miss the change and then
    // sleep through the notification. It says that reading is over, which may be before the child
    // can be reaped.
    ended_ = true;
  }
  changed_.notify_all();
}

ServerProcess::~ServerProcess() {
  const std::string ended_at = utc_now_text();
  // A process that is ending has closed its sockets a moment before it can be seen to have
  // ended: a failed test, which may have failed on that close, gives it a moment first.
  const bool failed = ::testing::Test::HasFailure();
  // Settled before the kill below, or the report would call every server ended. A stored result
  // means the pid is already reaped, so has_ended() is not asked then.
  bool running_at_end = !result_ && !has_ended();
  // Up to 100 pauses of 20 ms, 2 seconds in all, and only for a failed test; after a passing one
  // the kill follows at once.
  for (int i = 0; running_at_end && failed && i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    running_at_end = !has_ended();
  }
  if (!result_) {
    ::kill(pid_, SIGKILL);
    // Reaps the child, joins the reader and fills result_, which print_after_failure reads without
    // checking.
    wait();
  }
  if (failed) print_after_failure(running_at_end, ended_at);
}

void ServerProcess::print_after_failure(bool running_at_end, const std::string& at) const {
  // gtest prints its failures on standard output: the server's account follows them in order.
  std::printf("==== the test failed; at %s `%s` (pid %d) %s, status %d ====\n", at.c_str(), command_.c_str(),
              static_cast<int>(pid_), running_at_end ? "was still running and was killed" : "had already ended",
              result_->status);
  print_stream("its standard output", result_->out);
  print_stream("its standard error", result_->err);
  std::printf("==== end of `%s` (pid %d) ====\n", command_.c_str(), static_cast<int>(pid_));
  std::fflush(stdout);
}

bool ServerProcess::wait_for_line(const std::string& needle, std::chrono::seconds limit) {
  return wait_for_line_after(0, needle, limit);
}

bool ServerProcess::wait_for_line_after(std::size_t from, const std::string& needle, std::chrono::seconds limit) {
  std::unique_lock lock(mutex_);
  const auto found = [&] { return out_.find(needle, from) != std::string::npos; };
  // Wakes on each new piece of output and gives up early once the reading has ended, as no more
  // can come. `from` is an offset into all standard output so far: passing the size of an earlier
  // out() finds only what was printed later. The last found() still runs under the lock, so text
  // that came with the end is not missed.
  return changed_.wait_for(lock, limit, [&] { return found() || ended_; }) && found();
}

void ServerProcess::signal(int number) { ::kill(pid_, number); }

void ServerProcess::release_output() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  changed_.notify_all();
}

bool ServerProcess::ends_with_output_held(std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // Asks the kernel about the process instead of waiting for ended_, which cannot become true
  // while the reader is held.
  while (std::chrono::steady_clock::now() < until) {
    if (has_ended()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool ServerProcess::has_ended() const {
  // With WNOHANG, waitid also returns 0 when the child is still running and then leaves si_pid at
  // zero. Hence the cleared struct and the comparison with pid_.
  siginfo_t info{};
  // WNOWAIT leaves the child to be reaped by wait().
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
}

RunResult ServerProcess::wait(std::chrono::seconds limit) {
  // Later calls, the destructor's check included, use the stored result; the pid and the
  // descriptors are no longer ours after the first.
  if (result_) return *result_;
  // Without this a held reader would never start, ended_ would stay false and the wait would
  // always run to its limit.
  release_output();
  {
    std::unique_lock lock(mutex_);
    // Past the limit the child is killed, which closes its pipe ends and lets the reader finish;
    // the status then reads 137.
    if (!changed_.wait_for(lock, limit, [&] { return ended_; })) {
      lock.unlock();
      ::kill(pid_, SIGKILL);
    }
  }
  // Joined before the descriptors are closed, because the reader polls them and a closed number
  // could be reused for another file.
  if (reader_.joinable()) reader_.join();
  ::close(out_fd_);
  ::close(err_fd_);
  int raw = 0;
  ::waitpid(pid_, &raw, 0);
  RunResult result;
  result.status = decode_status(raw);
  {
    std::lock_guard lock(mutex_);
    result.out = out_;
    result.err = err_;
  }
  result_ = result;
  return result;
}

std::string ServerProcess::out() const {
  std::lock_guard lock(mutex_);
  return out_;
}

UdsClient::UdsClient(const std::filesystem::path& path) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address is zeroed and the copy stops one byte short of the array, so the path stays
  // terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    // -1 marks a client that did not connect, so the destructor has nothing to close.
    fd_ = -1;
  }
  // Each receive gives up after 10 seconds, so a silent server fails a test instead of hanging it;
  // receive_limit changes this.
  timeval tv{10, 0};
  if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

UdsClient::~UdsClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool UdsClient::send(std::string_view bytes) const {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; the default SIGPIPE would
    // end the test runner. The loop goes on after a partial send.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Closes only the sending half: the server sees the end of input while its answers can still be
// read.
void UdsClient::end_input() const { ::shutdown(fd_, SHUT_WR); }

std::string UdsClient::line() const {
  std::string out;
  char c;
  // Reads byte by byte so that nothing behind the newline is taken from the next read. A result
  // without "\n" means the stream ended, failed or timed out first.
  while (::recv(fd_, &c, 1, 0) == 1) {
    out.push_back(c);
    if (c == '\n') break;
  }
  return out;
}

std::string UdsClient::exactly(std::size_t count) const {
  std::string out(count, '\0');
  std::size_t have = 0;
  while (have < count) {
    const ssize_t n = ::recv(fd_, out.data() + have, count - have, 0);
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  // A result shorter than `count` tells the caller that the end, an error or the time limit came
  // first.
  out.resize(have);
  return out;
}

std::string UdsClient::rest() const {
  std::string out;
  char buffer[65536];
  ssize_t n;
  while ((n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

bool UdsClient::reads_end() const {
  char c;
  const ssize_t n = ::recv(fd_, &c, 1, 0);
  // A reset counts as an end too. A timeout does not, and neither does data, of which one byte is
  // consumed.
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

bool UdsClient::readable_now() const {
  pollfd fd{fd_, POLLIN, 0};
  // A zero timeout makes this a mere look. It is also true at the end of the stream, where a read
  // would return at once.
  return ::poll(&fd, 1, 0) > 0;
}

void UdsClient::receive_limit(std::chrono::seconds limit) const {
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

bool UdsClient::trickle_until_closed(std::chrono::milliseconds interval, std::chrono::seconds guard) const {
  const auto ended_now = [this] {
    char sink[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
      if (n > 0) continue;
      // Reached when nothing is left to read: 0 is the peer's close, EAGAIN an open but quiet
      // connection, other errors a broken one.
      return n == 0 || errno != EAGAIN;
    }
  };
  const auto until = std::chrono::steady_clock::now() + guard;
  while (std::chrono::steady_clock::now() < until) {
    if (ended_now()) return true;
    // One byte per interval keeps the connection making progress without completing anything; at
    // 500 ms and a 10 s guard that is about 20 bytes. A failed send also means the server has
    // closed.
    if (::send(fd_, " ", 1, MSG_NOSIGNAL) != 1) return true;
    std::this_thread::sleep_for(interval);
  }
  return false;
}

bool UdsClient::drains_to_end() const {
  char sink[65536];
  for (;;) {
    const ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    // A timeout or other error gives false, so only a close or a reset counts as the end.
    if (n < 0) return false;
  }
}

std::uint64_t resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The kernel gives this figure in kB after the six characters of "VmRSS:", so "VmRSS: 2048 kB"
    // becomes 2097152 bytes. Without a status file or that line the result is 0.
    if (line.starts_with("VmRSS:")) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

bool resident_falls_below(pid_t pid, std::uint64_t limit) {
  // 200 tries 100 ms apart give the memory about 20 seconds to shrink, with one last look after
  // them.
  for (int i = 0; i < 200; ++i) {
    if (resident_bytes(pid) < limit) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return resident_bytes(pid) < limit;
}

std::string asan_options_without_quarantine() {
  const char* inherited = std::getenv("ASAN_OPTIONS");
  const std::string options = inherited != nullptr && *inherited != '\0' ? std::string(inherited) + ":" : "";
  // AddressSanitizer keeps freed memory in quarantine, where it still counts as resident and would
  // spoil the memory checks. The inherited options go in front because a value in the caller's Env
  // replaces the inherited one in spawn_program.
  return options + "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
}

bool wait_until_connectable(const std::filesystem::path& path, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // Each try is a real connection, closed again at once, so the server may see one that sends
    // nothing.
    if (UdsClient(path).valid()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

HeldPort::HeldPort(bool listen) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // getsockname tells which port the system picked; it comes in network byte order.
  socklen_t size = sizeof address;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
  if (listen) {
    ::listen(fd_, 8);
  } else {
    ::close(fd_);
    // Without listening the socket is let go at once and port_ stays as a number that was just
    // free, for tests that need a port with no server.
    fd_ = -1;
  }
}

HeldPort::~HeldPort() {
  if (fd_ >= 0) ::close(fd_);
}

HeldUnixSocket::HeldUnixSocket(const std::filesystem::path& path) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0) {
    throw std::runtime_error("unix listen: " + path.string());
  }
}

// Closing leaves the socket file on disk, as only an unlink removes it.
HeldUnixSocket::~HeldUnixSocket() { ::close(fd_); }

std::vector<std::string> dir_entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) names.push_back(entry.path().filename());
  // Directory order is unspecified, so sorting makes the list comparable. A directory that cannot
  // be opened gives an empty one.
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st{};
  // lstat describes a symbolic link itself, not its target. The mask drops the file type, so
  // 0100600 becomes 0600; a failed call gives 0.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

namespace {

// One request line on a connected socket and the reply line (without "\n"); receives give up
// after `guard`. Closes the socket.
std::optional<std::string> request_line_on(int fd, const sockaddr* address, socklen_t length, const std::string& line,
                                           std::chrono::seconds guard) {
  const timeval limit{static_cast<time_t>(guard.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // Stays empty unless a newline arrives: a failed connect, a short send, and an end or timeout in
  // mid-line all give none, while an empty reply line gives "".
  std::optional<std::string> reply;
  if (::connect(fd, address, length) == 0) {
    const std::string request = line + "\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      std::string got;
      char c;
      while (::recv(fd, &c, 1, 0) == 1) {
        if (c == '\n') {
          reply = got;
          break;
        }
        got += c;
      }
    }
  }
  ::close(fd);
  return reply;
}

}  // namespace

std::optional<std::string> unix_request_line(const std::filesystem::path& socket, const std::string& line,
                                             std::chrono::seconds guard) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  return request_line_on(fd, reinterpret_cast<sockaddr*>(&address), sizeof address, line, guard);
}

std::optional<std::string> tcp_request_line(unsigned short port, const std::string& line, std::chrono::seconds guard) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return request_line_on(fd, reinterpret_cast<sockaddr*>(&address), sizeof address, line, guard);
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string binrpc_call(std::uint8_t call_id, std::string_view message) {
  std::string payload;
  payload += '\0';                       // a call
  payload += '\x1e';                     // 30 s left
  payload += '\0';                       // and no nanoseconds
  payload += std::string(16, '\0');      // trace id
  payload += '\0';                       // span id
  payload += '\0';                       // sampled
  payload += static_cast<char>(call_id);
  payload += message;
  // The length counts the payload without its own four bytes and goes out high byte first. The
  // fields before the message take 22 bytes, so a message of 300 makes 322, sent as 00 00 01 42.
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string frame{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
  return frame + payload;
}

bool tcp_connects(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

std::optional<unsigned> number_after(const std::string& text, const std::string& prefix) {
  // Only the first occurrence of the prefix counts, and digits must follow it directly:
  // "port=9400," after "port=" gives 9400, "port=x" gives none.
  const auto at = text.find(prefix);
  if (at == std::string::npos) return std::nullopt;
  std::size_t i = at + prefix.size();
  unsigned value = 0;
  bool any = false;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
    any = true;
    ++i;
  }
  return any ? std::optional<unsigned>(value) : std::nullopt;
}

std::string capability_manifest_text(const std::string& socket, const std::string& address_json) {
  // The address is inserted as it is, so the caller passes a complete JSON value with its quotes;
  // the socket path gets its quotes here.
  std::string text = "{\n  \"tarvel\": \"dravolumen\",\n  \"version\": \"0.14.17\",\n  \"socket\": \"" + socket +
                     "\",\n  \"address\": " + address_json + ",\n  \"capabilities\": [\n";
  const std::size_t count = std::size(kManifestCapabilities);
  for (std::size_t i = 0; i < count; ++i) {
    // The last name has no comma after it, as JSON requires.
    text += std::string("    \"") + kManifestCapabilities[i] + "\"" + (i + 1 < count ? ",\n" : "\n");
  }
  return text + "  ]\n}";
}

::testing::AssertionResult lines_in_order(const std::string& out, const std::vector<std::string>& needles) {
  std::size_t at = 0;
  for (const auto& needle : needles) {
    const auto found = out.find(needle, at);
    if (found == std::string::npos) {
      return ::testing::AssertionFailure() << "missing or out of order: " << needle << "\n" << out;
    }
    // The next search starts behind this match, so a needle listed twice must occur twice.
    at = found + needle.size();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace dravolumen::blackbox
