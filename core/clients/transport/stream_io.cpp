#include "core/clients/transport/stream_io.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace dravolumen::core {
namespace {

constexpr std::size_t kStreamChunkBytes = 8192;

}  // namespace

std::expected<std::size_t, StreamIoError> stream_read_some(int fd, char* buffer, std::size_t size,
                                                           const StreamDeadline& deadline) {
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(StreamIoError::from_errno(errno));
    if (auto ready = stream_wait(fd, POLLIN, deadline); !ready) return std::unexpected(std::move(ready.error()));
  }
}

StreamDeadline stream_deadline_after(std::optional<std::chrono::milliseconds> timeout, const StopSignal* stop) {
  if (!timeout) return {std::nullopt, stop};
  return {StreamClock::now() + *timeout, stop};
}

StreamIoError StreamIoError::from_errno(int error) { return {Kind::Failed, std::system_category().message(error)}; }

int stream_poll_budget(const StreamDeadline& deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - StreamClock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

std::expected<void, StreamIoError> stream_wait(int fd, short events, const StreamDeadline& deadline) {
  // poll(2) skips an entry whose descriptor is negative: without a stop signal only the socket
  // is watched.
  const int stop_fd = deadline.stop != nullptr ? deadline.stop->fd() : -1;
  for (;;) {
    if (deadline.stop_requested()) return std::unexpected(StreamIoError::stopped());
    pollfd p[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    const int n = ::poll(p, 2, stream_poll_budget(deadline));
    if (deadline.stop_requested()) return std::unexpected(StreamIoError::stopped());
    if (n > 0) return {};
    if (n == 0) return std::unexpected(StreamIoError::timeout());
    if (errno != EINTR) return std::unexpected(StreamIoError::from_errno(errno));
  }
}

std::expected<void, StreamIoError> stream_write_all(int fd, std::string_view bytes, const StreamDeadline& deadline) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(StreamIoError::from_errno(errno));
    if (auto ready = stream_wait(fd, POLLOUT, deadline); !ready) return std::unexpected(std::move(ready.error()));
  }
  return {};
}

std::expected<std::string, StreamIoError> stream_read_to_end(int fd, const StreamDeadline& deadline,
                                                             std::size_t max_bytes) {
  std::string out;
  out.reserve(4096);
  char buffer[kStreamChunkBytes];
  for (;;) {
    auto n = stream_read_some(fd, buffer, sizeof buffer, deadline);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return out;
    if (out.size() + *n > max_bytes) return std::unexpected(StreamIoError{StreamIoError::Kind::TooLong, {}});
    out.append(buffer, *n);
  }
}

std::expected<std::string, StreamIoError> StreamLineReader::read_line(const StreamDeadline& deadline,
                                                                      std::size_t max_bytes) {
  std::size_t scanned = 0;
  for (;;) {
    const std::size_t newline = pending_.find('\n', scanned);
    if (newline != std::string::npos) {
      if (newline + 1 > max_bytes) return std::unexpected(StreamIoError{StreamIoError::Kind::TooLong, {}});
      std::string line = pending_.substr(0, newline + 1);
      pending_.erase(0, newline + 1);
      return line;
    }
    if (pending_.size() > max_bytes) return std::unexpected(StreamIoError{StreamIoError::Kind::TooLong, {}});
    scanned = pending_.size();
    char buffer[kStreamChunkBytes];
    auto n = stream_read_some(fd_, buffer, sizeof buffer, deadline);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return std::exchange(pending_, std::string());
    pending_.append(buffer, *n);
  }
}

std::expected<std::string, StreamIoError> stream_read_line(int fd, const StreamDeadline& deadline,
                                                           std::size_t max_bytes) {
  StreamLineReader reader(fd);
  return reader.read_line(deadline, max_bytes);
}

}  // namespace dravolumen::core
