/*
 * Turns a path into a listening Unix socket and later takes its file away again. Binding creates
 * the parent directories, probes whatever already stands at the path with a test connection, and
 * records the new file's device and inode. That identity travels in BoundSocketFile to the removal
 * functions, which compare it with what the path names by then. The directory check walks the same
 * ground without changing it and builds its errors with the same helpers, so both report alike.
 */
#include "rpc/net/unix_listener.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace dravolumen::rpc {

namespace {

ListenError unix_listener_os_error(int error) { return {error, std::system_category().message(error)}; }

// mkdir -p with mode 0700 for every directory it creates.
std::expected<void, ListenError> unix_listener_create_directories(const std::filesystem::path& directory) {
  // A bare file name such as "s.sock" has an empty parent path, which stands for the current
  // directory, so there is nothing to create. The recursion on a relative path ends here too.
  if (directory.empty()) return {};
  struct stat info {};
  if (::stat(directory.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return std::unexpected(unix_listener_os_error(ENOTDIR));
  }
  if (errno != ENOENT) return std::unexpected(unix_listener_os_error(errno));
  const auto parent = directory.parent_path();
  // The root is its own parent, so this comparison keeps the recursion from running for ever
  // there. Parents come first because mkdir creates a single level.
  if (parent != directory) {
    if (auto made = unix_listener_create_directories(parent); !made) return made;
  }
  // EEXIST is no failure: another process may have created the directory between the stat above
  // and this call.
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(unix_listener_os_error(errno));
  }
  return {};
}

ListenError unix_listener_directory_error(const std::string& path, const ListenError& made) {
  return {made.os_error, fmt::format("cannot create the directory of {}: {}", path, made.message)};
}

// The caller must have checked that the path is shorter than sun_path, as the copy is unbounded
// otherwise. Zeroing the struct first supplies the terminating NUL.
sockaddr_un unix_listener_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

// Whether a server accepts connections on the socket file at `path`: a test connection that
// the kernel refuses means the file is left over from a process that is gone.
enum class UnixListenerProbe : std::uint8_t { Stale, Live, Gone };

UnixListenerProbe unix_listener_probe(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return UnixListenerProbe::Live;  // cannot tell: keep the file
  const sockaddr_un address = unix_listener_address(path);
  // The socket is non-blocking, so a full backlog returns EAGAIN at once instead of holding up the
  // start.
  const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // Saved before close, which may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (result == 0) return UnixListenerProbe::Live;
  if (error == ECONNREFUSED) return UnixListenerProbe::Stale;
  if (error == ENOENT) return UnixListenerProbe::Gone;
  return UnixListenerProbe::Live;  // EAGAIN (a full backlog), EACCES, …: someone owns it
}

}  // namespace

UnixListener& UnixListener::operator=(UnixListener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    file_ = std::move(other.file_);
  }
  return *this;
}

UnixListener::~UnixListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<UnixListener, ListenError> bind_unix_listener(const std::filesystem::path& path, int backlog) {
  const std::string& text = path.native();
  // Equal length is refused as well, because the last byte is needed for the NUL.
  if (text.size() >= sizeof(sockaddr_un::sun_path)) {
    return std::unexpected(ListenError{ENAMETOOLONG, "path must be shorter than SUN_LEN"});
  }
  if (text.empty() || text.find('\0') != std::string::npos) {
    return std::unexpected(ListenError{EINVAL, "socket path must not be empty or hold a NUL byte"});
  }
  if (auto made = unix_listener_create_directories(path.parent_path()); !made) {
    return std::unexpected(unix_listener_directory_error(text, made.error()));
  }

  struct stat existing {};
  if (::lstat(text.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      return std::unexpected(ListenError{EEXIST, fmt::format("{} exists and is not a socket", text)});
    }
    switch (unix_listener_probe(text)) {
      case UnixListenerProbe::Live:
        return std::unexpected(
            ListenError{EADDRINUSE, fmt::format("socket path {} is in use by a running server", text)});
      case UnixListenerProbe::Stale:
        // ENOENT means the stale file vanished after the probe, which leaves the path just as free
        // as unlinking it would.
        if (::unlink(text.c_str()) != 0 && errno != ENOENT) return std::unexpected(unix_listener_os_error(errno));
        break;
      case UnixListenerProbe::Gone:
        break;
    }
  } else if (errno != ENOENT) {
    return std::unexpected(unix_listener_os_error(errno));
  }

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(unix_listener_os_error(errno));
  // Owns the descriptor from here on, so each early return below closes it. The zero device and
  // inode are placeholders until the file has been bound and looked at.
  UnixListener listener(fd, BoundSocketFile{path, 0, 0});
  const sockaddr_un address = unix_listener_address(text);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(unix_listener_os_error(errno));
  }
  struct stat bound {};
  // The identity can only be read once bind has created the file. lstat looks at the path itself,
  // as remove_socket_file does later, so the two results are comparable.
  if (::lstat(text.c_str(), &bound) != 0) return std::unexpected(unix_listener_os_error(errno));
  BoundSocketFile file{path, bound.st_dev, bound.st_ino};
  if (::chmod(text.c_str(), 0600) != 0 || ::listen(fd, backlog) != 0) {
    // Kept because the clean-up makes system calls of its own that could replace errno before it
    // is reported.
    const int error = errno;
    remove_socket_file(file);
    return std::unexpected(unix_listener_os_error(error));
  }
  // The descriptor moves to a second listener that carries the real identity; the first one is
  // left with -1 and closes nothing.
  return UnixListener(listener.release(), std::move(file));
}

std::expected<void, ListenError> check_unix_socket_directory(const std::filesystem::path& path) {
  const std::string& text = path.native();
  const std::filesystem::path directory = path.parent_path();
  // The nearest directory that exists: bind creates the missing ones below it, then the socket
  // file in the last, so it must be a directory this process may write and enter.
  std::filesystem::path existing = directory.empty() ? std::filesystem::path(".") : directory;
  // Remembers whether bind would have to create a directory, which decides below how a refusal is
  // worded.
  bool missing = false;
  struct stat info {};
  // Climbs one level for each missing directory. For "run/a/s.sock" with neither directory present
  // it tries "run/a", then "run", then "." in place of the empty parent, where stat succeeds and
  // the loop ends.
  while (::stat(existing.c_str(), &info) != 0) {
    if (errno != ENOENT) {
      return std::unexpected(unix_listener_directory_error(text, unix_listener_os_error(errno)));
    }
    missing = true;
    const std::filesystem::path parent = existing.parent_path();
    existing = parent.empty() ? std::filesystem::path(".") : parent;
  }
  if (!S_ISDIR(info.st_mode)) {
    return std::unexpected(unix_listener_directory_error(text, unix_listener_os_error(ENOTDIR)));
  }
  // Creating an entry in a directory takes both write and search permission, whether the entry is
  // a subdirectory or the socket file.
  if (::access(existing.c_str(), W_OK | X_OK) != 0) {
    const ListenError denied = unix_listener_os_error(errno);
    // A directory to create fails as the directory; a socket file in an existing one at bind.
    if (missing) return std::unexpected(unix_listener_directory_error(text, denied));
    return std::unexpected(denied);
  }
  return {};
}

SocketFileRemovalOutcome remove_socket_file(const BoundSocketFile& file) {
  struct stat current {};
  if (::lstat(file.path.c_str(), &current) != 0) return {SocketFileRemoval::Absent, {}};
  // The path alone proves nothing: another server may have unlinked this file and bound its own
  // under the same name. A differing type, device or inode therefore leaves the file in place.
  if (!S_ISSOCK(current.st_mode) || current.st_dev != file.device || current.st_ino != file.inode) {
    return {SocketFileRemoval::Replaced, {}};
  }
  if (::unlink(file.path.c_str()) != 0) {
    // Someone else removed the file between the lstat and the unlink, so the outcome is the same
    // as finding nothing.
    if (errno == ENOENT) return {SocketFileRemoval::Absent, {}};
    return {SocketFileRemoval::Failed, std::system_category().message(errno)};
  }
  return {SocketFileRemoval::Removed, {}};
}

void remove_socket_file_saying(const BoundSocketFile& file, const SocketFileRemovalTexts& texts) {
  const SocketFileRemovalOutcome removal = remove_socket_file(file);
  switch (removal.outcome) {
    case SocketFileRemoval::Removed:
      core::log::write(texts.removed_level, texts.removed, {{"path", file.path.string()}});
      break;
    case SocketFileRemoval::Failed:
      core::log::warn(texts.failed, {{"path", file.path.string()}, {"error", removal.error}});
      break;
    case SocketFileRemoval::Absent:
    case SocketFileRemoval::Replaced:
      break;
  }
}

}  // namespace dravolumen::rpc
