#pragma once

// Prepares and binds the listening socket of a Unix-socket server (the JSON-RPC and the
// binary RPC sockets share this code), and removes it again at shutdown. Plain POSIX: the
// server hands the descriptor to its acceptor (Asio's assign).
//
// Start-up, in order:
//   1. The path must be shorter than a socket address holds (107 bytes) and hold no NUL.
//   2. Missing directories of the path, ancestors included, are created with mode 0700; an
//      existing directory is left as it is.
//   3. What is at the path is looked at without following links: nothing is fine; a socket
//      that refuses a test connection is stale and unlinked; a socket that accepts one fails
//      with "socket path {path} is in use by a running server"; anything else (regular file,
//      symbolic link, directory) fails with "{path} exists and is not a socket". What fails
//      is left untouched.
//   4. The socket is bound, set to mode 0600, and only then listened on, so no peer can
//      connect while the file has looser permissions.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/log.hpp"

namespace dravolumen::rpc {

struct ListenError {
  int os_error = 0;  // errno of the failed call; 0 for the service's own refusals
  std::string message;
  friend bool operator==(const ListenError&, const ListenError&) = default;
};

// The socket file a server bound, as it was right after bind: clean-up removes the file at
// `path` only while it is still this one.
struct BoundSocketFile {
  std::filesystem::path path;
  dev_t device = 0;
  ino_t inode = 0;
};

// A bound, listening Unix-domain socket. Owns the descriptor until release(); the socket
// file is not removed by the destructor (see remove_socket_file).
class UnixListener {
 public:
  UnixListener(int fd, BoundSocketFile file) : fd_(fd), file_(std::move(file)) {}
  UnixListener(UnixListener&& other) noexcept : fd_(std::exchange(other.fd_, -1)), file_(std::move(other.file_)) {}
  UnixListener& operator=(UnixListener&& other) noexcept;
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;
  ~UnixListener();

  int fd() const { return fd_; }
  // Hands the descriptor over (to an acceptor); this object no longer closes it.
  int release() { return std::exchange(fd_, -1); }
  const BoundSocketFile& file() const { return file_; }

 private:
  int fd_ = -1;
  BoundSocketFile file_;
};

inline constexpr int kUnixListenBacklog = 4096;  // clamped by the kernel to somaxconn

// Steps 1–4 above; the descriptor is non-blocking and close-on-exec.
std::expected<UnixListener, ListenError> bind_unix_listener(const std::filesystem::path& path,
                                                            int backlog = kUnixListenBacklog);

// Whether bind_unix_listener could create the missing directories of `path` and a socket file
// in the last one, looked at without creating anything: the error it would fail with there (the
// same errno and text), else nothing. What is at `path` itself is not looked at.
std::expected<void, ListenError> check_unix_socket_directory(const std::filesystem::path& path);

enum class SocketFileRemoval : std::uint8_t {
  Removed,  // the file was ours and is gone
  Absent,   // nothing at the path
  Replaced, // something else now stands at the path; left alone
  Failed,   // unlink failed; `error` holds why
};

struct SocketFileRemovalOutcome {
  SocketFileRemoval outcome = SocketFileRemoval::Absent;
  std::string error;
};

// Unlinks the socket file only while the path still names the same device and inode.
SocketFileRemovalOutcome remove_socket_file(const BoundSocketFile& file);

// The texts a server says its socket file's removal in: `removed` at `removed_level` once the
// file is gone, `failed` as a WARN with the error; nothing when it was absent or replaced.
struct SocketFileRemovalTexts {
  core::log::Level removed_level;
  std::string_view removed;
  std::string_view failed;
};

// remove_socket_file, and a line of `texts` on what came of it (with the path).
void remove_socket_file_saying(const BoundSocketFile& file, const SocketFileRemovalTexts& texts);

}  // namespace dravolumen::rpc
