#include "rpc/jsonrpc/newline_jsonrpc.hpp"

#include <array>
#include <cstddef>
#include <cstring>
#include <exception>
#include <optional>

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
#include "rpc/net/stream_reader.hpp"

namespace dravolumen::rpc {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

// A batch answer is written out in pieces once it passes this size, so a huge batch of small
// requests holds one piece of its answer, not all of it.
constexpr std::size_t kNewlineBatchPieceBytes = 64 * 1024;
// An answer buffer grown past this is given back once written, so an idle connection holds a
// small buffer whatever it once carried (the input's buffer follows the same rule).
constexpr std::size_t kNewlineLargeBuffer = core::kReadBufferLargeBytes;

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
        reader_(socket, std::move(prefix), input_ended, options.begun_requests) {}

  asio::awaitable<NewlineResult> run() {
    boost::system::error_code ec;
    // Answers are first offered to the kernel without waiting; only a full send buffer
    // makes a write wait (under the stall deadline).
    socket_.non_blocking(true, ec);
    if (ec) co_return std::unexpected(ec.message());
    const ReadWait wait{std::nullopt, {}, options_.stall_timeout, options_.message_deadline};
    for (;;) {
      // A line already held is served at once; the answers of the lines read at once go out
      // together, before the next read waits.
      std::optional<ReadLine> line = reader_.held_line(held_line_limit());
      if (!line) {
        std::optional<NewlineResult> flushed = flush_at_once();
        if (!flushed) flushed = co_await flush_rest();
        if (!*flushed) co_return std::move(*flushed);
        auto read = co_await reader_.read_line_skipping(held_line_limit(), wait);
        if (!read) {
          if (read.error().kind == StreamReadKind::Ended) co_return co_await flush();
          co_return std::unexpected(std::move(read.error().text));
        }
        line = std::move(*read);
      }
      if (line->overlong) {
        if (auto written = co_await answer_too_large(*line->overlong); !written) co_return written;
        continue;
      }
      std::string_view text = line->text;
      if (!line->last && !text.empty() && text.back() == '\r') text.remove_suffix(1);
      if (auto served = co_await serve_line(text); !served) {
        // The answers before the line that ended the connection still go out (a failed write
        // has dropped its own).
        (void)co_await flush();
        co_return served;
      }
    }
  }

 private:
  // The most bytes a line may hold before its "\n": the limit, and one "\r" that goes with it.
  std::size_t held_line_limit() const { return options_.max_line_bytes + 1; }

  // Writes the answers not yet written, then gives back a buffer grown large. What the kernel
  // takes at once needs no wait; only the rest waits, under the stall limit.
  asio::awaitable<NewlineResult> flush() {
    if (std::optional<NewlineResult> done = flush_at_once()) co_return std::move(*done);
    co_return co_await flush_rest();
  }

  // The answers the kernel did not take at once, written as it makes room (flush_at_once came
  // first).
  asio::awaitable<NewlineResult> flush_rest() {
    const std::string_view rest = std::string_view(out_).substr(offered_);
    NewlineResult written =
        co_await write_rest_within(socket_, reader_.timer(), asio::buffer(rest), options_.stall_timeout);
    answers_written();
    co_return written;
  }

  // The answers not yet written, offered to the kernel once: the outcome when that settles it
  // (all of them taken, or the write failed), none when the rest must wait for room in the
  // send buffer (flush).
  std::optional<NewlineResult> flush_at_once() {
    if (out_.empty()) return NewlineResult{};
    const auto offered = offer_without_waiting(socket_, std::string_view(out_).substr(offered_));
    if (offered && offered_ + *offered < out_.size()) {
      offered_ += *offered;
      return std::nullopt;
    }
    answers_written();
    if (!offered) return std::unexpected(offered.error());
    return NewlineResult{};
  }

  void answers_written() {
    out_.clear();
    offered_ = 0;
    if (out_.capacity() > kNewlineLargeBuffer) give_back_answer();
  }

  // Whether the answers in out_ can wait for the next ones: the loop writes all it holds before
  // it reads again (one send for the answers of one read), unless they fill a batch piece.
  bool answers_wait() const { return out_.size() < kNewlineBatchPieceBytes; }

  // An answer is complete in out_: written now only when it fills a batch piece.
  asio::awaitable<NewlineResult> answered() {
    if (answers_wait()) co_return NewlineResult{};
    co_return co_await flush();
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
    // The usual append line is answered without a tree; its answer is small, never counted.
    if (answer_append_line(line, scope_, append_memory_, out_)) {
      out_.push_back('\n');
      co_return co_await answered();
    }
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
    const std::size_t mark =
        append_text(response, kSerializationFailedLine.substr(0, kSerializationFailedLine.size() - 1));
    AnswerBudget::Lease room;
    if (counted(mark)) {
      // Named before the co_await: GCC 12 destroys temporaries of a co_await expression twice.
      auto taking = take_room(std::move(response), mark);
      room = co_await std::move(taking);
    }
    out_.push_back('\n');
    // A counted answer is larger than a batch piece, so it is written now, while its room is
    // held; the buffer goes before the room does: the next answer let in finds the memory free.
    static_assert(kAnswerBudgetFloor >= kNewlineBatchPieceBytes);
    if (answers_wait()) co_return NewlineResult{};
    co_return co_await flush();
  }

  asio::awaitable<NewlineResult> serve_batch(bj::array& batch) {
    if (batch.empty()) co_return co_await write_value(jsonrpc_empty_batch_response());
    out_.push_back('[');
    std::size_t next_repeat = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      std::uint32_t repeated = 0;
      if (next_repeat < watch_.found.size() && watch_.found[next_repeat].element == i) {
        repeated = watch_.found[next_repeat++].keys;
      }
      JsonRpcResponse response = co_await process_jsonrpc_message(std::move(batch[i]), repeated, scope_);
      batch[i] = nullptr;
      if (i > 0) out_.push_back(',');
      const std::size_t mark = append_text(response, "null");
      AnswerBudget::Lease room;
      if (counted(mark)) {
        auto taking = take_room(std::move(response), mark);
        room = co_await std::move(taking);
      }
      if (out_.size() > kNewlineBatchPieceBytes) {
        // Past a batch piece, so the buffer it grew is given back too.
        if (auto written = co_await flush(); !written) co_return written;
      }
    }
    out_.append("]\n");
    co_return co_await answered();
  }

  // Appends the text of `response` to out_ (`failed` in its place when it cannot be written);
  // where it starts.
  std::size_t append_text(const JsonRpcResponse& response, std::string_view failed) {
    const std::size_t mark = out_.size();
    try {
      append_jsonrpc_response(out_, response);
    } catch (const std::exception&) {
      out_.resize(mark);
      out_.append(failed);
    }
    return mark;
  }

  // Whether the answer written from `mark` on is large enough to take room in the answer budget.
  bool counted(std::size_t mark) const {
    return options_.answers != nullptr && out_.size() - mark > kAnswerBudgetFloor;
  }

  // The room of the counted answer written from `mark` on, taken with its tree freed first;
  // the room comes back with the lease. One that finds no room within the stall time is
  // replaced by the refusal error for its id.
  asio::awaitable<AnswerBudget::Lease> take_room(JsonRpcResponse response, std::size_t mark) {
    const std::size_t size = out_.size() - mark;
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
    const std::size_t mark = out_.size();
    try {
      core::json::append(out_, response);
      out_.push_back('\n');
    } catch (const std::exception&) {
      out_.resize(mark);
      out_.append(kSerializationFailedLine);
    }
    co_return co_await answered();
  }

  Socket& socket_;
  const JsonRpcScope& scope_;
  const NewlineOptions& options_;
  StreamReader<Socket> reader_;
  std::string out_;
  std::size_t offered_ = 0;  // bytes at the start of out_ the kernel has taken already
  core::json::RepeatedKeyWatch watch_{kEnvelopeMembers, {}};
  AppendLineMemory append_memory_;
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
