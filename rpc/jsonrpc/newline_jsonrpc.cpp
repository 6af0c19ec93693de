#include "rpc/jsonrpc/newline_jsonrpc.hpp"

#include <array>
#include <cstddef>
#include <cstring>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/base/log_targets.hpp"
#include "core/codec/json.hpp"
#include "core/config/env_config.hpp"
#include "rpc/net/stall_io.hpp"

namespace dravolumen::rpc {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

// A batch answer is written out in pieces once it passes this size, so a huge batch of small
// requests holds one piece of its answer, not all of it.
constexpr std::size_t kNewlineBatchPieceBytes = 64 * 1024;
constexpr std::size_t kNewlineReadChunk = 8192;
// A buffer grown past this by one line or answer is given back once that one is done with, so
// an idle connection holds a small buffer whatever it once carried.
constexpr std::size_t kNewlineLargeBuffer = 64 * 1024;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool newline_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // Eight ASCII bytes at a time: the usual request is all ASCII.
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if ((word & 0x8080808080808080ULL) != 0) break;
      p += 8;
    }
    if (p >= end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < length) return false;
    if (p[1] < low || p[1] > high) return false;
    for (std::size_t i = 2; i < length; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    }
    p += length;
  }
  return true;
}

}  // namespace

// Named, not anonymous: the coroutine frames of the exported functions hold a session.
namespace newline_detail {

template <class Socket>
class NewlineSession {
 public:
  NewlineSession(Socket& socket, std::string prefix, const JsonRpcScope& scope, const NewlineOptions& options,
                 bool input_ended)
      : socket_(socket),
        scope_(scope),
        options_(options),
        timer_(socket.get_executor()),
        in_(std::move(prefix)),
        input_ended_(input_ended) {
    end_ = in_.size();
  }

  asio::awaitable<NewlineResult> run() {
    boost::system::error_code ec;
    // Answers are first offered to the kernel without waiting; only a full send buffer
    // makes a write wait (under the stall deadline).
    socket_.non_blocking(true, ec);
    if (ec) co_return std::unexpected(ec.message());
    for (;;) {
      const char* found = static_cast<const char*>(std::memchr(in_.data() + scanned_, '\n', end_ - scanned_));
      if (found != nullptr) {
        const std::size_t newline = static_cast<std::size_t>(found - in_.data());
        std::string_view line{in_.data() + start_, newline - start_};
        start_ = scanned_ = newline + 1;
        message_.finished();
        if (discarding_) {
          const bool carriage_return = line.empty() ? discard_last_cr_ : line.back() == '\r';
          const std::size_t length = discarded_ + line.size() - (carriage_return ? 1 : 0);
          discarding_ = false;
          if (auto written = co_await answer_too_large(length); !written) co_return written;
        } else {
          if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
          if (auto served = co_await serve_line(line); !served) co_return served;
        }
        release_large_buffers();
        continue;
      }
      scanned_ = end_;
      hold_at_most_limit();

      if (input_ended_) co_return co_await finish_input();
      const bool begun = discarding_ || end_ > start_;
      make_room();
      auto [read_ec, n] = co_await read_some(begun);
      if (read_ec == asio::error::eof) co_return co_await finish_input();
      if (!stalled_.empty()) co_return std::unexpected(stalled_);
      if (read_ec) co_return std::unexpected(read_ec.message());
      end_ += n;
    }
  }

 private:
  // A line whose held part passes limit + 1 bytes is too long whatever ends it; from then on
  // its bytes are only counted.
  void hold_at_most_limit() {
    const std::size_t pending = end_ - start_;
    if (pending == 0) return;
    if (!discarding_ && pending <= options_.max_line_bytes + 1) return;
    discard_last_cr_ = in_[end_ - 1] == '\r';
    discarded_ = (discarding_ ? discarded_ : 0) + pending;
    discarding_ = true;
    start_ = scanned_ = end_ = 0;
  }

  // After a large line or answer: the input buffer goes back to its first size when what it
  // still holds is small (a large rest, the next line already read, waits for a later turn
  // rather than being copied at every line), and the answer buffer is freed.
  void release_large_buffers() {
    if (out_.capacity() > kNewlineLargeBuffer) std::string().swap(out_);
    const std::size_t held = end_ - start_;
    if (in_.size() <= kNewlineLargeBuffer || held > kNewlineLargeBuffer / 2) return;
    std::string kept(std::max(held + kNewlineReadChunk, 2 * kNewlineReadChunk), '\0');
    std::memcpy(kept.data(), in_.data() + start_, held);
    in_.swap(kept);
    scanned_ -= start_;
    start_ = 0;
    end_ = held;
  }

  void make_room() {
    if (start_ > 0) {
      std::memmove(in_.data(), in_.data() + start_, end_ - start_);
      end_ -= start_;
      scanned_ -= start_;
      start_ = 0;
    }
    if (in_.size() - end_ < kNewlineReadChunk) {
      // Doubling, but never past what the longest held line needs.
      const std::size_t cap = options_.max_line_bytes + 2 + kNewlineReadChunk;
      in_.resize(std::max(std::min(in_.size() * 2, cap), end_ + kNewlineReadChunk));
    }
  }

  asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(bool begun) {
    auto buffer = asio::buffer(in_.data() + end_, in_.size() - end_);
    if (!begun) co_return co_await socket_.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
    const auto deadline = message_.begun(options_.message_deadline);
    co_return co_await read_some_of_begun(socket_, timer_, buffer, options_.stall_timeout, options_.message_deadline,
                                          deadline, stalled_);
  }

  // The end of input: a tail that no "\n" closed is a last line, kept whole.
  asio::awaitable<NewlineResult> finish_input() {
    const std::string_view tail{in_.data() + start_, end_ - start_};
    if (discarding_) co_return co_await answer_too_large(discarded_ + tail.size());
    if (!tail.empty()) {
      if (auto served = co_await serve_line(tail); !served) co_return served;
    }
    co_return NewlineResult{};
  }

  asio::awaitable<NewlineResult> answer_too_large(std::size_t length) {
    core::log::kJsonRpcNewline.warn("JSON-RPC line exceeds maximum length, dropping",
                    {{"length", length}, {"limit", options_.max_line_bytes}});
    co_return co_await write_value(jsonrpc_error_response(nullptr, -32600, "Request too large"));
  }

  asio::awaitable<NewlineResult> serve_line(std::string_view line) {
    if (line.size() > options_.max_line_bytes) co_return co_await answer_too_large(line.size());
    if (!newline_valid_utf8(line)) co_return std::unexpected(std::string{"stream did not contain valid UTF-8"});
    if (core::trim_white_space(line).empty()) co_return NewlineResult{};
    // The tree of this line (and of every message of a batch) lives in one arena over the
    // session's buffer, released whole once the answer is written; declared before the tree,
    // it outlives every value built in it. Lines are served one at a time.
    bj::monotonic_resource arena(arena_buffer_.data(), arena_buffer_.size());
    auto parsed = core::json::parse(line, watch_, &arena);
    if (!parsed) {
      const std::string text = jsonrpc_parse_error_text(parsed.error());
      core::log::kJsonRpcNewline.warn("newline JSON-RPC parse error", {{"error", text}});
      co_return co_await write_value(jsonrpc_error_response(nullptr, -32700, "Parse error", text));
    }
    if (bj::array* batch = parsed->if_array()) co_return co_await serve_batch(*batch);
    JsonRpcResponse response = co_await process_jsonrpc_message(
        std::move(*parsed), repeated_envelope_members(watch_, core::json::RepeatedKeys::kWholeText), scope_);
    out_.clear();
    // Named before the co_await: GCC 12 destroys temporaries of a co_await expression twice.
    auto appending =
        append_counted(std::move(response), kSerializationFailedLine.substr(0, kSerializationFailedLine.size() - 1));
    AnswerBudget::Lease room = co_await std::move(appending);
    out_.push_back('\n');
    auto written = co_await write_all(out_);
    // The buffer goes before the room does: the next answer let in finds the memory free.
    give_back_answer();
    co_return written;
  }

  asio::awaitable<NewlineResult> serve_batch(bj::array& batch) {
    if (batch.empty()) co_return co_await write_value(jsonrpc_empty_batch_response());
    out_.assign("[");
    std::size_t next_repeat = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      std::uint32_t repeated = 0;
      if (next_repeat < watch_.found.size() && watch_.found[next_repeat].element == i) {
        repeated = watch_.found[next_repeat++].keys;
      }
      JsonRpcResponse response = co_await process_jsonrpc_message(std::move(batch[i]), repeated, scope_);
      batch[i] = nullptr;
      if (i > 0) out_.push_back(',');
      auto appending = append_counted(std::move(response), "null");
      AnswerBudget::Lease room = co_await std::move(appending);
      if (out_.size() > kNewlineBatchPieceBytes) {
        if (auto written = co_await write_all(out_); !written) co_return written;
        out_.clear();
        give_back_answer();
      }
    }
    out_.append("]\n");
    co_return co_await write_all(out_);
  }

  // Appends the text of `response` to out_ (`failed` in its place when it cannot be written);
  // a large one then takes its room in the answer budget, its tree freed first, and the room
  // comes back with the lease. One that finds no room within the stall time is replaced by
  // the refusal error for its id.
  asio::awaitable<AnswerBudget::Lease> append_counted(JsonRpcResponse response, std::string_view failed) {
    const std::size_t mark = out_.size();
    try {
      append_jsonrpc_response(out_, response);
    } catch (const std::exception&) {
      out_.resize(mark);
      out_.append(failed);
    }
    const std::size_t size = out_.size() - mark;
    if (options_.answers == nullptr || size <= kAnswerBudgetFloor) co_return AnswerBudget::Lease{};
    bj::value id = jsonrpc_response_id(response);
    response = nullptr;
    auto acquiring = options_.answers->acquire(size, options_.stall_timeout);
    auto room = co_await std::move(acquiring);
    if (room) co_return std::move(*room);
    out_.resize(mark);
    core::json::append(out_, jsonrpc_answer_refused(std::move(id), size, *options_.answers, options_.stall_timeout));
    co_return AnswerBudget::Lease{};
  }

  void give_back_answer() {
    if (options_.answers != nullptr) options_.answers->give_back(out_);
  }

  asio::awaitable<NewlineResult> write_value(const bj::value& response) {
    out_.clear();
    try {
      core::json::append(out_, response);
      out_.push_back('\n');
    } catch (const std::exception&) {
      out_.assign(kSerializationFailedLine);
    }
    co_return co_await write_all(out_);
  }

  asio::awaitable<NewlineResult> write_all(std::string_view bytes) {
    co_return co_await write_all_within(socket_, timer_, bytes, options_.stall_timeout);
  }

  Socket& socket_;
  const JsonRpcScope& scope_;
  const NewlineOptions& options_;
  asio::steady_timer timer_;
  MessageDeadline message_;  // of the line being read
  // Input held: bytes [start_, end_) of in_ are unconsumed; no "\n" stands in [start_, scanned_).
  std::string in_;
  std::size_t start_ = 0;
  std::size_t scanned_ = 0;
  std::size_t end_ = 0;
  bool input_ended_ = false;  // the caller read the end of the stream before the loop began
  // An over-long line being counted: its bytes so far and whether the last one was "\r".
  bool discarding_ = false;
  std::size_t discarded_ = 0;
  bool discard_last_cr_ = false;
  std::string stalled_;  // why a read of a begun line gave up
  std::string out_;
  core::json::RepeatedKeyWatch watch_{kEnvelopeMembers, {}};
  alignas(std::max_align_t) std::array<unsigned char, kJsonRpcArenaBytes> arena_buffer_;
};

}  // namespace newline_detail

namespace {

template <class Socket>
asio::awaitable<NewlineResult> newline_serve(Socket& socket, std::string prefix, const JsonRpcScope& scope,
                                             const NewlineOptions& options, bool input_ended) {
  newline_detail::NewlineSession<Socket> session{socket, std::move(prefix), scope, options, input_ended};
  auto result = co_await session.run();
  co_return result;
}

}  // namespace

asio::awaitable<NewlineResult> serve_newline_jsonrpc(asio::local::stream_protocol::socket& socket, std::string prefix,
                                                     const JsonRpcScope& scope, const NewlineOptions& options,
                                                     bool input_ended) {
  return newline_serve(socket, std::move(prefix), scope, options, input_ended);
}

asio::awaitable<NewlineResult> serve_newline_jsonrpc(asio::ip::tcp::socket& socket, std::string prefix,
                                                     const JsonRpcScope& scope, const NewlineOptions& options,
                                                     bool input_ended) {
  return newline_serve(socket, std::move(prefix), scope, options, input_ended);
}

}  // namespace dravolumen::rpc
