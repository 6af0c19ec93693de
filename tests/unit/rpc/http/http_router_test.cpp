/*
 * Drives the HTTP side of the RPC server with raw request bytes and compares status lines, headers
 * and bodies exactly. http_route_of and http_date are tested as plain functions; the other tests
 * start a server in a fixture, connect, send and read one reply at a time. Requests that share a
 * client run in order on one kept-alive connection, so a reply left unread would be taken for the
 * next one. Each test has its own server, so the dispatcher's list of calls does not carry over.
 */
#include "rpc/http/http_router.hpp"

#include <gtest/gtest.h>

#include "rpc/http/http_connection.hpp"
#include "unit/rpc/jsonrpc/jsonrpc_tcp_fixture.hpp"

namespace dravolumen::rpc {
namespace http_router_test {

using testing::http_post;
using testing::HttpReply;
using testing::JsonRpcTcpFixture;
using testing::read_http_reply;
using testing::TestClient;

// The text is 40 characters long, which the trailing characters case relies on: a second copy
// starts at column 41.
constexpr std::string_view kPing = R"j({"jsonrpc":"2.0","method":"ping","id":1})j";
// Bodies are compared as text, so the member order matters: id comes first here although the
// request sends it last.
constexpr std::string_view kPong = R"j({"id":1,"jsonrpc":"2.0","result":{"pong":true}})j";
constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

// Sends the whole request before reading, and reads a single reply. The connection stays with the
// caller, who can send again or check that it was closed. A failed send is recorded but does not
// stop the test.
HttpReply http_exchange(const TestClient& client, std::string_view request) {
  EXPECT_TRUE(client.send(request));
  return read_http_reply(client);
}

// The count check comes before at, which would throw on a missing header and hide the status line
// that tells which reply failed.
void expect_cors(const HttpReply& reply) {
  EXPECT_EQ(reply.headers.count("access-control-allow-origin") ? reply.headers.at("access-control-allow-origin") : "",
            "*")
      << reply.status_line;
  EXPECT_EQ(reply.headers.count("vary") ? reply.headers.at("vary") : "", kVary) << reply.status_line;
}

TEST(HttpRoute, PathWithoutQueryAndMethod) {
  const std::tuple<std::string_view, std::string_view, HttpRoute> cases[] = {
      {"POST", "/rpc", HttpRoute::RpcPost},          {"POST", "/rpc?x=1&y", HttpRoute::RpcPost},
      {"GET", "/rpc", HttpRoute::MethodNotAllowed},  {"HEAD", "/rpc?q", HttpRoute::MethodNotAllowed},
      {"post", "/rpc", HttpRoute::MethodNotAllowed}, {"POST", "/rpc/", HttpRoute::NotFound},
      {"POST", "/", HttpRoute::NotFound},            {"GET", "/RPC", HttpRoute::NotFound},
      {"OPTIONS", "/rpc", HttpRoute::Preflight},     {"OPTIONS", "/anything", HttpRoute::Preflight},
      {"PRI", "*", HttpRoute::NotFound},
      // Absolute form: the scheme (any case) and authority are not part of the path.
      {"POST", "http://127.0.0.1:9401/rpc", HttpRoute::RpcPost},
      {"POST", "HTTPS://h/rpc?x", HttpRoute::RpcPost},
      {"GET", "http://h/rpc", HttpRoute::MethodNotAllowed},
      {"POST", "http://h", HttpRoute::NotFound},
      {"POST", "http://h?/rpc", HttpRoute::NotFound},
      {"POST", "http://h/rpc/", HttpRoute::NotFound},
      {"POST", "ftp://h/rpc", HttpRoute::NotFound},
      {"POST", "http:/rpc", HttpRoute::NotFound},
  };
  for (const auto& [method, target, route] : cases) EXPECT_EQ(http_route_of(method, target), route) << method << target;
}

TEST(HttpDate, ImfFixdate) {
  EXPECT_EQ(http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // The value is 20,802 days and 50,855 seconds after the epoch, and 50,855 seconds are 14:07:35.
  // The epoch case above shows the zero padding.
  EXPECT_EQ(http_date(1'797'343'655), "Tue, 15 Dec 2026 14:07:35 GMT");
}

// The server is a member, so it is built before a test's body and outlives the clients declared in
// it.
struct HttpFixture : ::testing::Test {
  JsonRpcTcpFixture server;
};

TEST_F(HttpFixture, PingIsAnsweredAsJsonWithDateAndCors) {
  auto client = server.connect();
  const HttpReply reply = http_exchange(client, http_post(kPing));
  ASSERT_TRUE(reply.complete);
  EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(reply.headers.at("content-type"), "application/json");
  EXPECT_EQ(reply.body, kPong);
  EXPECT_EQ(reply.headers.count("date"), 1u);
  // The date comes from the running clock, so only the fixed length of the format can be checked.
  EXPECT_EQ(reply.headers.at("date").size(), 29u) << reply.headers.at("date");
  expect_cors(reply);
}

TEST_F(HttpFixture, BodiesAndTheirStatus) {
  const std::string empty_batch = R"j({"error":{"code":-32600,"message":"Batch request must not be empty"},"id":null,"jsonrpc":"2.0"})j";
  // The status depends on where a request fails. A body that does not parse and an empty batch
  // give 400, while an invalid request or an unknown method gives 200 with the error in the body.
  // Inside a batch a bad element gets its own error in its place and the others are still
  // answered.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"", "HTTP/1.1 400 Bad Request",
       R"j({"error":{"code":-32700,"data":"EOF while parsing a value at line 1 column 1","message":"Parse error"},"id":null,"jsonrpc":"2.0"})j"},
      {std::string{kPing} + "\n", "HTTP/1.1 200 OK", std::string{kPong}},
      {std::string{kPing} + std::string{kPing}, "HTTP/1.1 400 Bad Request",
       R"j({"error":{"code":-32700,"data":"trailing characters at line 1 column 41","message":"Parse error"},"id":null,"jsonrpc":"2.0"})j"},
      {"[]", "HTTP/1.1 400 Bad Request", empty_batch},
      {"[ \n ]", "HTTP/1.1 400 Bad Request", empty_batch},
      {R"j([5,{"jsonrpc":"2.0","method":"ping","id":2},{"jsonrpc":"2.0","method":"nope","id":3}])j", "HTTP/1.1 200 OK",
       R"j([{"error":{"code":-32600,"data":"invalid type: integer `5`, expected struct JsonRpcRequest","message":"Invalid Request"},"id":null,"jsonrpc":"2.0"},{"id":2,"jsonrpc":"2.0","result":{"pong":true}},{"error":{"code":-32601,"data":"method not found: nope","message":"Method not found: nope"},"id":3,"jsonrpc":"2.0"}])j"},
      {R"j({"jsonrpc":"2.0","method":"ping"})j", "HTTP/1.1 200 OK",
       R"j({"error":{"code":-32600,"message":"id is required (notifications not supported)"},"id":null,"jsonrpc":"2.0"})j"},
      // A result its pooled job wrote as text reads as its tree would, alone and in a batch.
      {R"j({"jsonrpc":"2.0","method":"echo.written","params":{"b":[1.5],"a":"x"},"id":"w"})j", "HTTP/1.1 200 OK",
       R"j({"id":"w","jsonrpc":"2.0","result":{"a":"x","b":[1.5]}})j"},
      {R"j([{"jsonrpc":"2.0","method":"echo.written","params":{"b":2,"a":1},"id":1},{"jsonrpc":"2.0","method":"ping","id":2}])j",
       "HTTP/1.1 200 OK", R"j([{"id":1,"jsonrpc":"2.0","result":{"a":1,"b":2}},{"id":2,"jsonrpc":"2.0","result":{"pong":true}}])j"},
      {R"j({"jsonrpc":"2.0","method":"ping","method":"ping","id":1})j", "HTTP/1.1 200 OK",
       R"j({"error":{"code":-32600,"data":"duplicate field `method`","message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})j"},
  };
  auto client = server.connect();  // one keep-alive connection for all of them: no failure closes it
  for (const auto& [body, status, answer] : cases) {
    const HttpReply reply = http_exchange(client, http_post(body));
    // Stops at a cut-off reply, since the following requests on this connection could no longer be
    // matched with their answers.
    ASSERT_TRUE(reply.complete) << body;
    EXPECT_EQ(reply.status_line, status) << body;
    EXPECT_EQ(reply.headers.at("content-type"), "application/json") << body;
    EXPECT_EQ(reply.body, answer) << body;
  }
}

TEST_F(HttpFixture, ContentTypeIsIgnoredAndParamsReachTheDispatcherWithoutTheToken) {
  auto client = server.connect();
  // The query and the text/plain type both have to be ignored for this request to reach the echo
  // method.
  const HttpReply reply = http_exchange(
      client, http_post(R"j({"jsonrpc":"2.0","method":"echo","params":{"a":1,"_bearer_token":"t"},"id":"x"})j", "/rpc?v=2",
                        "Content-Type: text/plain\r\n"));
  EXPECT_EQ(reply.body, R"j({"id":"x","jsonrpc":"2.0","result":{"a":1}})j");
  // Must stop the test on failure, because the next lines index the first call. The token is
  // absent both from what the dispatcher received and from the echoed result.
  ASSERT_EQ(server.dispatcher.calls.size(), 1u);
  EXPECT_EQ(server.dispatcher.calls[0].params, R"j({"a":1})j");
  EXPECT_EQ(server.dispatcher.calls[0].origin, CallerOrigin::Loopback);
}

TEST_F(HttpFixture, BodyLimitIsTwoMebibytesDeclaredOrCounted) {
  const std::string head = R"j({"jsonrpc":"2.0","method":"ping","id":1,"pad":")j";
  // The padding fills what the 47 characters of head and the closing two leave: 2,097,152 - 47 - 2
  // = 2,097,103. The unknown member pad does not disturb the ping.
  const std::string fits = head + std::string(kHttpBodyLimit - head.size() - 2, 'x') + "\"}";
  // Pins the limit as a number, so a change of the constant fails here instead of moving the test
  // along with it.
  ASSERT_EQ(fits.size(), 2'097'152u);
  {
    auto client = server.connect();
    const HttpReply reply = http_exchange(client, http_post(fits));
    EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(reply.body, kPong);
  }
  // This refusal is plain text rather than a JSON-RPC error, yet it still carries the CORS
  // headers.
  const auto expect_413 = [](const HttpReply& reply) {
    EXPECT_EQ(reply.status_line, "HTTP/1.1 413 Payload Too Large");
    EXPECT_EQ(reply.headers.at("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.body, "Failed to buffer the request body: length limit exceeded");
    expect_cors(reply);
  };
  {
    auto client = server.connect();
    // One trailing space keeps the JSON valid, so the size alone is the ground for refusal.
    const HttpReply reply = http_exchange(client, http_post(fits + " "));
    expect_413(reply);
    EXPECT_TRUE(client.reads_end_of_stream());
  }
  {
    // Chunked: the limit counts the decoded body as it arrives.
    auto client = server.connect();
    // The chunk is 2,097,153 bytes, sent as hex 200001. No length is declared ahead, so the check
    // on Content-Length cannot catch it.
    const std::string chunk = fits + " ";
    const HttpReply reply = http_exchange(client, fmt::format("POST /rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                                         "{:x}\r\n{}\r\n0\r\n\r\n",
                                                         chunk.size(), chunk));
    expect_413(reply);
  }
}

TEST_F(HttpFixture, ChunkedBodyWithinTheLimitIsAnswered) {
  auto client = server.connect();
  // The first chunk ends inside a key, so the parts must be joined before parsing. Chunk sizes are
  // hexadecimal: the remaining 35 bytes are announced as 23.
  const HttpReply reply = http_exchange(
      client, fmt::format("POST /rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{}\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                          kPing.substr(0, 5), kPing.size() - 5, kPing.substr(5)));
  EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(reply.body, kPong);
}

TEST_F(HttpFixture, OneEmptyLineBeforeARequestLineIsSkipped) {
  auto client = server.connect();
  EXPECT_EQ(http_exchange(client, "\r\n" + http_post(kPing)).body, kPong);
  // Between requests of one connection too, and sent apart from the request.
  EXPECT_EQ(http_exchange(client, "\n" + http_post(kPing)).body, kPong);
  // The line ending is split over two sends, so the server has to remember a lone CR until the
  // next byte shows what it belongs to. The request that follows also uses the absolute form of
  // the target.
  ASSERT_TRUE(client.send("\r"));
  EXPECT_EQ(http_exchange(client, "\n" + http_post(kPing, "http://127.0.0.1:1/rpc")).body, kPong);
  // A second empty line is not skipped.
  EXPECT_EQ(http_exchange(client, "\r\n\r\n" + http_post(kPing)).status_line, "HTTP/1.1 400 Bad Request");
}

// A lone CR after a request, then the end of the stream: no request began, so the connection
// ends without another answer rather than answering the held byte again and again.
TEST_F(HttpFixture, ALoneCrBeforeTheEndOfTheStreamEndsTheConnection) {
  auto client = server.connect();
  EXPECT_EQ(http_exchange(client, http_post(kPing)).body, kPong);
  ASSERT_TRUE(client.send("\r"));
  // Closes the sending side only, so the client can still read and see how the server ends the
  // connection.
  client.shutdown_write();
  EXPECT_TRUE(client.reads_end_of_stream());
}

TEST_F(HttpFixture, OtherMethodsAndPaths) {
  auto client = server.connect();
  HttpReply reply = http_exchange(client, "GET /rpc HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(reply.status_line, "HTTP/1.1 405 Method Not Allowed");
  // A 405 names the permitted method in its allow header.
  EXPECT_EQ(reply.headers.at("allow"), "POST");
  EXPECT_EQ(reply.body, "");
  expect_cors(reply);
  // The same client is used throughout, so neither the 405 nor a 404 may close the connection.
  for (std::string_view target : {"/rpc/", "/"}) {
    reply = http_exchange(client, http_post(kPing, target));
    EXPECT_EQ(reply.status_line, "HTTP/1.1 404 Not Found") << target;
    EXPECT_EQ(reply.headers.count("content-type"), 0u);
    expect_cors(reply);
  }
  // The 404 requests carried a valid ping, so this shows that routing refuses them before
  // dispatch.
  EXPECT_TRUE(server.dispatcher.calls.empty());
}

TEST_F(HttpFixture, PreflightHeadersAreExact) {
  // The second round asks for private network access. The expected headers are the same in both,
  // so that request is left without a grant.
  for (std::string_view extra : {"", "Access-Control-Request-Private-Network: true\r\n"}) {
    auto client = server.connect();
    // extra brings its own line ending, so the last one in the format is the blank line that ends
    // the headers, with or without it.
    const HttpReply reply = http_exchange(
        client, fmt::format("OPTIONS /rpc HTTP/1.1\r\nHost: x\r\nOrigin: http://example.test\r\n"
                            "Access-Control-Request-Method: POST\r\n{}\r\n",
                            extra));
    EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
    const std::map<std::string, std::string> expected_cors = {
        {"access-control-allow-origin", "*"},
        {"access-control-allow-methods", "POST,OPTIONS"},
        {"access-control-allow-headers", "content-type"},
        {"vary", std::string{kVary}},
    };
    std::map<std::string, std::string> cors;
    // Gathers all the CORS headers of the reply before comparing, so an unexpected extra one fails
    // the test as well as a missing one.
    for (const auto& [name, value] : reply.headers) {
      if (name.starts_with("access-control-") || name == "vary") cors[name] = value;
    }
    EXPECT_EQ(cors, expected_cors) << extra;
    EXPECT_EQ(reply.body, "");
  }
}

TEST_F(HttpFixture, KeepAliveAndHttp10) {
  {
    auto client = server.connect();
    EXPECT_EQ(http_exchange(client, http_post(kPing)).body, kPong);
    EXPECT_EQ(http_exchange(client, http_post(kPing)).body, kPong);
    // After two answers the server neither writes more nor closes.
    EXPECT_TRUE(client.stays_silent(100));
  }
  {
    auto client = server.connect();
    // HTTP/1.0 closes after the reply unless the client asks otherwise, and the reply repeats the
    // request's version.
    const HttpReply reply = http_exchange(client, fmt::format("POST /rpc HTTP/1.0\r\nContent-Length: {}\r\n\r\n{}", kPing.size(), kPing));
    EXPECT_EQ(reply.status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(reply.body, kPong);
    EXPECT_TRUE(client.reads_end_of_stream());
  }
  {
    auto client = server.connect();
    const std::string request =
        fmt::format("POST /rpc HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: {}\r\n\r\n{}", kPing.size(), kPing);
    HttpReply reply = http_exchange(client, request);
    EXPECT_EQ(reply.headers.at("connection"), "keep-alive");
    // The second exchange proves that the connection really stayed open, beyond the header that
    // says so.
    reply = http_exchange(client, request);
    EXPECT_EQ(reply.body, kPong);
  }
  {
    auto client = server.connect();
    const HttpReply reply = http_exchange(client, http_post(kPing, "/rpc", "Connection: close\r\n"));
    EXPECT_EQ(reply.body, kPong);
    EXPECT_TRUE(client.reads_end_of_stream());
  }
}

TEST_F(HttpFixture, ExpectContinueWhenTheDeclaredLengthFits) {
  {
    auto client = server.connect();
    // Only the headers go out here. The body has to wait for the interim reply, which is read as a
    // reply of its own and would otherwise be mistaken for the answer.
    ASSERT_TRUE(client.send(fmt::format("POST /rpc HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: {}\r\n\r\n",
                                        kPing.size())));
    const HttpReply interim = read_http_reply(client);
    EXPECT_EQ(interim.status_line, "HTTP/1.1 100 Continue");
    const HttpReply reply = http_exchange(client, kPing);
    EXPECT_EQ(reply.body, kPong);
  }
  {
    auto client = server.connect();
    // The declared length is one byte over the limit and no body follows. The first reply is
    // already the 413, so the client is not invited to send.
    const HttpReply reply = http_exchange(client, fmt::format("POST /rpc HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                                                         "Content-Length: {}\r\n\r\n",
                                                         kHttpBodyLimit + 1));
    EXPECT_EQ(reply.status_line, "HTTP/1.1 413 Payload Too Large");
  }
}

TEST_F(HttpFixture, Http2PrefaceIsClosedWithNothingWritten) {
  // Capturing starts before the connection, so the error line cannot be missed.
  core::log::Capture capture;
  auto client = server.connect();
  ASSERT_TRUE(client.send(std::string_view{"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"}));
  EXPECT_TRUE(client.reads_end_of_stream());
  // The client can see the close before the log line is written, so the check is repeated until it
  // holds.
  EXPECT_TRUE(testing::eventually([&] { return capture.contains("httpserv error: HTTP/2 is not supported"); }))
      << capture.text();
}

TEST_F(HttpFixture, PriMethodOnHttp11IsServedByTheHttp1Parser) {
  auto client = server.connect();
  // The version tells this request from the HTTP/2 preface, which starts with the same method and
  // target. The 404 follows from the target, as * is not /rpc.
  const HttpReply reply = http_exchange(client, "PRI * HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(reply.status_line, "HTTP/1.1 404 Not Found");
}

TEST_F(HttpFixture, MalformedRequestsGet400AndClose) {
  // The four inputs fail at different points: a space before the method, a byte order mark, an
  // unsupported version and a length that is not a number.
  for (std::string_view request : {std::string_view{" {\"jsonrpc\":\"2.0\"}\n"}, std::string_view{"\xEF\xBB\xBF{}\n"},
                                   std::string_view{"GET /rpc HTTP/9.9\r\n\r\n"},
                                   std::string_view{"POST /rpc HTTP/1.1\r\nContent-Length: x\r\n\r\n"}}) {
    // A new capture for each input keeps the end line of an earlier connection from satisfying the
    // wait below.
    core::log::Capture capture;
    {
      // The client lives in an inner block so that its socket closes before the wait, which needs
      // the peer to be gone.
      auto client = server.connect();
      const HttpReply reply = http_exchange(client, request);
      EXPECT_EQ(reply.status_line, "HTTP/1.1 400 Bad Request") << request;
      EXPECT_EQ(reply.body, "");
      EXPECT_EQ(reply.headers.count("date"), 1u);
      EXPECT_TRUE(client.reads_end_of_stream());
    }
    // The rest of the peer's input is read and dropped until it closes.
    EXPECT_TRUE(testing::eventually([&] { return capture.contains("TCP connection ended"); })) << capture.text();
  }
  EXPECT_TRUE(server.dispatcher.calls.empty());
}

TEST(HttpStall, BegunRequestWithoutProgressIsClosedUnanswered) {
  JsonRpcTcpOptions options;
  // The limit must be set before the server is built from these options. It is short so that the
  // test does not wait long.
  options.stall_timeout = std::chrono::milliseconds{200};
  JsonRpcTcpFixture server{options};
  // Connects before the stalled client, so it has been open at least as long when that one is
  // closed.
  auto idle = server.connect();
  auto client = server.connect();
  // Declares 10 body bytes and sends 4, which leaves the request begun but unfinished.
  ASSERT_TRUE(client.send(std::string_view{"POST /rpc HTTP/1.1\r\nContent-Length: 10\r\n\r\n{\"a\""}));
  EXPECT_TRUE(client.reads_end_of_stream());
  // A connection that never began a request is not limited.
  EXPECT_TRUE(idle.stays_silent(400));
  // Staying silent could also mean a dead connection, so a ping shows that the idle one is still
  // served.
  EXPECT_EQ(http_exchange(idle, http_post(kPing)).body, kPong);
}

}  // namespace http_router_test
}  // namespace dravolumen::rpc
