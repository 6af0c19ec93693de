#include "rpc/http/http_connection.hpp"

#include <ctime>
#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/codec/json.hpp"
#include "rpc/jsonrpc/request_processing.hpp"
#include "core/base/log_targets.hpp"
#include "rpc/net/stall_io.hpp"

namespace dravolumen::rpc {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

std::string http_date(std::int64_t unix_seconds) {
  static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t time = static_cast<std::time_t>(unix_seconds);
  std::tm parts{};
  ::gmtime_r(&time, &parts);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[parts.tm_wday], parts.tm_mday,
                     kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
}

// Named, not anonymous: the coroutine frame of the exported function holds a session.
namespace http_connection_detail {

constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t kHttpReadChunk = 8192;
constexpr std::size_t kHttpDrainLimit = 2 * kHttpBodyLimit;
// A read buffer grown past this by one request is given back once it has been read.
constexpr std::size_t kHttpLargeBuffer = 64 * 1024;

std::string_view text_of(beast::string_view text) { return {text.data(), text.size()}; }

using HttpResult = std::expected<void, std::string>;
// What one request left: go on with the next, or the connection's end.
using HttpStep = std::expected<bool, std::string>;

class HttpSession {
 public:
  HttpSession(asio::ip::tcp::socket& socket, std::string prefix, const HttpRouter& router, CallerOrigin origin,
              const HttpConnectionOptions& options)
      : socket_(socket), router_(router), origin_(origin), options_(options), timer_(socket.get_executor()) {
    const std::size_t copied = asio::buffer_copy(buffer_.prepare(prefix.size()), asio::buffer(prefix));
    buffer_.commit(copied);
  }

  asio::awaitable<HttpResult> run() {
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
    if (ec) co_return std::unexpected(ec.message());
    auto preface = co_await refuse_http2();
    if (!preface) co_return std::unexpected(preface.error());
    for (;;) {
      auto step = co_await serve_one();
      if (!step) co_return std::unexpected(step.error());
      if (!*step) co_return HttpResult{};
    }
  }

 private:
  std::string_view held() const {
    const auto data = buffer_.data();
    return {static_cast<const char*>(data.data()), data.size()};
  }

  // Reads more bytes into the buffer: without a deadline while nothing of a request is held.
  asio::awaitable<boost::system::error_code> read_more(bool begun) {
    // The end is remembered: a read after it would wait for a readiness edge that already came.
    if (ended_) co_return boost::system::error_code{asio::error::eof};
    auto space = buffer_.prepare(kHttpReadChunk);
    std::tuple<boost::system::error_code, std::size_t> outcome;
    if (begun) {
      const auto deadline = message_.begun(options_.message_deadline);
      outcome = co_await read_some_of_begun(socket_, timer_, space, options_.stall_timeout, options_.message_deadline,
                                            deadline, limit_text_);
      if (std::get<0>(outcome) == asio::error::timed_out) co_return std::get<0>(outcome);
    } else {
      outcome = co_await socket_.async_read_some(space, asio::as_tuple(asio::use_awaitable));
    }
    buffer_.commit(std::get<1>(outcome));
    if (std::get<0>(outcome) == asio::error::eof) ended_ = true;
    co_return std::get<0>(outcome);
  }

  std::string read_error_text(const boost::system::error_code& ec) const {
    if (ec == asio::error::timed_out) return limit_text_;
    return ec.message();
  }

  // Reads for as long as the bytes agree with the HTTP/2 preface; all of it is then refused.
  asio::awaitable<HttpResult> refuse_http2() {
    for (;;) {
      const std::string_view have = held();
      const std::size_t compared = std::min(have.size(), kHttp2Preface.size());
      if (have.substr(0, compared) != kHttp2Preface.substr(0, compared)) co_return HttpResult{};
      if (compared == kHttp2Preface.size()) co_return std::unexpected(std::string{"HTTP/2 is not supported"});
      const auto ec = co_await read_more(!have.empty());
      if (ec == asio::error::eof) co_return HttpResult{};  // the parser sees the end
      if (ec) co_return std::unexpected(read_error_text(ec));
    }
  }

  asio::awaitable<HttpStep> serve_one() {
    http::request_parser<http::string_body> parser;
    parser.eager(true);
    parser.body_limit(kHttpBodyLimit);
    bool header_seen = false;
    bool line_skipped = false;
    for (;;) {
      if (!line_skipped && buffer_.size() > 0 && !parser.got_some()) {
        // One empty line before a request line is skipped, as HTTP/1.1 asks of a server (a
        // client may end the body before with an extra CRLF); a lone CR waits for what follows.
        const std::string_view have = held();
        const std::size_t empty_line = have.starts_with("\r\n") ? 2 : have.starts_with('\n') ? 1 : 0;
        if (have != "\r") {
          buffer_.consume(empty_line);
          line_skipped = true;
        }
      }
      if (buffer_.size() > 0 && (line_skipped || parser.got_some())) {
        beast::error_code ec;
        const std::size_t used = parser.put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec == http::error::need_more) ec = {};
        if (ec) co_return co_await refuse(parser, ec);
        if (!header_seen && parser.is_header_done()) {
          header_seen = true;
          if (auto continued = co_await continue_if_expected(parser); !continued) {
            co_return std::unexpected(continued.error());
          }
        }
        if (parser.is_done()) break;
        if (used > 0 && buffer_.size() > 0) continue;
      }
      const bool begun = parser.got_some() || buffer_.size() > 0;
      const auto ec = co_await read_more(begun);
      if (ec == asio::error::eof) {
        // Closed between requests, or after a lone CR that no request followed: the parser has
        // nothing to end, and the held CR is no request to answer.
        if (!parser.got_some()) co_return false;
        beast::error_code end;
        parser.put_eof(end);
        if (!end) break;
        co_return co_await refuse(parser, end);
      }
      if (ec) co_return std::unexpected(read_error_text(ec));
    }
    message_.finished();
    if (buffer_.capacity() > kHttpLargeBuffer) buffer_.shrink_to_fit();
    co_return co_await answer(parser.release());
  }

  asio::awaitable<HttpResult> continue_if_expected(const http::request_parser<http::string_body>& parser) {
    const auto& request = parser.get();
    if (parser.is_done() || request.version() < 11) co_return HttpResult{};
    const auto expect = request[http::field::expect];
    if (!beast::iequals(expect, "100-continue")) co_return HttpResult{};
    co_return co_await write_all_within(socket_, timer_, "HTTP/1.1 100 Continue\r\n\r\n", options_.stall_timeout);
  }

  asio::awaitable<HttpStep> answer(http::request<http::string_body> request) {
    core::log::kJsonRpcHttp.trace("HTTP request", {{"method", text_of(request.method_string())},
                                      {"uri", text_of(request.target())},
                                      {"version", fmt::format("HTTP/{}.{}", request.version() / 10, request.version() % 10)}});
    const HttpRoute route = http_route_of(text_of(request.method_string()), text_of(request.target()));
    HttpResponse response;
    AnswerBudget::Lease room;
    if (route == HttpRoute::RpcPost) {
      auto handled = router_.handle_rpc_post(std::move(request.body()), origin_);
      response = co_await std::move(handled);
      auto counting = take_room(response);
      room = co_await std::move(counting);
    } else {
      response = router_.answer(route);
    }
    const bool keep_alive = request.keep_alive();
    const bool large = response.body.size() > kAnswerBudgetFloor;
    auto written = co_await write_response(response, request.version(), keep_alive);
    // The body is gone with the written response; its memory goes back before the room does.
    if (large && options_.answers != nullptr) options_.answers->return_memory();
    room.reset();
    if (!written) co_return std::unexpected(written.error());
    if (!keep_alive) co_return end_persistence();
    co_return true;
  }

  // A large JSON-RPC answer takes its room in the answer budget; one that finds none within the
  // stall time is replaced by the refusal error (the body is not read again for its id).
  asio::awaitable<AnswerBudget::Lease> take_room(HttpResponse& response) {
    const std::size_t size = response.body.size();
    if (options_.answers == nullptr || size <= kAnswerBudgetFloor) co_return AnswerBudget::Lease{};
    auto acquiring = options_.answers->acquire(size, options_.stall_timeout);
    auto room = co_await std::move(acquiring);
    if (room) co_return std::move(*room);
    options_.answers->give_back(response.body);
    response.body =
        core::json::serialize(jsonrpc_answer_refused(nullptr, size, *options_.answers, options_.stall_timeout));
    co_return AnswerBudget::Lease{};
  }

  // A request refused before it reached the router: an over-long body gets 413 on the route (the
  // route's own answer elsewhere), a body that breaks off 400 with the reason, anything else
  // "400 Bad Request"; then the connection closes.
  asio::awaitable<HttpStep> refuse(const http::request_parser<http::string_body>& parser, beast::error_code ec) {
    const auto& request = parser.get();
    const bool header_known = parser.is_header_done() || ec == http::error::body_limit;
    const HttpRoute route = header_known ? http_route_of(text_of(request.method_string()), text_of(request.target())) : HttpRoute::NotFound;
    std::optional<HttpResponse> response;
    if (ec == http::error::body_limit) {
      response = route == HttpRoute::RpcPost ? router_.body_too_large() : router_.answer(route);
    } else if (parser.is_header_done() && route == HttpRoute::RpcPost) {
      response = router_.body_unreadable(ec.message());
    } else {
      response.emplace();
      response->status = 400;
    }
    const unsigned version = header_known ? request.version() : 11;
    // The peer may be gone already (a body cut short); the reason below is what ended it.
    (void)co_await write_response(*response, version, false);
    end_persistence();
    co_await drain_input();
    co_return std::unexpected(ec.message());
  }

  // After a refusal the rest of what the peer sends (the body of a refused request) is read and
  // dropped until it closes, stalls or has sent kHttpDrainLimit bytes: closing with unread
  // input would reset the connection and could destroy the answer before the peer read it.
  asio::awaitable<void> drain_input() {
    std::size_t drained = 0;
    while (drained < kHttpDrainLimit) {
      buffer_.clear();
      const auto ec = co_await read_more(true);
      if (ec) co_return;
      drained += buffer_.size();
    }
  }

  bool end_persistence() {
    boost::system::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_send, ignored);
    return false;
  }

  // Takes the answer's body; a small one goes out with the header in one write.
  asio::awaitable<HttpResult> write_response(HttpResponse& answer, unsigned version, bool keep_alive) {
    http::response<http::string_body> response{static_cast<http::status>(answer.status), version};
    for (const auto& [name, value] : answer.headers) response.set(name, value);
    response.set(http::field::date, http_date(std::time(nullptr)));
    response.body() = std::move(answer.body);
    response.keep_alive(keep_alive);
    response.prepare_payload();
    out_.clear();
    http::response_serializer<http::string_body> serializer{response};
    serializer.split(true);
    beast::error_code ec;
    do {
      serializer.next(ec, [&](beast::error_code&, const auto& buffers) {
        for (const auto piece : beast::buffers_range_ref(buffers)) {
          out_.append(static_cast<const char*>(piece.data()), piece.size());
        }
        serializer.consume(beast::buffer_bytes(buffers));
      });
    } while (!ec && !serializer.is_header_done());
    if (ec) co_return std::unexpected(ec.message());
    const std::string& body = response.body();
    if (body.size() <= kHttpReadChunk) {
      out_.append(body);
      co_return co_await write_all_within(socket_, timer_, out_, options_.stall_timeout);
    }
    auto header = co_await write_all_within(socket_, timer_, out_, options_.stall_timeout);
    if (!header) co_return header;
    co_return co_await write_all_within(socket_, timer_, body, options_.stall_timeout);
  }

  asio::ip::tcp::socket& socket_;
  const HttpRouter& router_;
  CallerOrigin origin_;
  const HttpConnectionOptions& options_;
  asio::steady_timer timer_;
  MessageDeadline message_;  // of the request being read, from the first byte of it
  std::string limit_text_;   // why a read of a begun request gave up
  beast::flat_buffer buffer_;
  std::string out_;
  bool ended_ = false;
};

}  // namespace http_connection_detail

asio::awaitable<std::expected<void, std::string>> serve_http_connection(asio::ip::tcp::socket& socket,
                                                                      std::string prefix, const HttpRouter& router,
                                                                      CallerOrigin origin,
                                                                      const HttpConnectionOptions& options) {
  http_connection_detail::HttpSession session{socket, std::move(prefix), router, origin, options};
  auto result = co_await session.run();
  co_return result;
}

}  // namespace dravolumen::rpc
