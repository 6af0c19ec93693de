#pragma once

// Starting the real `dravolumen` executable for black-box tests: a one-shot run with its
// output and status, or a server in the background whose log lines can be awaited and which
// is stopped by a signal. Every run gets exactly the environment the test gives it (plus the
// sanitizer options), so nothing of the developer's environment leaks in.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>

#include <gtest/gtest.h>

namespace dravolumen::blackbox {

using Env = std::map<std::string, std::string>;

// Whether this is the ThreadSanitizer build, where the tests and the executable are built
// alike. There the server runs several times slower, and its resident memory counts the
// runtime's shadow of every block the server has touched, freed ones included, so a bound on
// it says nothing about what the server holds: such bounds are checked in the other builds.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

struct RunResult {
  int status = -1;  // the exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// A fresh directory under the system's temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// How a child starts besides its arguments and environment.
struct SpawnOptions {
  // The open-file limit, soft and hard, the child starts under (a shell's `ulimit -n`); the
  // service can then raise its soft limit no further than this.
  std::optional<unsigned> open_files;
  // Standard output (and error) go to pipes the test does not read until release_output(),
  // as when the service's output goes to a reader that has stopped.
  bool hold_output = false;
  // A command the executable runs under (its absolute path first, then its arguments), such as
  // setpriv to run it as another user.
  std::vector<std::string> prefix;
  // Standard error goes to standard output's pipe, as with "2>&1": the order of the two is
  // then the order the reader sees.
  bool error_on_output = false;
};

// Runs `dravolumen args...` to its end (a hang guard of `limit` kills it).
RunResult run_dravolumen(const std::vector<std::string>& args, const Env& env,
                         std::chrono::seconds limit = std::chrono::seconds(60));
RunResult run_dravolumen(const std::vector<std::string>& args, const Env& env, const SpawnOptions& options,
                         std::chrono::seconds limit = std::chrono::seconds(60));

// Runs `argv` (argv[0] an absolute path) to its end in a process group of its own; whatever it
// started in that group and left running is killed when it ends or at the hang guard.
RunResult run_program_group(const std::vector<std::string>& argv, const Env& env,
                            std::chrono::seconds limit = std::chrono::seconds(60));

// A `dravolumen` process in the background; its standard output is collected as it comes.
// When the test that started it has failed by the time it is destroyed, its status and both
// of its streams are printed after the failure, so a failure seen only on a loaded machine
// comes with the server's own account of it.
class ServerProcess {
 public:
  ServerProcess(const std::vector<std::string>& args, const Env& env);
  ServerProcess(const std::vector<std::string>& args, const Env& env, const SpawnOptions& options);
  ~ServerProcess();  // SIGKILL if still running
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Waits until a line of standard output contains `needle`, or the process ended, or the
  // hang guard passed; true when the line came.
  bool wait_for_line(const std::string& needle, std::chrono::seconds limit = std::chrono::seconds(60));
  // The same, for output past its first `from` bytes (what came after an earlier out()).
  bool wait_for_line_after(std::size_t from, const std::string& needle,
                           std::chrono::seconds limit = std::chrono::seconds(60));
  void signal(int number);
  // Waits for the process to end (SIGKILL after the hang guard) and returns everything.
  RunResult wait(std::chrono::seconds limit = std::chrono::seconds(60));
  // Whether the process ends within `limit` while its held output stays unread (wait() then
  // collects it).
  bool ends_with_output_held(std::chrono::seconds limit);
  std::string out() const;
  pid_t pid() const { return pid_; }
  // Starts reading the output that hold_output kept unread.
  void release_output();

 private:
  void reader_loop();
  // Whether the process has ended (it is not reaped: wait() does that).
  bool has_ended() const;
  void print_after_failure(bool running_at_end, const std::string& at) const;

  std::string command_;  // the arguments, for the failure print
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  bool ended_ = false;
  bool held_ = false;
  std::optional<RunResult> result_;
  std::thread reader_;
};

// A loopback TCP port held open (listening) by the test, or merely reserved and closed again.
class HeldPort {
 public:
  explicit HeldPort(bool listen);
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  unsigned short port() const { return port_; }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

// A Unix stream socket listening at `path` (never accepting) while the object lives.
class HeldUnixSocket {
 public:
  explicit HeldUnixSocket(const std::filesystem::path& path);
  ~HeldUnixSocket();
  HeldUnixSocket(const HeldUnixSocket&) = delete;
  HeldUnixSocket& operator=(const HeldUnixSocket&) = delete;

 private:
  int fd_ = -1;
};

// A blocking client of a Unix socket whose receives give up after 10 s (or receive_limit).
class UdsClient {
 public:
  explicit UdsClient(const std::filesystem::path& path);
  ~UdsClient();
  UdsClient(const UdsClient&) = delete;
  UdsClient& operator=(const UdsClient&) = delete;

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool send(std::string_view bytes) const;
  void end_input() const;
  // Bytes up to and including the next "\n" (or what came before the end or the time limit).
  std::string line() const;
  std::string exactly(std::size_t count) const;
  // Everything up to the end of the stream (or the time limit).
  std::string rest() const;
  // The peer closed (or reset) without writing anything first.
  bool reads_end() const;
  // Whether anything has arrived (or the stream has ended), without waiting.
  bool readable_now() const;
  // How long each receive waits from now on.
  void receive_limit(std::chrono::seconds limit) const;
  // One byte every `interval` until the peer ends the stream (true) or `guard` passes; what
  // the peer sends meanwhile is dropped. A client that keeps a begun message going this way
  // never stalls.
  bool trickle_until_closed(std::chrono::milliseconds interval, std::chrono::seconds guard) const;
  // Reads and drops everything until the peer ends (or resets) the stream (true), or a receive
  // waits past the limit (false).
  bool drains_to_end() const;

 private:
  int fd_ = -1;
};

// The resident memory of a process, in bytes (0 when it cannot be read).
std::uint64_t resident_bytes(pid_t pid);
// Polls until the process's resident memory is below `limit` or 20 s pass.
bool resident_falls_below(pid_t pid, std::uint64_t limit);
// The test run's ASAN_OPTIONS (if any) with the sanitizer's quarantine off, for a server whose
// resident memory a test measures: the quarantine would keep freed memory resident whatever the
// server does.
std::string asan_options_without_quarantine();

// Waits until a connection to the Unix socket at `path` succeeds, at most `limit`.
bool wait_until_connectable(const std::filesystem::path& path, std::chrono::seconds limit = std::chrono::seconds(60));

// The entries of `dir` by name, empty when it does not exist.
std::vector<std::string> dir_entries(const std::filesystem::path& dir);
std::string read_file(const std::filesystem::path& path);
// Permission bits of `path` (without following a final symbolic link).
unsigned mode_of(const std::filesystem::path& path);

// One request line on a fresh connection to a Unix socket, and the reply line (without "\n");
// none when the connection or the exchange fails, or no reply comes within `guard`.
std::optional<std::string> unix_request_line(const std::filesystem::path& socket, const std::string& line,
                                             std::chrono::seconds guard = std::chrono::seconds(10));
// The same on a fresh TCP connection to 127.0.0.1:port.
std::optional<std::string> tcp_request_line(unsigned short port, const std::string& line,
                                            std::chrono::seconds guard = std::chrono::seconds(10));
// Writes all of `bytes` to a connected socket; false when the peer is gone or a send fails.
bool send_all(int fd, std::string_view bytes);
// A binary RPC call frame as a client sends it: the call envelope (30 s left, an empty trace
// context, `call_id`, below 128) around `message`, the operation's index and its fields.
std::string binrpc_call(std::uint8_t call_id, std::string_view message);
// Whether a TCP connect to 127.0.0.1:port succeeds.
bool tcp_connects(unsigned short port);

// The number after `prefix` in the first matching line of `text`, e.g. the port after
// "listening on 127.0.0.1:".
std::optional<unsigned> number_after(const std::string& text, const std::string& prefix);

// The exact bytes of the capability manifest a server writes: its JSON-RPC socket path and the
// "address" value as JSON text ("null" or a quoted address), the 42 method names, no final
// newline.
std::string capability_manifest_text(const std::string& socket, const std::string& address_json);

// Whether the needles appear in `out` in the order given, each after the one before.
::testing::AssertionResult lines_in_order(const std::string& out, const std::vector<std::string>& needles);

}  // namespace dravolumen::blackbox
