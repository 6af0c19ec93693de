/*
 * Carries the handshake channel's frames and lines over one socket. Reads are handed to the stream
 * reader, whose failures come back reworded as this channel's errors; read_frame and read_line
 * also copy the reader's clean-end flag after each call. Writes are assembled in the one output
 * buffer, then sent by write_all, which borrows the reader's timer for its limit. Because both
 * writers share that buffer, one write must have finished before the next begins.
 */
#include "rpc/handshake/zelq_framing.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/base/crypto.hpp"

namespace dravolumen::rpc {
namespace {

namespace asio = boost::asio;

// Writes grown past this for one large message are let go once sent, so an idle connection
// does not keep a 16 MiB frame's room.
constexpr std::size_t kZelqKeptBufferBytes = core::kReadBufferLargeBytes;

ZelqIoError zelq_io(ZelqIoKind kind, std::string text) { return {kind, std::move(text)}; }

// A failed read of the reader, in this channel's words; `too_large` words TooLarge.
ZelqIoError zelq_read_error(StreamReadError error, std::string ended_text, std::string too_large) {
  // No default label: a kind added to the reader falls through to Other with the reader's own
  // text, just as Failed does.
  switch (error.kind) {
    case StreamReadKind::Ended:
      return zelq_io(ZelqIoKind::UnexpectedEof, std::move(ended_text));
    case StreamReadKind::TooLarge:
      return zelq_io(ZelqIoKind::InvalidData, std::move(too_large));
    case StreamReadKind::TimedOut:
      return zelq_io(ZelqIoKind::TimedOut, std::move(error.text));
    case StreamReadKind::Failed:
      break;
  }
  return zelq_io(ZelqIoKind::Other, std::move(error.text));
}

}  // namespace

ZelqStream::ZelqStream(Socket& socket, std::string already_read, bool input_ended, AnswerBudget* requests)
    : socket_(socket), reader_(socket, std::move(already_read), input_ended, requests) {
  // Writes are first offered to the kernel without waiting (see write_all_within).
  boost::system::error_code ignored;
  // Set for the socket itself, so it stays in force for whoever uses the socket after this stream.
  // A failure to set it is dropped here.
  socket_.non_blocking(true, ignored);
}

void ZelqStream::shutdown_send() {
  boost::system::error_code ignored;
  socket_.shutdown(Socket::shutdown_send, ignored);
}

asio::awaitable<std::expected<std::string_view, ZelqIoError>> ZelqStream::read_frame(std::size_t max,
                                                                                     const ZelqWait& wait) {
  auto frame = co_await reader_.read_frame(max, wait);
  ended_cleanly_ = reader_.ended_cleanly();
  if (frame) co_return *frame;
  // Taken before the error is moved from: the arguments of the call below are evaluated in no
  // fixed order, so the format call must not read the error itself.
  const std::uint64_t length = frame.error().length;
  co_return std::unexpected(zelq_read_error(std::move(frame.error()), "early eof",
                                            fmt::format("ZELQ frame too large: {} bytes (max {})", length, max)));
}

asio::awaitable<std::expected<std::string_view, ZelqIoError>> ZelqStream::read_line(std::size_t max,
                                                                                    const ZelqWait& wait,
                                                                                    bool end_closes) {
  auto line = co_await reader_.read_line(max, wait, end_closes);
  ended_cleanly_ = reader_.ended_cleanly();
  if (line) co_return *line;
  // The size reported is the first one over the limit, not the line's real length: with max 65536
  // the text says 65537 bytes.
  co_return std::unexpected(zelq_read_error(std::move(line.error()), "ZELQ JSON-line: connection closed before newline",
                                            fmt::format("ZELQ JSON-line too large: {} bytes (max {})", max + 1, max)));
}

asio::awaitable<std::expected<bool, ZelqIoError>> ZelqStream::fill(const ZelqWait& wait) {
  auto filled = co_await reader_.fill(wait);
  // Unlike the two reads above, this leaves ended_cleanly_ as it was. The end of the stream is the
  // value false, not an error.
  if (!filled) co_return std::unexpected(zelq_read_error(std::move(filled.error()), "early eof", {}));
  co_return *filled;
}

asio::awaitable<std::expected<void, ZelqIoError>> ZelqStream::write_all(std::string_view bytes, const ZelqWait& wait) {
  std::chrono::milliseconds limit = wait.stall;
  if (wait.deadline) {
    // A deadline replaces the stall limit altogether. The time left is rounded up, so 0.3 ms
    // becomes 1 ms, and a deadline already past gives zero or less, which the next line raises to
    // 1 ms: the write is still attempted.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wait.deadline - std::chrono::steady_clock::now());
    limit = std::max(left, std::chrono::milliseconds{1});
  }
  auto written = co_await write_all_within(socket_, reader_.timer(), bytes, limit);
  if (written) co_return std::expected<void, ZelqIoError>{};
  std::string& text = written.error();
  // The kind is recognised by the wording of write_all_within, so these two texts must stay in
  // step with it; a changed text would be reported as Other. Under a deadline the caller's own
  // text replaces the stall text.
  if (text.starts_with("no progress for")) {
    co_return std::unexpected(zelq_io(ZelqIoKind::TimedOut, wait.deadline ? wait.deadline_text : std::move(text)));
  }
  if (text == "failed to write whole buffer") co_return std::unexpected(zelq_io(ZelqIoKind::WriteZero, std::move(text)));
  co_return std::unexpected(zelq_io(ZelqIoKind::Other, std::move(text)));
}

asio::awaitable<std::expected<void, ZelqIoError>> ZelqStream::write_frame(std::string_view payload,
                                                                          const ZelqWait& wait, std::size_t max) {
  // Checked before the cast to 32 bits, which would otherwise cut the length short: 2^32 + 5 would
  // be announced as 5. It comes ahead of the max check, so such a payload gets this text whatever
  // max is.
  if (payload.size() > 0xFFFF'FFFFu) {
    co_return std::unexpected(
        zelq_io(ZelqIoKind::InvalidData, fmt::format("ZELQ frame payload too large: {} bytes", payload.size())));
  }
  if (payload.size() > max) {
    co_return std::unexpected(
        zelq_io(ZelqIoKind::InvalidData, fmt::format("ZELQ frame too large: {} bytes (max {})", payload.size(), max)));
  }
  const auto length = static_cast<std::uint32_t>(payload.size());
  out_.clear();
  out_.reserve(4 + payload.size());
  // Most significant byte first: a payload of 300 bytes (0x12C) is announced as 00 00 01 2C. Each
  // cast keeps only the low eight bits of the shifted value.
  out_.push_back(static_cast<char>(length >> 24));
  out_.push_back(static_cast<char>(length >> 16));
  out_.push_back(static_cast<char>(length >> 8));
  out_.push_back(static_cast<char>(length));
  out_.append(payload);
  auto written = co_await write_all(out_, wait);
  // Swapping with an empty string gives the storage back, where clear() would keep the capacity.
  // It is done whether or not the write succeeded.
  if (out_.capacity() > kZelqKeptBufferBytes) std::string().swap(out_);
  co_return written;
}

asio::awaitable<std::expected<void, ZelqIoError>> ZelqStream::write_line(std::string_view bytes,
                                                                         const ZelqWait& wait) {
  // The bytes must hold no "\n" of their own, or the peer would see the line end there. No size
  // limit is applied here, unlike in write_frame.
  out_.assign(bytes);
  out_.push_back('\n');
  auto written = co_await write_all(out_, wait);
  // Lines carry the handshake's challenge and session keys' inputs: wiped once sent.
  core::crypto::cleanse(std::span(reinterpret_cast<std::uint8_t*>(out_.data()), out_.size()));
  // Must follow the wipe, since the swap returns the storage to the allocator with whatever it
  // still holds. A smaller buffer is kept, and the next write starts it afresh.
  if (out_.capacity() > kZelqKeptBufferBytes) std::string().swap(out_);
  co_return written;
}

}  // namespace dravolumen::rpc
