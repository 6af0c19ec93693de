#pragma once

// The one reader of lines and length-prefixed frames on an Asio stream socket, for every
// inbound transport (Unix-socket and TCP JSON-RPC lines, the family handshake's lines and
// frames, the sealed loop). Bytes go through one core::ReadBuffer, under its rules (a small
// start, the caller's limit checked before anything is allocated for a message, a frame grown
// as its bytes arrive, storage back to its small size after a large message, wiped when let
// go), and every read waits under the one deadline rule (ReadWait, stall_io.hpp).
//
// A stage that hands the connection on gives its unread bytes to the next (`take_unread`) or,
// when the next stage reads through the same reader, the reader itself.
// Asio: include from server sources only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/read_buffer.hpp"
#include "rpc/net/answer_budget.hpp"
#include "rpc/net/stall_io.hpp"

namespace dravolumen::rpc {

enum class StreamReadKind : std::uint8_t {
  Ended,     // the stream ended (cleanly at a message boundary when `ended_cleanly()`)
  TooLarge,  // a line or frame over the caller's limit; `length` is what was announced or held
  TimedOut,  // a time limit of the wait; `text` says which
  Failed,    // a socket error; `text` is its message
};

struct StreamReadError {
  StreamReadKind kind = StreamReadKind::Failed;
  std::string text;
  std::uint64_t length = 0;
};

// A line read in skip mode: either its text, or the length of a line over the limit whose
// bytes were counted and dropped as they came (at most the limit + 1 of them held at once).
struct ReadLine {
  std::string_view text;
  std::optional<std::size_t> overlong;
  bool last = false;  // closed by the end of the stream, not by a "\n"
};

template <class Socket>
class StreamReader {
 public:
  // `already_read`: bytes taken off the socket before; `input_ended`: whether the socket's end
  // was read already (it is then never read again: a read after the end would wait forever).
  // `requests`, when given, is the process's budget of begun requests: the bytes of a begun, not
  // yet whole message take room in it before they are read (the same mechanism as the budget of
  // answers: a message of up to kAnswerBudgetFloor bytes is not counted).
  StreamReader(Socket& socket, std::string already_read, bool input_ended, AnswerBudget* requests = nullptr)
      : socket_(socket),
        timer_(socket.get_executor()),
        buffer_(std::move(already_read)),
        input_ended_(input_ended),
        requests_(requests) {}

  // One frame's payload, at most `max` bytes: TooLarge (nothing more of it read) past it,
  // Ended when the stream ends inside or before it. Valid until the next call on this reader.
  boost::asio::awaitable<std::expected<std::string_view, StreamReadError>> read_frame(std::size_t max,
                                                                                      const ReadWait& wait) {
    ended_cleanly_ = false;
    buffer_.settle();  // the last message, read in place, is done with
    for (;;) {
      const core::FrameScan scan = buffer_.next_frame(max);
      if (scan.status == core::FrameScan::Status::Found) {
        finished();
        co_return scan.payload;
      }
      if (scan.status == core::FrameScan::Status::TooLarge) {
        finished();
        co_return std::unexpected(StreamReadError{StreamReadKind::TooLarge, {}, scan.length});
      }
      auto ended = co_await read_more(scan.need, !buffer_.empty(), wait);
      if (!ended) co_return std::unexpected(std::move(ended.error()));
      if (*ended) {
        ended_cleanly_ = buffer_.empty();
        co_return std::unexpected(StreamReadError{StreamReadKind::Ended, {}, 0});
      }
    }
  }

  // One line without its "\n" (and one "\r" before it), at most `max` bytes with that "\r":
  // TooLarge (`length` max + 1) once more are held without a "\n"; Ended when the stream ends
  // before one (the partial line is dropped), or, with `end_closes`, the rest as the last line
  // (an empty stream gives an empty line). Valid until the next call on this reader.
  boost::asio::awaitable<std::expected<std::string_view, StreamReadError>> read_line(std::size_t max,
                                                                                     const ReadWait& wait,
                                                                                     bool end_closes = false) {
    ended_cleanly_ = false;
    buffer_.settle();  // the last message, read in place, is done with
    for (;;) {
      const core::LineScan scan = buffer_.next_line(max);
      if (scan.status == core::LineScan::Status::Found) {
        finished();
        co_return without_cr(scan.text);
      }
      if (scan.status == core::LineScan::Status::Overlong) {
        co_return std::unexpected(StreamReadError{StreamReadKind::TooLarge, {}, max + 1});
      }
      auto ended = co_await read_more(max + 1, !buffer_.empty(), wait);
      if (!ended) co_return std::unexpected(std::move(ended.error()));
      if (*ended) {
        if (end_closes) {
          const std::string_view rest = buffer_.held();
          buffer_.consume(rest.size());
          finished();
          co_return rest;
        }
        ended_cleanly_ = buffer_.empty();
        co_return std::unexpected(StreamReadError{StreamReadKind::Ended, {}, 0});
      }
    }
  }

  // The next line as a server of lines takes it: a line of more than `max` bytes before its
  // "\n" is counted and dropped as it comes, and its length (one "\r" before the "\n" not
  // counted) given in its place; the end of the stream closes a last line that no "\n" ended
  // (Ended, cleanly, when nothing was held). The text keeps a "\r" before its "\n".
  boost::asio::awaitable<std::expected<ReadLine, StreamReadError>> read_line_skipping(std::size_t max,
                                                                                     const ReadWait& wait) {
    ended_cleanly_ = false;
    buffer_.settle();  // the last message, read in place, is done with
    std::optional<std::size_t> skipped;
    bool skipped_cr = false;  // whether the last byte dropped was "\r"
    for (;;) {
      if (!skipped) {
        const core::LineScan scan = buffer_.next_line(max);
        if (scan.status == core::LineScan::Status::Found) {
          finished();
          co_return ReadLine{scan.text, std::nullopt};
        }
        if (scan.status == core::LineScan::Status::Overlong) skipped = 0;
      }
      if (skipped) {
        const std::string_view held = buffer_.held();
        const std::size_t newline = held.find('\n');
        if (newline != std::string_view::npos) {
          const bool cr = newline > 0 ? held[newline - 1] == '\r' : skipped_cr;
          const std::size_t length = *skipped + newline - (cr ? 1 : 0);
          buffer_.consume(newline + 1);
          finished();
          co_return ReadLine{{}, length};
        }
        if (!held.empty()) skipped_cr = held.back() == '\r';
        *skipped += held.size();
        buffer_.consume(held.size());
        buffer_.settle();
      }
      auto ended = co_await read_more(max + 1, skipped || !buffer_.empty(), wait);
      if (!ended) co_return std::unexpected(std::move(ended.error()));
      if (*ended) {
        const std::string_view rest = buffer_.held();
        buffer_.consume(rest.size());
        finished();
        if (skipped) co_return ReadLine{{}, *skipped + rest.size()};
        if (rest.empty()) {
          ended_cleanly_ = true;
          co_return std::unexpected(StreamReadError{StreamReadKind::Ended, {}, 0});
        }
        co_return ReadLine{rest, std::nullopt, true};
      }
    }
  }

  // The next line as read_line_skipping would give it, when a whole one of at most `max` bytes
  // is held already: served without a wait (nor a coroutine frame). None when the next line
  // needs a read or is over the limit; read_line_skipping then takes it from where it is.
  std::optional<ReadLine> held_line(std::size_t max) {
    buffer_.settle();  // the last message, read in place, is done with
    const core::LineScan scan = buffer_.next_line(max);
    if (scan.status != core::LineScan::Status::Found) return std::nullopt;
    ended_cleanly_ = false;
    finished();
    return ReadLine{scan.text, std::nullopt};
  }

  // At least one more byte in hand; false at the end of the stream. The bytes are a begun
  // message when `begun` (the second byte of a routing signal, say).
  boost::asio::awaitable<std::expected<bool, StreamReadError>> fill(const ReadWait& wait, bool begun = false) {
    if (!buffer_.empty()) co_return true;
    auto ended = co_await read_more(core::kReadBufferInitialBytes, begun, wait);
    if (!ended) co_return std::unexpected(std::move(ended.error()));
    co_return !*ended;
  }

  // One more read of the stream, into what is held, for a message that needs `need` bytes held
  // in all; true at the end of the stream. Reads of a begun message run under the stall and
  // whole-message limits (with a deadline, under that alone).
  boost::asio::awaitable<std::expected<bool, StreamReadError>> read_more(std::size_t need, bool begun,
                                                                         const ReadWait& wait) {
    if (input_ended_) co_return true;
    if (begun && requests_ != nullptr) {
      auto taken = co_await take_request_room(buffer_.grown_size(need), wait);
      if (!taken) co_return std::unexpected(std::move(taken.error()));
    }
    const std::span<char> span = buffer_.room(need);
    auto buffer = boost::asio::buffer(span.data(), span.size());
    boost::system::error_code ec;
    std::size_t got = 0;
    if (wait.deadline) {
      std::tie(ec, got) = co_await read_some_until(socket_, timer_, buffer, *wait.deadline);
      if (ec == boost::asio::error::timed_out) {
        co_return std::unexpected(StreamReadError{StreamReadKind::TimedOut, wait.deadline_text, 0});
      }
    } else if (begun) {
      std::string limit_text;
      const auto whole_by = message_.begun(wait.whole);
      std::tie(ec, got) =
          co_await read_some_of_begun(socket_, timer_, buffer, wait.stall, wait.whole, whole_by, limit_text);
      if (!limit_text.empty()) {
        co_return std::unexpected(StreamReadError{StreamReadKind::TimedOut, std::move(limit_text), 0});
      }
    } else {
      std::tie(ec, got) = co_await socket_.async_read_some(buffer, boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    if (ec == boost::asio::error::eof) {
      input_ended_ = true;
      co_return true;
    }
    if (ec) co_return std::unexpected(StreamReadError{StreamReadKind::Failed, ec.message(), 0});
    buffer_.commit(got);
    co_return false;
  }

  // Whether a whole line of at most `max` bytes is held: serving it needs no read.
  bool holds_line(std::size_t max) { return buffer_.holds_line(max); }
  // Whether the last failed read ended at a message boundary (no byte of a new message held).
  bool ended_cleanly() const { return ended_cleanly_; }
  bool input_ended() const { return input_ended_; }
  std::string_view unread() const { return buffer_.held(); }
  // The bytes held but not yet read by anyone; they leave the reader, whose storage is wiped
  // and freed.
  std::string take_unread() {
    finished();
    return buffer_.take_unread();
  }
  // The buffer's storage, in bytes (what the reader holds of the connection's memory).
  std::size_t capacity() const { return buffer_.capacity(); }
  Socket& socket() { return socket_; }
  boost::asio::steady_timer& timer() { return timer_; }

 private:
  static std::string_view without_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

  // Room in the budget of begun requests for `bytes` of storage in all, taken before they are
  // allocated. A connection that finds none is simply not read until there is (back-pressure,
  // not a refusal), holding what it has; only its message's own limit ends the wait: the
  // handshake's deadline, or the whole-message time from its first byte.
  boost::asio::awaitable<std::expected<void, StreamReadError>> take_request_room(std::uint64_t bytes,
                                                                                const ReadWait& wait) {
    if (bytes <= leased_) co_return std::expected<void, StreamReadError>{};
    const auto until = wait.deadline ? *wait.deadline : message_.begun(wait.whole);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    auto acquiring = requests_->acquire(bytes - leased_, std::max(left, std::chrono::milliseconds{0}));
    auto room = co_await std::move(acquiring);
    if (!room) {
      co_return std::unexpected(StreamReadError{
          StreamReadKind::TimedOut, wait.deadline ? wait.deadline_text : unfinished_request_text(wait.whole), 0});
    }
    leases_.push_back(std::move(*room));
    leased_ = bytes;
    co_return std::expected<void, StreamReadError>{};
  }

  // A message is whole: its clock stops and its room in the budget goes back. (Its storage
  // settles at the next read: the caller still reads the message in place.)
  void finished() {
    message_.finished();
    leases_.clear();
    leased_ = 0;
  }

  Socket& socket_;
  boost::asio::steady_timer timer_;
  core::ReadBuffer buffer_;
  bool input_ended_ = false;
  bool ended_cleanly_ = false;
  MessageDeadline message_;  // the begun message's whole-time clock
  AnswerBudget* requests_ = nullptr;
  std::vector<AnswerBudget::Lease> leases_;  // room of the begun message in `requests_`, by growth
  std::uint64_t leased_ = 0;
};

}  // namespace dravolumen::rpc
