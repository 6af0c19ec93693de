/*
 * Moves bytes over a non-blocking stream socket, with waits that end at a deadline or a stop
 * request. Reads and writes try the system call first and go to stream_wait only when the socket
 * would block, then try again. The whole-stream and line readers are loops over stream_read_some
 * that add a size cap. Errors travel up unchanged as StreamIoError values.
 */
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

// The deadline and the stop are looked at only when no data is waiting, so bytes already received
// are returned even after the time is up. `size` must not be 0: the count of 0 would read as the
// end of the stream.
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

// Rounds up, so 0.3 ms left gives 1 and not 0, which would end the wait early. The cap keeps the
// result within an int.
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
  // The budget is worked out anew on each pass, so signals that interrupt poll do not lengthen the
  // wait.
  for (;;) {
    if (deadline.stop_requested()) return std::unexpected(StreamIoError::stopped());
    pollfd p[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    const int n = ::poll(p, 2, stream_poll_budget(deadline));
    // Checked before the result of poll, because a readable stop descriptor also makes `n`
    // positive and would pass for a ready socket.
    if (deadline.stop_requested()) return std::unexpected(StreamIoError::stopped());
    if (n > 0) return {};
    if (n == 0) return std::unexpected(StreamIoError::timeout());
    if (errno != EINTR) return std::unexpected(StreamIoError::from_errno(errno));
  }
}

// On failure part of `bytes` may already be sent, and the error does not say how much. Empty input
// succeeds without touching the socket.
std::expected<void, StreamIoError> stream_write_all(int fd, std::string_view bytes, const StreamDeadline& deadline) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      // If send takes 4 of 10 bytes, the next pass starts at the fifth.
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
    // Checked before appending, so `out` never exceeds the cap. Exactly `max_bytes` is allowed:
    // with a cap of 10000, reads of 8192 and 1808 pass and one byte more fails.
    if (out.size() + *n > max_bytes) return std::unexpected(StreamIoError{StreamIoError::Kind::TooLong, {}});
    out.append(buffer, *n);
  }
}

std::expected<std::string, StreamIoError> StreamLineReader::read_line(const StreamDeadline& deadline,
                                                                      std::size_t max_bytes) {
  // Also keeps `max_bytes - 1` below from wrapping round to a huge limit.
  if (max_bytes == 0) return std::unexpected(StreamIoError{StreamIoError::Kind::TooLong, {}});
  buffer_.settle();  // the last line was copied out
  for (;;) {
    // One byte of the cap is set aside for the "\n", which the scanned text lacks and which is
    // added back: a cap of 5 allows four characters and the "\n".
    const LineScan scan = buffer_.next_line(max_bytes - 1);
    if (scan.status == LineScan::Status::Found) {
      std::string line;
      line.reserve(scan.text.size() + 1);
      line.append(scan.text).push_back('\n');
      return line;
    }
    if (scan.status == LineScan::Status::Overlong) return std::unexpected(StreamIoError{StreamIoError::Kind::TooLong, {}});
    const std::span<char> room = buffer_.room(max_bytes);
    auto n = stream_read_some(fd_, room.data(), room.size(), deadline);
    if (!n) return std::unexpected(std::move(n.error()));
    // The peer closed in mid-line: the rest is returned without a "\n", which is how a caller can
    // tell it from a whole line.
    if (*n == 0) return buffer_.take_unread();
    buffer_.commit(*n);
  }
}

std::expected<std::string, StreamIoError> stream_read_line(int fd, const StreamDeadline& deadline,
                                                           std::size_t max_bytes) {
  StreamLineReader reader(fd);
  return reader.read_line(deadline, max_bytes);
}

}  // namespace dravolumen::core
