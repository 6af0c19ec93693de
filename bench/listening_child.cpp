/*
 * Spawns a server program, polls its Unix socket until a connection gets through, and hands back
 * an owner whose destructor stops and reaps the process. The pid is wrapped in that owner before
 * the first poll, so an error return after it leaves the ending of the child to the destructor.
 * The two share pid_: a positive value is a process still to be ended, -1 one that has already
 * been reaped.
 */
#include "listening_child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace dravolumen::bench {

namespace {

using namespace std::chrono_literals;

// One attempt to connect, closed again at once, so the server may see several short connections
// that send nothing before its first real client.
bool accepts(const std::filesystem::path& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // At most one byte less than the array is copied into the zeroed address, so the path always
  // ends in a null byte.
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  const bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return accepted;
}

// Waits up to `limit` for the process to end; whether it did (or is not ours to wait for).
bool reaped_within(pid_t pid, std::chrono::steady_clock::duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  do {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || done < 0) return true;
    std::this_thread::sleep_for(5ms);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

// The pointers lead into the strings' own buffers, so `texts` must stay alive and unchanged until
// the spawn; the closing null marks the array's end.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::expected<std::unique_ptr<ListeningChild>, std::string> ListeningChild::start(Options options) {
  if (options.argv.empty()) return std::unexpected("no program");
  std::vector<char*> argv = pointers_to(options.argv);
  std::vector<char*> envp;
  if (options.env) envp = pointers_to(*options.env);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, options.log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Must follow the open above: the actions run in order, and this one copies the descriptor that
  // the log was opened on.
  posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  const int spawned =
      ::posix_spawnp(&pid, argv[0], &files, nullptr, argv.data(), options.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&files);
  // Copied out because `options` is moved into the child before the messages below are built.
  const std::string program = options.argv.front();
  // posix_spawnp returns the error number itself, so the text comes from `spawned` and not from
  // errno.
  if (spawned != 0) return std::unexpected(fmt::format("{} could not be started: {}", program, std::strerror(spawned)));
  const auto until = std::chrono::steady_clock::now() + options.start_limit;
  auto child = std::unique_ptr<ListeningChild>(new ListeningChild(pid, std::move(options)));
  while (!accepts(child->socket())) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // The process is reaped and its pid may be given to another one, so the destructor must not
      // signal it.
      child->pid_ = -1;
      return std::unexpected(fmt::format("{} ended at start (status {}); its log: {}", program,
                                         WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
                                         child->options_.log.string()));
    }
    if (std::chrono::steady_clock::now() > until) {
      return std::unexpected(fmt::format("{} did not listen on {} in time; its log: {}", program,
                                         child->socket().string(), child->options_.log.string()));
    }
    std::this_thread::sleep_for(10ms);
  }
  return child;
}

ListeningChild::~ListeningChild() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (!reaped_within(pid_, options_.stop_limit)) {
    ::kill(pid_, SIGKILL);
    (void)reaped_within(pid_, 5s);
  }
}

}  // namespace dravolumen::bench
