/*
 * Parses one HTTP request from a connection and builds response texts. read_http_request reads the
 * head first, splits it into request line and headers, and then uses those headers to choose
 * between a chunked body, a sized body or none. Input that ends early or has an unreadable size
 * yields nullopt instead of a partial request. The response builders only return strings; writing
 * them and closing the connection is left to the caller.
 */
#include "blackbox/fake_siblings/fake_http.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace dravolumen::fake_siblings {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values other than EOF, which a plain char above 127
           // can be, hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Also drops a trailing CR, which read_chunked relies on: the size line still carries its line
// ending when it gets here.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

std::string_view reason_for(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

std::optional<std::string> read_chunked(Connection& connection) {
  std::string body;
  for (;;) {
    auto size_line = connection.read_until("\r\n");
    if (!size_line) return std::nullopt;
    std::size_t size = 0;
    // Anything from a semicolon on is a chunk extension and is cut off: "1a;x=1" leaves "1a",
    // which is 26 bytes. Without a semicolon find gives npos and substr keeps the whole line.
    const auto digits = trim(std::string_view(*size_line).substr(0, size_line->find(';')));
    if (std::from_chars(digits.data(), digits.data() + digits.size(), size, 16).ec != std::errc{}) return std::nullopt;
    if (size == 0) {
      connection.read_until("\r\n");  // the empty trailer
      return body;
    }
    // The 2 extra bytes are the CR LF after the chunk data. Reading them here puts the next
    // read_until at the next size line; the append below leaves them out of the body.
    auto chunk = connection.read_exact(size + 2);
    if (!chunk) return std::nullopt;
    body.append(*chunk, 0, size);
  }
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

std::optional<HttpRequest> read_http_request(Connection& connection) {
  auto head = connection.read_until("\r\n\r\n");
  if (!head) return std::nullopt;
  HttpRequest request;
  request.connection = connection.index();
  request.head = *head;
  // Views request.head rather than a temporary, so request.head must not change while the headers
  // are parsed.
  std::string_view rest(request.head);
  const auto first_end = rest.find("\r\n");
  request.request_line = std::string(rest.substr(0, first_end));
  rest.remove_prefix(first_end + 2);
  // The last 2 characters are the empty line that ends the head. For "A: b" as the only header,
  // rest starts with 8 characters, one pass removes 6, and the loop stops.
  while (rest.size() > 2) {
    const auto end = rest.find("\r\n");
    const auto line = rest.substr(0, end);
    const auto colon = line.find(':');
    // A line without a colon adds no header, but can still be seen in request.head.
    if (colon != std::string_view::npos)
      request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    rest.remove_prefix(end + 2);
  }
  // Chunked coding wins when both headers are present; with neither, the body stays empty and
  // nothing more is read.
  if (const auto coding = request.header("Transfer-Encoding"); coding && iequals(*coding, "chunked")) {
    auto body = read_chunked(connection);
    if (!body) return std::nullopt;
    request.body = std::move(*body);
  } else if (const auto length = request.header("Content-Length")) {
    std::size_t size = 0;
    if (std::from_chars(length->data(), length->data() + length->size(), size).ec != std::errc{}) return std::nullopt;
    auto body = connection.read_exact(size);
    if (!body) return std::nullopt;
    request.body = std::move(*body);
  }
  return request;
}

std::string http_response(int status, std::string_view body, std::string_view reason) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " +
                    std::string(reason.empty() ? reason_for(status) : reason) + "\r\n";
  out += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

std::string http_chunked_response(int status, std::string_view body) {
  // Ample room: a 64-bit size needs at most 16 hexadecimal digits, so the to_chars result needs no
  // error check.
  char size[32];
  const auto end = std::to_chars(size, size + sizeof size, body.size(), 16).ptr;
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_for(status)) + "\r\n";
  out += "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  out += std::string(size, end) + "\r\n";
  out += body;
  // Ends the data chunk, then adds the zero-size chunk and the empty line that closes the body.
  out += "\r\n0\r\n\r\n";
  return out;
}

}  // namespace dravolumen::fake_siblings
