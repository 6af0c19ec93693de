#pragma once

// Test support for socket servers: a short temporary directory (socket paths are limited to
// 107 bytes) and a plain blocking client socket with a receive time limit.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dravolumen::rpc::testing {

class SocketTempDir {
 public:
  SocketTempDir() {
    std::string pattern = "/tmp/dvnet-XXXXXX";
    if (const char* made = ::mkdtemp(pattern.data())) path_ = made;
  }
  ~SocketTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  SocketTempDir(const SocketTempDir&) = delete;
  SocketTempDir& operator=(const SocketTempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A connected blocking socket, closed on destruction.
class TestClient {
 public:
  TestClient() = default;
  explicit TestClient(int fd) : fd_(fd) {}
  TestClient(TestClient&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  TestClient& operator=(TestClient&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~TestClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Connects to a Unix socket; an invalid client (fd -1, errno kept) on failure.
  static TestClient unix_socket(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      const int error = errno;
      ::close(fd);
      errno = error;
      return TestClient();
    }
    return TestClient(fd);
  }

  static TestClient tcp_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return TestClient();
    }
    return TestClient(fd);
  }

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool send(const std::vector<std::uint8_t>& bytes) const { return send(bytes.data(), bytes.size()); }
  bool send(std::string_view text) const { return send(text.data(), text.size()); }
  bool send(const void* data, std::size_t size) const {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
      const ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      p += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  void shutdown_write() const { ::shutdown(fd_, SHUT_WR); }

  // Exactly `size` bytes, or nothing when the stream ends or `seconds` pass first.
  std::optional<std::vector<std::uint8_t>> read_exact(std::size_t size, int seconds = 10) const {
    set_timeout(seconds);
    std::vector<std::uint8_t> bytes(size);
    std::size_t have = 0;
    while (have < size) {
      const ssize_t n = ::recv(fd_, bytes.data() + have, size - have, 0);
      if (n <= 0) return std::nullopt;
      have += static_cast<std::size_t>(n);
    }
    return bytes;
  }

  // One frame's payload (4-byte big-endian length first).
  std::optional<std::vector<std::uint8_t>> read_frame(int seconds = 10) const {
    auto header = read_exact(4, seconds);
    if (!header) return std::nullopt;
    const std::size_t size = (std::size_t{(*header)[0]} << 24) | (std::size_t{(*header)[1]} << 16) |
                             (std::size_t{(*header)[2]} << 8) | std::size_t{(*header)[3]};
    return read_exact(size, seconds);
  }

  // Whether the peer ends the stream (EOF or reset) within `seconds`, reading nothing first.
  // Gives false when a byte arrives or the time passes.
  bool reads_end_of_stream(int seconds = 10) const {
    set_timeout(seconds);
    char byte;
    const ssize_t n = ::recv(fd_, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  // Sends `begun`, then one byte every `interval_ms` until the peer ends the stream, which it
  // must do before `max_bytes` more are sent: true when it did. What the peer sends meanwhile
  // is read and dropped.
  bool trickle_until_closed(std::string_view begun, char byte, int interval_ms, int max_bytes) const {
    if (!send(begun)) return false;
    for (int sent = 0; sent <= max_bytes; ++sent) {
      char sink[4096];
      ssize_t n;
      while ((n = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT)) > 0) {
      }
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
      if (::send(fd_, &byte, 1, MSG_NOSIGNAL) != 1) return true;
      timeval tv{interval_ms / 1000, (interval_ms % 1000) * 1000};
      ::select(0, nullptr, nullptr, nullptr, &tv);
    }
    return false;
  }

  // Whether nothing arrives and the stream stays open for `millis`.
  bool stays_silent(int millis) const {
    timeval tv{millis / 1000, (millis % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char byte;
    const ssize_t n = ::recv(fd_, &byte, 1, 0);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

 private:
  void set_timeout(int seconds) const {
    timeval tv{seconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  int fd_ = -1;
};

// A request begun and then kept going one byte at a time, and the log text its close gives.
struct TrickleCase {
  const char* name;
  std::string_view begun;
  char drip;
  const char* logged;
};

// Raises the soft open-file limit to at least `wanted` (up to the hard limit); false when the
// hard limit is lower.
inline bool raise_open_file_limit(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= wanted;
}

}  // namespace dravolumen::rpc::testing
