/*
 * Tests a single HTTP POST over a connected socket pair: the bytes written, how the end of the
 * response is found, and how it is split into head and body. Where only the response matters, the
 * reply is queued in the socket before the exchange starts, so no second thread is needed. The
 * test that checks the written bytes runs a peer thread instead, because it must read the request
 * before it answers. Failures carry a stage and the kind of stream error beneath it.
 */
#include "core/clients/transport/http_exchange.hpp"

#include <sys/socket.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "unit/core/clients/transport/socket_pair.hpp"

namespace dravolumen::core {
namespace http_exchange_test {

using testing::SocketPair;

// The first limit is a point in time counted from this call, so each exchange needs limits of its
// own. The 300ms wait keeps the cases that must time out short, and the cap of 1024 lets a small
// reply exceed it.
HttpExchangeLimits short_limits(HttpFraming framing = HttpFraming::Message) {
  return {StreamClock::now() + std::chrono::seconds(5), std::chrono::milliseconds(300), 1024, framing};
}

TEST(HttpExchange, HeadBytesAndHostPerEndpointKind) {
  EXPECT_EQ(http_post_head("/rpc", "localhost", 60),
            "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: 60\r\n"
            "Connection: close\r\n\r\n");
  // TCP gives host and port, a Unix socket its path, and a mesh relay a fixed word whatever its
  // peer and capability.
  EXPECT_EQ(http_host_value(endpoint::Tcp{"127.0.0.1", 8080}), "127.0.0.1:8080");
  EXPECT_EQ(http_host_value(endpoint::Uds{"/run/x.sock"}), "/run/x.sock");
  EXPECT_EQ(http_host_value(endpoint::MeshRelay{"p", "c"}), "mesh-relay");
}

TEST(HttpExchange, WritesHeadThenBody) {
  SocketPair pipe;
  std::string seen;
  std::thread peer([&] {
    char buffer[4096];
    // Head and body may arrive in several pieces, so the loop runs until the body's last bytes are
    // in. It cannot wait for the connection to close, because the other side stays open for the
    // reply.
    for (;;) {
      const ssize_t n = ::recv(pipe.theirs, buffer, sizeof buffer, 0);
      // Zero means the other end closed and a negative value is an error; both end the loop.
      if (n <= 0) break;
      seen.append(buffer, static_cast<std::size_t>(n));
      if (seen.size() >= 5 && seen.ends_with("{\"a\":\"é\"}")) break;
    }
    pipe.send_all("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  auto response = http_post_exchange(pipe.ours, "/rpc", "h", "{\"a\":\"é\"}", short_limits());
  // The join must come before seen is read, since the peer thread writes to it.
  peer.join();
  ASSERT_TRUE(response);
  // The body has 9 characters but 10 bytes, as é takes two in UTF-8, and Content-Length counts
  // bytes.
  EXPECT_EQ(seen, http_post_head("/rpc", "h", 10) + "{\"a\":\"é\"}");
  EXPECT_EQ(response->body, "ok");
}

// The defaults describe a reply that is closed after sending and accepted. The stage is compared
// only when ok is false, and io only when that stage is Read.
struct FramingCase {
  std::string name;
  std::string reply;
  // When false, the peer's end stays open, so the exchange must find the end from the framing or
  // time out.
  bool close_after = true;
  HttpFraming framing = HttpFraming::Message;
  bool ok = true;
  std::string body;          // ok: the body handed back
  bool has_boundary = true;  // ok: whether the reply held CR LF CR LF
  HttpExchangeError::Stage stage = HttpExchangeError::Stage::Read;
  StreamIoError::Kind io = StreamIoError::Kind::Failed;
};

TEST(HttpExchange, ResponseFraming) {
  // Chunk sizes are hexadecimal, so A stands for 10 bytes, and an extension such as ;x=1 is
  // skipped: the two chunks join to abc0123456789. Content-Length 3 takes abc and leaves def
  // unread. In the last row the body alone would equal the cap of 1024, but the 19 bytes up to the
  // end of the boundary bring the reply to 1043.
  const FramingCase cases[] = {
      {"to end", "HTTP/1.1 200 OK\r\nX: y\r\n\r\n{\"r\":1}", true, HttpFraming::Message, true, "{\"r\":1}"},
      {"content length, kept open", "HTTP/1.1 200 OK\r\ncontent-LENGTH: 3\r\n\r\nabcdef", false,
       HttpFraming::Message, true, "abc"},
      {"chunked, kept open", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=1\r\nabc\r\nA\r\n0123456789\r\n0\r\n\r\n",
       false, HttpFraming::Message, true, "abc0123456789"},
      {"chunked, closed after the last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\n",
       true, HttpFraming::Message, true, "z"},
      {"chunked, bad size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n", false,
       HttpFraming::Message, false, "", true, HttpExchangeError::Stage::MalformedChunked},
      {"chunked, cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", true,
       HttpFraming::Message, false, "", true, HttpExchangeError::Stage::MalformedChunked},
      {"chunked as raw bytes when framing is to end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n",
       true, HttpFraming::ToEnd, true, "1\r\nz\r\n0\r\n\r\n"},
      {"no boundary", "HTTP/1.1 200 OK\n\nbody", true, HttpFraming::Message, true, "HTTP/1.1 200 OK\n\nbody", false},
      {"empty", "", true, HttpFraming::Message, true, "", false},
      {"kept open without framing", "HTTP/1.1 200 OK\r\n\r\n{}", false, HttpFraming::Message, false, "", true,
       HttpExchangeError::Stage::Read, StreamIoError::Kind::TimedOut},
      {"content length ignored when framing is to end", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", false,
       HttpFraming::ToEnd, false, "", true, HttpExchangeError::Stage::Read, StreamIoError::Kind::TimedOut},
      {"over the cap", "HTTP/1.1 200 OK\r\n\r\n" + std::string(1024, 'x'), true, HttpFraming::Message, false, "",
       true, HttpExchangeError::Stage::Read, StreamIoError::Kind::TooLong},
  };
  for (const FramingCase& c : cases) {
    SocketPair pipe;
    // The reply is small enough to wait in the socket buffer until the exchange reads it.
    pipe.send_all(c.reply);
    if (c.close_after) pipe.end_sending();
    auto response = http_post_exchange(pipe.ours, "/rpc", "h", "{}", short_limits(c.framing));
    if (c.ok) {
      ASSERT_TRUE(response) << c.name;
      EXPECT_EQ(response->body, c.body) << c.name;
      EXPECT_EQ(response->has_boundary, c.has_boundary) << c.name;
    } else {
      ASSERT_FALSE(response) << c.name;
      EXPECT_EQ(response.error().stage, c.stage) << c.name;
      if (c.stage == HttpExchangeError::Stage::Read) {
        EXPECT_EQ(response.error().io.kind, c.io) << c.name;
      }
    }
  }
}

TEST(HttpExchange, HeadIsSplitOffTheBody) {
  SocketPair pipe;
  // Only the first blank line splits the reply. The second one belongs to the body, and the
  // boundary itself ends up in neither part.
  pipe.send_all("HTTP/1.1 201 Created\r\nA: b\r\n\r\nx\r\n\r\ny");
  pipe.end_sending();
  auto response = http_post_exchange(pipe.ours, "/rpc", "h", "{}", short_limits());
  ASSERT_TRUE(response);
  EXPECT_EQ(response->head, "HTTP/1.1 201 Created\r\nA: b");
  EXPECT_EQ(response->body, "x\r\n\r\ny");
}

TEST(HttpExchange, StatusOfHead) {
  // Extra spaces and a plus sign before the digits are accepted, so the second entry gives 404.
  // Anything unusable gives 0, including 70000, which does not fit in 16 bits.
  const std::pair<std::string_view, std::uint16_t> cases[] = {
      {"HTTP/1.1 200 OK", 200},   {"HTTP/1.1  +404\tNot Found\r\nA: b", 404}, {"HTTP/1.1 abc", 0},
      {"HTTP/1.1", 0},            {"HTTP/1.1 70000", 0},                      {"HTTP/1.1 -1", 0},
      {"HTTP/1.0 500\r", 500},    {"", 0},
  };
  for (const auto& [head, status] : cases) EXPECT_EQ(http_status_of(head), status) << head;
}

TEST(HttpExchange, BodyWriteTimesOutWhenThePeerReadsNothing) {
  SocketPair pipe;
  // 8 MiB is more than the socket buffers take while the peer reads nothing.
  const std::string body(8u << 20, 'x');
  HttpExchangeLimits limits = short_limits();
  // Replaces the five seconds from short_limits(), so the stalled write ends quickly.
  limits.write_deadline = StreamClock::now() + std::chrono::milliseconds(200);
  auto response = http_post_exchange(pipe.ours, "/rpc", "h", body, limits);
  ASSERT_FALSE(response);
  // The short head still fits into the buffer, so the stall must be reported for the body.
  EXPECT_EQ(response.error().stage, HttpExchangeError::Stage::BodyWrite);
  EXPECT_TRUE(response.error().io.timed_out());
}

}  // namespace http_exchange_test
}  // namespace dravolumen::core
