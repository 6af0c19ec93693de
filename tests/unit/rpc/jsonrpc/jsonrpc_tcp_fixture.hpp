/*
 * Construction binds the listener, takes its shutdown sender and starts it, so a test can connect
 * as soon as the fixture exists. Requests end up in the `dispatcher` member, whose recorded calls
 * the test can inspect afterwards. Dropping or using `shutdown` ends the listener, and `stopped`
 * turns true from its callback. http_post builds the text to send and read_http_reply parses what
 * comes back on the same client.
 */
#pragma once

// An in-process JSON-RPC TCP listener on 127.0.0.1 (a port the system picks) over the stub
// dispatcher, run on two I/O threads, and a small HTTP/1.x reader for raw-byte tests.

#include <atomic>
#include <map>
#include <optional>
#include <string>

#include "core/base/log.hpp"
#include "rpc/jsonrpc/jsonrpc_tcp_server.hpp"
#include "unit/rpc/binrpc/binrpc_server_fixture.hpp"
#include "unit/rpc/jsonrpc/jsonrpc_test_support.hpp"
#include "unit/rpc/net/net_test_support.hpp"

namespace dravolumen::rpc::testing {

class JsonRpcTcpFixture {
 public:
  explicit JsonRpcTcpFixture(JsonRpcTcpOptions options = {}, std::string host = "127.0.0.1") {
    // The deleter does nothing because the dispatcher is a member; the pointer only lends it to
    // the server.
    options.dispatcher = std::shared_ptr<MethodDispatcher>(&dispatcher, [](MethodDispatcher*) {});
    options.make_gate = [](AuthMode mode) { return MethodGate{nullptr, mode}; };
    // Every variable reads as unset, so the environment of the test run can't change the outcome.
    options.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    auto bound = JsonRpcTcpServer::bind(host, 0, std::move(options));
    EXPECT_TRUE(bound) << (bound ? "" : bound.error().message);
    if (bound) {
      server.emplace(std::move(*bound));
      shutdown.emplace(server->shutdown_sender());
      server->start(io.loops, [this] { stopped = true; });
    }
  }
  // Stops the I/O before any member is destroyed, since the callback and the server's work refer
  // to them.
  ~JsonRpcTcpFixture() { io.stop(); }

  // Needs a successful bind, as `server` stays empty otherwise.
  TestClient connect() const { return TestClient::tcp_loopback(server->port()); }

  StubDispatcher dispatcher;
  IoThreads io;
  std::optional<JsonRpcTcpServer> server;
  std::optional<ShutdownSender> shutdown;
  std::atomic<bool> stopped{false};
};

struct HttpReply {
  std::string status_line;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool complete = false;
};

// Reads one response (header, then content-length bytes); incomplete when the stream ends or
// ten seconds pass first.
inline HttpReply read_http_reply(const TestClient& client) {
  HttpReply reply;
  std::string head;
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    // Reading single bytes stops exactly at the blank line, leaving the body and any later reply
    // in the stream.
    auto byte = client.read_exact(1);
    if (!byte) return reply;
    head.push_back(static_cast<char>((*byte)[0]));
  }
  std::size_t line_end = head.find("\r\n");
  reply.status_line = head.substr(0, line_end);
  std::size_t at = line_end + 2;
  // The last two bytes are the blank line's own CRLF. For "X\r\n\r\n" `at` is 3 and the bound is
  // 3, so no header is parsed.
  while (at < head.size() - 2) {
    const std::size_t end = head.find("\r\n", at);
    const std::string line = head.substr(at, end - at);
    const std::size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t value_start = colon + 1;
    while (value_start < line.size() && line[value_start] == ' ') ++value_start;
    reply.headers[name] = line.substr(value_start);
    at = end + 2;
  }
  const auto length = reply.headers.find("content-length");
  const std::size_t size = length == reply.headers.end() ? 0 : std::stoul(length->second);
  if (size > 0) {
    auto body = client.read_exact(size);
    if (!body) return reply;
    reply.body.assign(body->begin(), body->end());
  }
  reply.complete = true;
  return reply;
}

// "POST {target} HTTP/1.1" with the body and its content-length.
inline std::string http_post(std::string_view body, std::string_view target = "/rpc",
                             std::string_view extra_headers = "") {
  // `extra_headers` goes in verbatim, so each header in it must bring its own "\r\n".
  return fmt::format("POST {} HTTP/1.1\r\nHost: x\r\n{}Content-Length: {}\r\n\r\n{}", target, extra_headers,
                     body.size(), body);
}

}  // namespace dravolumen::rpc::testing
