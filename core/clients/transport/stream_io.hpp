#pragma once

// Blocking reads and writes on a connected stream socket under poll(2) deadlines, shared by
// every outbound exchange (connect-and-call, the adapters, the handshake client, the
// registry's HTTP exchange). The descriptor must be non-blocking; a wait for readiness is
// bounded by the deadline given, and no deadline means no bound.
//
// Nothing here logs, retries or closes the descriptor: the caller owns it and words the
// failures in its own messages.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/read_buffer.hpp"
#include "core/clients/transport/stop_signal.hpp"

namespace dravolumen::core {

// The longest answer line an outbound exchange reads (connect-and-call, the handshake
// adapter): a provider's one-line answer is far smaller, and a peer that never ends its line
// must not grow the caller's memory without end.
inline constexpr std::size_t kMaxAnswerLineBytes = 16u << 20;

using StreamClock = std::chrono::steady_clock;

// When a step must end: a point on the monotonic clock after which it fails with TimedOut
// (none: no bound in time), and the stop signal that ends it with Stopped at once (none: only
// the clock). Reads like the optional time point it extends: true when it has a time, `*` is
// that time.
struct StreamDeadline {
  std::optional<StreamClock::time_point> at;
  const StopSignal* stop = nullptr;

  StreamDeadline() = default;
  StreamDeadline(std::nullopt_t) {}  // NOLINT: implicit, as the optional it extends
  StreamDeadline(StreamClock::time_point when) : at(when) {}  // NOLINT
  StreamDeadline(std::optional<StreamClock::time_point> when, const StopSignal* signal = nullptr)  // NOLINT
      : at(when), stop(signal) {}

  explicit operator bool() const { return at.has_value(); }
  StreamClock::time_point operator*() const { return *at; }
  bool stop_requested() const { return stop != nullptr && stop->requested(); }
};

// Now plus `timeout`, or no time without one; ended early by `stop` when given.
StreamDeadline stream_deadline_after(std::optional<std::chrono::milliseconds> timeout,
                                     const StopSignal* stop = nullptr);

struct StreamIoError {
  enum class Kind {
    Failed,    // a system call failed; `text` is the system's message
    TimedOut,  // the deadline passed; `text` is "timed out"
    TooLong,   // more bytes than the caller's cap; `text` is empty, the caller words it
    Stopped,   // the deadline's stop signal was requested; `text` is "the service is stopping"
  };
  Kind kind = Kind::Failed;
  std::string text;

  bool timed_out() const { return kind == Kind::TimedOut; }
  static StreamIoError from_errno(int error);
  static StreamIoError timeout() { return {Kind::TimedOut, "timed out"}; }
  static StreamIoError stopped() { return {Kind::Stopped, std::string(kServiceStoppingText)}; }
};

// Milliseconds left until `deadline` as poll(2) wants them: -1 without a deadline, 0 once it
// has passed.
int stream_poll_budget(const StreamDeadline& deadline);

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT); an error or hang-up also counts
// as ready, so the next read or write reports it. A requested stop ends the wait with
// Stopped, also one requested before it began.
std::expected<void, StreamIoError> stream_wait(int fd, short events, const StreamDeadline& deadline);

// Writes every byte of `bytes`, continuing partial writes; SIGPIPE is never raised (a peer
// that closed gives Failed with the system's "Broken pipe").
std::expected<void, StreamIoError> stream_write_all(int fd, std::string_view bytes, const StreamDeadline& deadline);

// One read of at most `size` bytes into `buffer`, waiting for data within the deadline: the
// count read, 0 at the end of the stream.
std::expected<std::size_t, StreamIoError> stream_read_some(int fd, char* buffer, std::size_t size,
                                                           const StreamDeadline& deadline);

// Reads until the peer closes its side; more than `max_bytes` in all gives TooLong.
std::expected<std::string, StreamIoError> stream_read_to_end(int fd, const StreamDeadline& deadline,
                                                             std::size_t max_bytes);

// Reads lines from one stream through the one read buffer (core/base/read_buffer.hpp: small at
// first, grown only as a line's bytes arrive, back to small after a large line). Bytes read past
// a line stay in the reader for the next call, so a protocol that sends several messages in a
// row (a handshake, then the answer) loses none. One reader per stream; not thread-safe.
class StreamLineReader {
 public:
  explicit StreamLineReader(int fd) : fd_(fd) {}

  // Up to and including the next "\n", or what arrived before the peer closed (empty at the
  // end of the stream). A line longer than `max_bytes` ("\n" included) gives TooLong.
  std::expected<std::string, StreamIoError> read_line(const StreamDeadline& deadline, std::size_t max_bytes);

  // Bytes read past the last line returned, not yet handed out.
  std::string_view pending() const { return buffer_.held(); }

 private:
  int fd_;
  ReadBuffer buffer_;
};

// One line from `fd` as StreamLineReader::read_line; whatever followed it is dropped.
std::expected<std::string, StreamIoError> stream_read_line(int fd, const StreamDeadline& deadline,
                                                           std::size_t max_bytes);

}  // namespace dravolumen::core
