#include "rpc/handshake/zelq_framing.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/base/crypto.hpp"
#include "rpc/net/stall_io.hpp"

namespace dravolumen::rpc {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kZelqReadChunk = 4096;
// A buffer grown past this for one large message is let go once it is empty again, so an idle
// connection does not keep a 16 MiB frame's room.
constexpr std::size_t kZelqKeptBufferBytes = 64 * 1024;

std::uint32_t zelq_frame_length(const char* header) {
  const auto* b = reinterpret_cast<const unsigned char*>(header);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
}

ZelqIoError zelq_io(ZelqIoKind kind, std::string text) { return {kind, std::move(text)}; }

}  // namespace

ZelqStream::ZelqStream(Socket& socket, std::string already_read, bool input_ended)
    : socket_(socket), timer_(socket.get_executor()), in_(std::move(already_read)), input_ended_(input_ended) {
  end_ = in_.size();
  // Writes are first offered to the kernel without waiting (see write_all_within).
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
}

std::string ZelqStream::take_unread() {
  std::string rest = in_.substr(start_, end_ - start_);
  // What was consumed may hold handshake secrets (the client's MAC); it is wiped, not left behind.
  core::crypto::cleanse(std::span(reinterpret_cast<std::uint8_t*>(in_.data()), in_.size()));
  in_.clear();
  start_ = end_ = 0;
  return rest;
}

void ZelqStream::shutdown_send() {
  boost::system::error_code ignored;
  socket_.shutdown(Socket::shutdown_send, ignored);
}

asio::awaitable<std::expected<bool, ZelqIoError>> ZelqStream::read_more(std::size_t want, bool begun,
                                                                        const ZelqWait& wait) {
  if (input_ended_) co_return true;
  if (start_ == end_) {
    start_ = end_ = 0;
    if (in_.size() > kZelqKeptBufferBytes) std::string().swap(in_);
  } else if (start_ > 0 && in_.size() - end_ < want) {
    std::memmove(in_.data(), in_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (in_.size() - end_ < want) in_.resize(end_ + want);
  auto buffer = asio::buffer(in_.data() + end_, in_.size() - end_);

  boost::system::error_code ec;
  std::size_t got = 0;
  if (wait.deadline) {
    std::tie(ec, got) = co_await read_some_until(socket_, timer_, buffer, *wait.deadline);
    if (ec == asio::error::timed_out) co_return std::unexpected(zelq_io(ZelqIoKind::TimedOut, wait.deadline_text));
  } else if (begun) {
    std::string limit_text;
    const auto whole_by = message_.begun(wait.whole);
    std::tie(ec, got) = co_await read_some_of_begun(socket_, timer_, buffer, wait.stall, wait.whole, whole_by, limit_text);
    if (!limit_text.empty()) co_return std::unexpected(zelq_io(ZelqIoKind::TimedOut, std::move(limit_text)));
  } else {
    std::tie(ec, got) = co_await socket_.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
  }
  if (ec == asio::error::eof) {
    input_ended_ = true;
    co_return true;
  }
  if (ec) co_return std::unexpected(zelq_io(ZelqIoKind::Other, ec.message()));
  end_ += got;
  co_return false;
}

asio::awaitable<std::expected<std::string_view, ZelqIoError>> ZelqStream::read_frame(std::size_t max,
                                                                                     const ZelqWait& wait) {
  ended_cleanly_ = false;
  while (held() < 4) {
    auto ended = co_await read_more(kZelqReadChunk, held() > 0, wait);
    if (!ended) co_return std::unexpected(std::move(ended.error()));
    if (*ended) {
      ended_cleanly_ = held() == 0;
      co_return std::unexpected(zelq_io(ZelqIoKind::UnexpectedEof, "early eof"));
    }
  }
  const std::uint32_t length = zelq_frame_length(in_.data() + start_);
  if (length > max) {
    start_ += 4;
    co_return std::unexpected(
        zelq_io(ZelqIoKind::InvalidData, fmt::format("ZELQ frame too large: {} bytes (max {})", length, max)));
  }
  const std::size_t whole = 4 + static_cast<std::size_t>(length);
  while (held() < whole) {
    auto ended = co_await read_more(std::max(kZelqReadChunk, whole - held()), true, wait);
    if (!ended) co_return std::unexpected(std::move(ended.error()));
    if (*ended) co_return std::unexpected(zelq_io(ZelqIoKind::UnexpectedEof, "early eof"));
  }
  const std::string_view payload(in_.data() + start_ + 4, length);
  start_ += whole;
  message_.finished();
  co_return payload;
}

asio::awaitable<std::expected<std::string_view, ZelqIoError>> ZelqStream::read_line(std::size_t max,
                                                                                    const ZelqWait& wait,
                                                                                    bool end_closes) {
  ended_cleanly_ = false;
  std::size_t scanned = 0;
  for (;;) {
    // The "\n" may stand at most `max` bytes in: the bytes before it, a "\r" included, are the
    // line as it is held.
    const std::size_t window = std::min(held(), max + 1);
    if (window > scanned) {
      const void* found = std::memchr(in_.data() + start_ + scanned, '\n', window - scanned);
      if (found != nullptr) {
        const std::size_t newline = static_cast<std::size_t>(static_cast<const char*>(found) - (in_.data() + start_));
        std::string_view line(in_.data() + start_, newline);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        start_ += newline + 1;
        message_.finished();
        co_return line;
      }
      scanned = window;
    }
    if (held() > max) {
      co_return std::unexpected(
          zelq_io(ZelqIoKind::InvalidData, fmt::format("ZELQ JSON-line too large: {} bytes (max {})", max + 1, max)));
    }
    auto ended = co_await read_more(kZelqReadChunk, held() > 0, wait);
    if (!ended) co_return std::unexpected(std::move(ended.error()));
    if (*ended) {
      if (end_closes) {
        const std::string_view line(in_.data() + start_, held());
        start_ = end_;
        co_return line;
      }
      ended_cleanly_ = held() == 0;
      co_return std::unexpected(zelq_io(ZelqIoKind::UnexpectedEof, "ZELQ JSON-line: connection closed before newline"));
    }
  }
}

asio::awaitable<std::expected<bool, ZelqIoError>> ZelqStream::fill(const ZelqWait& wait) {
  if (held() > 0) co_return true;
  auto ended = co_await read_more(kZelqReadChunk, false, wait);
  if (!ended) co_return std::unexpected(std::move(ended.error()));
  co_return !*ended;
}

asio::awaitable<std::expected<void, ZelqIoError>> ZelqStream::write_all(std::string_view bytes, const ZelqWait& wait) {
  std::chrono::milliseconds limit = wait.stall;
  if (wait.deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wait.deadline - std::chrono::steady_clock::now());
    limit = std::max(left, std::chrono::milliseconds{1});
  }
  auto written = co_await write_all_within(socket_, timer_, bytes, limit);
  if (written) co_return std::expected<void, ZelqIoError>{};
  std::string& text = written.error();
  if (text.starts_with("no progress for")) {
    co_return std::unexpected(zelq_io(ZelqIoKind::TimedOut, wait.deadline ? wait.deadline_text : std::move(text)));
  }
  if (text == "failed to write whole buffer") co_return std::unexpected(zelq_io(ZelqIoKind::WriteZero, std::move(text)));
  co_return std::unexpected(zelq_io(ZelqIoKind::Other, std::move(text)));
}

asio::awaitable<std::expected<void, ZelqIoError>> ZelqStream::write_frame(std::string_view payload,
                                                                          const ZelqWait& wait, std::size_t max) {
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
  out_.push_back(static_cast<char>(length >> 24));
  out_.push_back(static_cast<char>(length >> 16));
  out_.push_back(static_cast<char>(length >> 8));
  out_.push_back(static_cast<char>(length));
  out_.append(payload);
  auto written = co_await write_all(out_, wait);
  if (out_.capacity() > kZelqKeptBufferBytes) std::string().swap(out_);
  co_return written;
}

asio::awaitable<std::expected<void, ZelqIoError>> ZelqStream::write_line(std::string_view bytes,
                                                                         const ZelqWait& wait) {
  out_.assign(bytes);
  out_.push_back('\n');
  auto written = co_await write_all(out_, wait);
  // Lines carry the handshake's challenge and session keys' inputs: wiped once sent.
  core::crypto::cleanse(std::span(reinterpret_cast<std::uint8_t*>(out_.data()), out_.size()));
  if (out_.capacity() > kZelqKeptBufferBytes) std::string().swap(out_);
  co_return written;
}

}  // namespace dravolumen::rpc
