#pragma once

// HTTP/1.1 on a fake's connection: reading one request the way a plain server does (the head
// up to the empty line, then a Content-Length body or a chunked one), and the replies the
// fakes send, well-formed or deliberately not.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "blackbox/fake_siblings/recording_server.hpp"

namespace dravolumen::fake_siblings {

struct HttpRequest {
  std::size_t connection = 0;  // the index of the connection it came on
  std::string head;  // the request line and the headers, through the final CR LF CR LF
  std::string body;  // decoded (chunks joined)
  std::string request_line;  // without its CR LF, e.g. "POST /rpc HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent

  // The first header of that name (compared without regard to ASCII case).
  std::optional<std::string> header(std::string_view name) const;
};

// Reads one request; none when the peer ends before a whole one, or its head cannot be read.
std::optional<HttpRequest> read_http_request(Connection& connection);

// A complete response: status line, Content-Type application/json, Content-Length, Connection
// close, then the body.
std::string http_response(int status, std::string_view body, std::string_view reason = "");
// The same body in chunked transfer coding (one chunk, then the last chunk).
std::string http_chunked_response(int status, std::string_view body);

// What an HTTP fake does with one request.
struct HttpReply {
  std::string bytes;  // sent as they are
  enum class After { Close, Hold, Reset } after = After::Close;
};

}  // namespace dravolumen::fake_siblings
