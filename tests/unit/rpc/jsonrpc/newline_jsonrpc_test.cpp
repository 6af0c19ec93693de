/*
 * Feeds raw bytes to the loop that serves newline-delimited JSON-RPC and compares its written
 * output, its final result and its log. Most tests hand a whole input to run_newline, while the
 * last one talks over a socket pair in turns to see when answers arrive. Bad JSON and over-long
 * lines get an error answer and the loop goes on; invalid UTF-8 and a stalled line end it with an
 * error, after earlier lines were answered. A plain end of input is a success, and a last line
 * without its newline is still served.
 */
#include "rpc/jsonrpc/newline_jsonrpc.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include "core/base/log.hpp"
#include "jsonrpc_test_support.hpp"

namespace dravolumen::rpc {
namespace newline_jsonrpc_test {

using testing::run_newline;
using testing::StubDispatcher;

constexpr std::string_view kPing = R"j({"jsonrpc":"2.0","method":"ping","id":1})j";
// The answer's members are sorted, unlike those of the request, and outputs are compared as exact
// text.
constexpr std::string_view kPong = R"j({"id":1,"jsonrpc":"2.0","result":{"pong":true}})j";
constexpr std::string_view kTooLarge = R"j({"error":{"code":-32600,"message":"Request too large"},"id":null,"jsonrpc":"2.0"})j";

// GoogleTest builds a new fixture for each test, so dispatcher, gate and caller are shared by the
// runs within one test but not between tests.
struct NewlineFixture : ::testing::Test {
  StubDispatcher dispatcher;
  MethodGate gate{nullptr, AuthMode::Permissive};
  CallerContext caller;
};

TEST_F(NewlineFixture, FramingBlankLinesAndTerminators) {
  const std::string pong = std::string{kPong} + "\n";
  // One "\r" before the newline belongs to the terminator. The blank-line row also holds U+00A0
  // and U+3000, so lines of Unicode white space are skipped without a parse error, as are those of
  // spaces and tabs.
  const std::pair<std::string, std::string> cases[] = {
      {std::string{kPing} + "\n", pong},
      {std::string{kPing} + "\r\n", pong},
      {std::string{kPing} + "\r\r\n", pong},  // one "\r" stays: JSON white space
      {std::string{kPing}, pong},              // a last line without "\n"
      {std::string{kPing} + "\r", pong},       // kept whole, "\r" included
      {"\n\r\n   \n\t\n\xC2\xA0\n\xE3\x80\x80\n" + std::string{kPing} + "\n\n", pong},
      {"\r", ""},
      {"", ""},
      {std::string{kPing} + "\n" + std::string{kPing} + "\n", pong + pong},
  };
  for (const auto& [input, output] : cases) {
    auto run = run_newline(input, dispatcher, gate, caller);
    EXPECT_TRUE(run.result.has_value()) << input;
    EXPECT_EQ(run.output, output) << input;
  }
}

TEST_F(NewlineFixture, PrefixBytesAreTheStartOfTheInput) {
  // The first two bytes of the request come as the prefix and the rest from the stream. Bytes
  // already read while choosing a protocol are handed over this way, and the line must join up
  // across the seam.
  auto run = run_newline(std::string{kPing.substr(2)} + "\n", dispatcher, gate, caller, {}, std::string{kPing.substr(0, 2)});
  EXPECT_EQ(run.output, std::string{kPong} + "\n");
}

TEST_F(NewlineFixture, OverLongLinesAreCountedAnsweredAndSkipped) {
  NewlineOptions options;
  options.max_line_bytes = 64;
  const std::string head = R"j({"jsonrpc":"2.0","method":"ping","id":1,"pad":")j";
  // The opening takes 47 bytes and the closing quote and brace 2, so 15 bytes of padding make a
  // line of exactly 64.
  const std::string fits = head + std::string(64 - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(fits.size(), 64u);
  struct Case { std::string input; std::string output; std::size_t logged; };
  const std::string pong = std::string{kPong} + "\n";
  const std::string too_large = std::string{kTooLarge} + "\n";
  // The limit is inclusive and leaves out the terminator: 64 bytes pass with "\r\n" behind them,
  // and one added space makes 65. Of "\r\r\n" only one "\r" is dropped, so 99999 letters count as
  // 100000. Each line that is too long gets one answer, and the next line is read from its true
  // start.
  const Case cases[] = {
      {fits + "\n" + std::string{kPing} + "\n", pong + pong, 0},
      {fits + "\r\n", pong, 0},
      {fits + " \n" + std::string{kPing} + "\n", too_large + pong, 65},
      {fits + " \r\n" + std::string{kPing} + "\n", too_large + pong, 65},
      {std::string(100000, 'a') + "\n" + std::string{kPing} + "\n", too_large + pong, 100000},
      {std::string(100000, 'a') + "\r\n", too_large, 100000},
      {std::string(99999, 'a') + "\r\r\n", too_large, 100000},
      {std::string(100000, '\xFF') + "\n" + std::string{kPing}, too_large + pong, 100000},  // no UTF-8 check
      {std::string(100000, 'a'), too_large, 100000},
      {std::string(99999, 'a') + "\r", too_large, 100000},  // a last line keeps its "\r"
  };
  for (const auto& c : cases) {
    core::log::Capture capture;
    auto run = run_newline(c.input, dispatcher, gate, caller, options);
    EXPECT_TRUE(run.result.has_value()) << c.input.size();
    EXPECT_EQ(run.output, c.output) << c.input.size();
    // A zero marks the rows where no line is over the limit, and their log is not examined.
    if (c.logged != 0) {
      EXPECT_TRUE(capture.contains(fmt::format(
          "WARN JSON-RPC line exceeds maximum length, dropping length={} limit=64", c.logged)))
          << capture.text();
    }
  }
}

TEST_F(NewlineFixture, LinesOfTheFullLimitAreServed) {
  constexpr std::size_t kLimit = 16 * 1024 * 1024;
  const std::string head = R"j({"jsonrpc":"2.0","method":"ping","id":1,"pad":")j";
  const std::string fits = head + std::string(kLimit - head.size() - 2, 'x') + "\"}";
  core::log::Capture capture;
  // No options are passed, so this runs against the default limit. The first line has exactly
  // 16777216 bytes and is served; the second has one more and is refused without harming the ping
  // behind it.
  auto run = run_newline(fits + "\r\n" + fits + "y\n" + std::string{kPing} + "\n", dispatcher, gate, caller);
  EXPECT_EQ(run.output, std::string{kPong} + "\n" + std::string{kTooLarge} + "\n" + std::string{kPong} + "\n");
  EXPECT_TRUE(capture.contains("length=16777217 limit=16777216")) << capture.text();
}

TEST_F(NewlineFixture, InvalidUtf8EndsTheConnectionAfterEarlierAnswers) {
  // In order: a byte that never occurs in UTF-8, an overlong form, a surrogate, a code point above
  // U+10FFFF, and a sequence cut short by the closing quote.
  for (std::string_view bad : {"\xFF", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"}) {
    auto run = run_newline(std::string{kPing} + "\n{\"a\":\"" + std::string{bad} + "\"}\n" + std::string{kPing} + "\n",
                           dispatcher, gate, caller);
    // The ping after the bad line gets no answer, since reading stops there.
    EXPECT_EQ(run.output, std::string{kPong} + "\n");
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error(), "stream did not contain valid UTF-8");
  }
  // Well-formed sequences of three and four bytes must pass, so the check does not simply refuse
  // what is not ASCII.
  auto run = run_newline("{\"a\":\"\xE2\x82\xAC\xF0\x9F\x98\x80\"}\n", dispatcher, gate, caller);
  EXPECT_TRUE(run.result.has_value());
}

TEST_F(NewlineFixture, ParseErrorsAreLoggedAndAnswered) {
  core::log::Capture capture;
  auto run = run_newline("hello\n" + std::string{kPing} + "\n", dispatcher, gate, caller);
  EXPECT_EQ(run.output, R"j({"error":{"code":-32700,"data":"expected value at line 1 column 1","message":"Parse error"},"id":null,"jsonrpc":"2.0"})j"
                        "\n" + std::string{kPong} + "\n");
  EXPECT_TRUE(capture.contains("WARN newline JSON-RPC parse error error=\"expected value at line 1 column 1\""))
      << capture.text();
}

TEST_F(NewlineFixture, LargeBatchAnswersAreWrittenWhole) {
  std::string batch = "[";
  // The doubled braces are fmt's escape for single ones, and the index serves as the id, so the
  // answers can be told apart.
  for (int i = 0; i < 5000; ++i) batch += (i ? "," : "") + fmt::format(R"j({{"jsonrpc":"2.0","method":"ping","id":{}}})j", i);
  batch += "]\n";
  auto run = run_newline(batch, dispatcher, gate, caller);
  ASSERT_TRUE(run.result.has_value());
  ASSERT_EQ(run.output.back(), '\n');
  const auto answers = *core::json::parse(run.output);
  // The reply is more than 200 KB, which a single send may not take in full. A lost remainder
  // would break the parse or the count, and the single newline shows that the batch is answered as
  // one line.
  ASSERT_EQ(answers.as_array().size(), 5000u);
  EXPECT_EQ(answers.as_array()[4999].at("id").as_int64(), 4999);
  EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1);
}

TEST_F(NewlineFixture, AStalledPartialLineEndsTheConnection) {
  NewlineOptions options;
  options.stall_timeout = std::chrono::milliseconds{50};
  // The input stays open after the partial line, so the 50 ms stall has to end the run; an ended
  // input would have the fragment served as a last line.
  auto run = run_newline(std::string{kPing} + "\n{\"jsonrpc\":", dispatcher, gate, caller, options, {}, false);
  EXPECT_EQ(run.output, std::string{kPong} + "\n");
  ASSERT_FALSE(run.result.has_value());
  EXPECT_EQ(run.result.error(), "no progress for 50 ms while a request was being read");
}

// A client that speaks in turns, keeping its side open: each turn's answers must come while the
// loop waits for more input, not only once the input ends (an answer held back for a later
// send, or lines of one read served out of order, fail here).
TEST_F(NewlineFixture, EachTurnIsAnsweredBeforeTheLoopWaitsForMore) {
  const std::string ping = std::string{kPing} + "\n";
  const std::string pong = std::string{kPong} + "\n";
  const std::string echo = R"j({"jsonrpc":"2.0","method":"echo","params":[2],"id":2})j"
                           "\n";
  const std::string echoed = R"j({"id":2,"jsonrpc":"2.0","result":[2]})j"
                             "\n";
  struct Turn {
    std::string send;
    std::string answers;
  };
  const Turn turns[] = {
      {ping, pong},
      {ping + echo + ping, pong + echoed + pong},  // lines of one read, answered in order
      {ping.substr(0, 9), ""},                     // half a line: nothing to answer yet
      {ping.substr(9) + echo.substr(0, 5), pong},  // its end, and the start of the next
      {echo.substr(5), echoed},
      {"\n\n", ""},                                // blank lines: no answer
      {"[" + std::string{kPing} + "]\n" + ping, "[" + std::string{kPong} + "]\n" + pong},
  };
  boost::asio::io_context io;
  boost::asio::local::stream_protocol::socket server{io}, client{io};
  boost::asio::local::connect_pair(server, client);
  std::shared_ptr<DravoLumenRpcServer> no_server;
  const JsonRpcScope scope{dispatcher, no_server, gate, caller};
  const NewlineOptions options;
  NewlineResult result;
  // The coroutine refers to the sockets, scope, options and result by reference, so these locals
  // must live until the loop thread is joined.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        result = co_await serve_newline_jsonrpc(server, {}, scope, options);
        boost::system::error_code ec;
        // Shutting the server's side down gives the client's final read an end of stream.
        server.shutdown(boost::asio::socket_base::shutdown_both, ec);
      },
      boost::asio::detached);
  // The loop runs on its own thread because the client below uses blocking calls.
  std::thread loop([&] { io.run(); });
  // A missing answer fails the test after this long instead of hanging it.
  const timeval patience{30, 0};
  ASSERT_EQ(::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience), 0);
  for (const Turn& turn : turns) {
    boost::system::error_code ec;
    boost::asio::write(client, boost::asio::buffer(turn.send), ec);
    ASSERT_FALSE(ec) << ec.message();
    // Reads just as many bytes as this turn expects. A surplus byte is not lost: it would shift
    // the next turn's answer or show up in the rest.
    std::string got(turn.answers.size(), '\0');
    if (!got.empty()) boost::asio::read(client, boost::asio::buffer(got), ec);
    EXPECT_FALSE(ec) << turn.send << ": " << ec.message();
    EXPECT_EQ(got, turn.answers) << turn.send;
  }
  boost::system::error_code ec;
  // Ending only the sending side lets the loop finish normally while the client can still collect
  // what is left.
  client.shutdown(boost::asio::socket_base::shutdown_send, ec);
  std::string rest;
  boost::asio::read(client, boost::asio::dynamic_buffer(rest), ec);
  // The join comes before result is read, because the loop's thread writes it.
  loop.join();
  EXPECT_EQ(rest, "");
  EXPECT_TRUE(result.has_value());
}

}  // namespace newline_jsonrpc_test
}  // namespace dravolumen::rpc
