// The response is framed here rather than by Boost.Beast's parser: the providers' contract
// admits responses Beast refuses (a status line whose code does not read counts as status 0,
// a head that is not UTF-8 is the caller's to report), so only the body framing is read, on
// the raw bytes, and everything else is left to the caller.
#include "core/clients/transport/http_exchange.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "core/base/overloaded.hpp"

namespace dravolumen::core {
namespace {

constexpr std::string_view kHttpBoundary = "\r\n\r\n";
// A chunk-size line longer than this is no chunk-size line.
constexpr std::size_t kHttpMaxChunkLine = 1024;

// Spelled out instead of calling std::isspace, so the result does not depend on the locale, and a
// negative char needs no cast.
bool http_is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view http_trimmed(std::string_view text) {
  while (!text.empty() && http_is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && http_is_space(text.back())) text.remove_suffix(1);
  return text;
}

bool http_iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has. The
  // casts are needed since std::tolower is undefined for negative values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// What the header fields say about the end of the body.
struct HttpBodyFraming {
  // Stays empty when the field is absent or does not read as a number; the end of the stream then
  // ends the body, unless it is chunked.
  std::optional<std::size_t> content_length;
  bool chunked = false;
};

// The search starts behind the first line feed, which skips the status line. Lines are split at
// "\n" alone, and trimming removes the "\r" left at the end of a value. Lines without a colon are
// passed over.
HttpBodyFraming http_body_framing(std::string_view head) {
  HttpBodyFraming framing;
  std::size_t at = head.find('\n');
  while (at != std::string_view::npos) {
    const std::size_t start = at + 1;
    at = head.find('\n', start);
    const std::string_view line = head.substr(start, at == std::string_view::npos ? head.npos : at - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = http_trimmed(line.substr(0, colon));
    const std::string_view value = http_trimmed(line.substr(colon + 1));
    if (http_iequals(name, "content-length")) {
      std::size_t length = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      // The whole value must be digits: "12 34" or "-1" changes nothing, as if the field had not
      // been sent.
      if (ec == std::errc{} && end == value.data() + value.size() && !value.empty()) framing.content_length = length;
    } else if (http_iequals(name, "transfer-encoding")) {
      // The last coding decides; "gzip, chunked" is still chunked on the wire.
      const std::size_t comma = value.rfind(',');
      const std::string_view last = http_trimmed(comma == std::string_view::npos ? value : value.substr(comma + 1));
      framing.chunked = http_iequals(last, "chunked");
    }
  }
  return framing;
}

// Decodes a chunked body as its bytes arrive; `feed` is called with everything read after the
// boundary so far and carries on where it stopped.
class HttpChunkedDecoder {
 public:
  // NeedMore asks for another call once more bytes have arrived; the other three end the decoding.
  enum class Step { NeedMore, Done, Malformed, TooLong };

  explicit HttpChunkedDecoder(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  // pos_ moves past complete pieces only, so after NeedMore the next call reads the current size
  // line again; raw must be the same bytes with more appended. For "4\r\nWiki\r\n0\r\n\r\n" pos_
  // goes from 0 to 9 after the chunk and to 12 after the zero size, where the empty line gives
  // Done.
  Step feed(std::string_view raw) {
    for (;;) {
      const std::size_t eol = raw.find("\r\n", pos_);
      if (eol == std::string_view::npos) {
        // With no line end in sight, up to 1024 pending bytes may still become a line. More than
        // that is refused, so a peer cannot keep the decoder waiting for a line end forever.
        return raw.size() - pos_ > kHttpMaxChunkLine ? Step::Malformed : Step::NeedMore;
      }
      if (last_seen_) {  // trailer fields, up to the empty line
        const bool end = eol == pos_;
        pos_ = eol + 2;
        if (end) return Step::Done;
        continue;
      }
      std::string_view size_text = raw.substr(pos_, eol - pos_);
      // Chunk extensions after ";" are dropped: "1a;x=y" is read as hexadecimal 1a, 26 bytes.
      size_text = http_trimmed(size_text.substr(0, size_text.find(';')));
      std::size_t size = 0;
      const auto [end, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
      // For a number that is too large, from_chars still moves end past all its digits. Such a
      // size therefore passes this test and becomes TooLong below, not Malformed.
      if (size_text.empty() || ec == std::errc::invalid_argument || end != size_text.data() + size_text.size()) {
        return Step::Malformed;
      }
      // This must come before size + 2 is computed below, since a huge size could wrap around
      // there and seem to fit.
      if (ec == std::errc::result_out_of_range || size > max_bytes_) return Step::TooLong;
      if (size == 0) {
        last_seen_ = true;
        pos_ = eol + 2;
        continue;
      }
      const std::size_t data = eol + 2;
      // A chunk is taken only when its data and closing line end are all there, so body_ never
      // holds part of a chunk.
      if (raw.size() - data < size + 2) return Step::NeedMore;
      if (raw.substr(data + size, 2) != "\r\n") return Step::Malformed;
      body_.append(raw.substr(data, size));
      pos_ = data + size + 2;
    }
  }

  // A peer that closes after the last chunk without the final empty line still sent it all.
  bool complete_at_end() const { return last_seen_; }
  // Moves the body out, so it can be taken once.
  std::string take() { return std::move(body_); }

 private:
  std::size_t max_bytes_;
  std::size_t pos_ = 0;
  bool last_seen_ = false;
  std::string body_;
};

HttpExchangeError http_read_error(StreamIoError io) { return {HttpExchangeError::Stage::Read, std::move(io)}; }

HttpExchangeError http_too_long() { return http_read_error(StreamIoError{StreamIoError::Kind::TooLong, {}}); }

// Each round first tests whether the bytes at hand complete the response and reads only if they do
// not. In the other order, a response that arrived in one piece would wait for a peer that keeps
// the connection open. Chunked framing is tested first and so wins over a Content-Length.
std::expected<HttpResponse, HttpExchangeError> http_read_response(int fd, const HttpExchangeLimits& limits) {
  const StreamDeadline deadline = stream_deadline_after(limits.read_timeout, limits.stop);
  std::string raw;
  raw.reserve(4096);
  std::optional<std::size_t> body_start;
  HttpBodyFraming framing;
  std::optional<HttpChunkedDecoder> chunks;
  HttpResponse response;

  auto split = [&](std::string body) {
    response.has_boundary = body_start.has_value();
    // body_start lies behind the four boundary bytes, so they are subtracted to end the head
    // before them.
    if (body_start) response.head = raw.substr(0, *body_start - kHttpBoundary.size());
    response.body = std::move(body);
    return response;
  };

  char buffer[8192];
  for (;;) {
    if (chunks) {
      // The view is made anew each round because append() may move the buffer; the decoder keeps
      // an offset, not a pointer.
      switch (chunks->feed(std::string_view(raw).substr(*body_start))) {
        case HttpChunkedDecoder::Step::Done: return split(chunks->take());
        case HttpChunkedDecoder::Step::Malformed:
          return std::unexpected(HttpExchangeError{HttpExchangeError::Stage::MalformedChunked, {}});
        case HttpChunkedDecoder::Step::TooLong: return std::unexpected(http_too_long());
        case HttpChunkedDecoder::Step::NeedMore: break;
      }
    } else if (body_start && framing.content_length && raw.size() - *body_start >= *framing.content_length) {
      // Bytes beyond the announced length are dropped.
      return split(raw.substr(*body_start, *framing.content_length));
    }

    auto n = stream_read_some(fd, buffer, sizeof buffer, deadline);
    if (!n) return std::unexpected(http_read_error(std::move(n.error())));
    if (*n == 0) {
      if (chunks) {
        if (!chunks->complete_at_end()) {
          return std::unexpected(HttpExchangeError{HttpExchangeError::Stage::MalformedChunked, {}});
        }
        return split(chunks->take());
      }
      // raw may be moved away only when no boundary was found, because split() otherwise still
      // cuts the head out of it.
      return split(body_start ? raw.substr(*body_start) : std::move(raw));
    }
    // The limit counts head, body and chunk framing together, and is tested before the append so
    // that raw never grows past it.
    if (raw.size() + *n > limits.max_response_bytes) return std::unexpected(http_too_long());
    const std::size_t scanned = raw.size();
    raw.append(buffer, *n);
    if (!body_start) {
      // The boundary may straddle two reads, so the search steps back three bytes: with 100 bytes
      // already held it starts at 97, and earlier bytes are not scanned again.
      const std::size_t from = scanned >= kHttpBoundary.size() - 1 ? scanned - (kHttpBoundary.size() - 1) : 0;
      const std::size_t boundary = raw.find(kHttpBoundary, from);
      if (boundary != std::string::npos) {
        body_start = boundary + kHttpBoundary.size();
        // In any other mode framing stays empty, and the body runs to the end of the stream
        // whatever the header fields say.
        if (limits.framing == HttpFraming::Message) {
          framing = http_body_framing(std::string_view(raw).substr(0, boundary));
          if (framing.chunked) chunks.emplace(limits.max_response_bytes);
        }
      }
    }
  }
}

}  // namespace

std::string http_host_value(const TransportEndpoint& endpoint) {
  return std::visit(Overloaded{
                        [](const endpoint::Tcp& tcp) { return fmt::format("{}:{}", tcp.host, tcp.port); },
                        [](const endpoint::Uds& uds) { return uds.path; },
                        [](const endpoint::MeshRelay&) { return std::string("mesh-relay"); },
                    },
                    endpoint);
}

std::string http_post_head(std::string_view target, std::string_view host, std::size_t body_size) {
  // "Connection: close" asks the peer to end the stream after its response, which is what
  // completes a body without length or chunks.
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: "
      "close\r\n\r\n",
      target, host, body_size);
}

std::expected<HttpResponse, HttpExchangeError> http_post_exchange(int fd, std::string_view target,
                                                                  std::string_view host, std::string_view body,
                                                                  const HttpExchangeLimits& limits) {
  const std::string head = http_post_head(target, host, body.size());
  // Head and body share this one deadline, while the read time-out starts in http_read_response,
  // after the write. The two writes report different stages, so the caller can tell how far the
  // request got.
  const StreamDeadline write_deadline{limits.write_deadline, limits.stop};
  if (auto written = stream_write_all(fd, head, write_deadline); !written) {
    return std::unexpected(HttpExchangeError{HttpExchangeError::Stage::HeadWrite, std::move(written.error())});
  }
  if (auto written = stream_write_all(fd, body, write_deadline); !written) {
    return std::unexpected(HttpExchangeError{HttpExchangeError::Stage::BodyWrite, std::move(written.error())});
  }
  return http_read_response(fd, limits);
}

// Reads the second word of the first line: "HTTP/1.1 200 OK" gives 200. The first word is skipped
// unread. A missing code, "20x" or a number beyond 16 bits gives 0.
std::uint16_t http_status_of(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto next_piece = [&line]() {
    while (!line.empty() && http_is_space(line.front())) line.remove_prefix(1);
    std::size_t end = 0;
    while (end < line.size() && !http_is_space(line[end])) ++end;
    const std::string_view piece = line.substr(0, end);
    line.remove_prefix(end);
    return piece;
  };
  next_piece();
  std::string_view code = next_piece();
  // from_chars accepts no plus sign, so it is removed here and "+200" reads as 200.
  if (!code.empty() && code.front() == '+') code.remove_prefix(1);
  std::uint16_t status = 0;
  const auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
  if (code.empty() || ec != std::errc{} || end != code.data() + code.size()) return 0;
  return status;
}

}  // namespace dravolumen::core
