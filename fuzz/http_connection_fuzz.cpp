// libFuzzer target: arbitrary bytes through the HTTP side of the JSON-RPC TCP port on a
// loopback connection, with the router over the fuzz dispatcher and verifier (see
// jsonrpc_fuzz_support.hpp).
//
// The first byte sets the run: bits 0-2 the size of the writes, bits 3-4 how many of the
// following bytes are handed over as bytes already read, bit 5 the auth mode. The rest is the
// stream, ended after its last byte.
//
// What the server writes must read as a sequence of HTTP/1.x responses (the last may be cut
// off when the connection was reset), each JSON body a response object or a non-empty array of
// them. A violation aborts, so libFuzzer keeps the input as a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "jsonrpc_fuzz_support.hpp"
#include "rpc/http/http_connection.hpp"

namespace {

using namespace dravolumen;
using namespace dravolumen::rpc;
using namespace dravolumen::rpc::fuzzing;
namespace http = boost::beast::http;
using Socket = boost::asio::ip::tcp::socket;

constexpr const char* kTarget = "http_connection_fuzz";

void http_fuzz_check(std::string_view output) {
  while (!output.empty()) {
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    parser.body_limit(64 * 1024 * 1024);
    boost::beast::error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(output.data(), output.size()), ec);
    if (ec == http::error::need_more) return;  // cut off by a reset
    if (ec) fuzz_fail(kTarget, "output that is no HTTP response", output);
    if (!parser.is_done()) return;
    output.remove_prefix(used);
    const auto& response = parser.get();
    if (response.find(http::field::date) == response.end() && response.result_int() != 100) {
      fuzz_fail(kTarget, "a response without a Date", output);
    }
    if (response[http::field::content_type] == "application/json") fuzz_check_answer(kTarget, response.body());
  }
}

// The connection to its end, then the stream closed so the reader sees the end.
boost::asio::awaitable<void> http_fuzz_serve(Socket& server, std::string prefix, const HttpRouter& router) {
  static const HttpConnectionOptions options;
  auto served = serve_http_connection(server, std::move(prefix), router, CallerOrigin::Loopback, options);
  (void)co_await std::move(served);
  boost::system::error_code ignored;
  server.shutdown(Socket::shutdown_both, ignored);
  server.close(ignored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = fuzz_quiet();
  (void)quiet;
  static boost::asio::io_context io;
  static boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
  static FuzzDispatcher dispatcher;
  static const HttpRouter permissive{dispatcher, nullptr, MethodGate{std::make_shared<FuzzVerifier>(), AuthMode::Permissive}};
  static const HttpRouter enforced{dispatcher, nullptr, MethodGate{std::make_shared<FuzzVerifier>(), AuthMode::Enforced}};
  if (size == 0) return 0;

  const std::uint8_t setup = data[0];
  const std::size_t chunk = fuzz_chunk_size(setup);
  static constexpr std::size_t kPrefixes[] = {0, 1, 4, 16};
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t prefix_size = std::min(kPrefixes[(setup >> 3) & 3], bytes.size());
  const HttpRouter& router = (setup & 0x20) != 0 ? enforced : permissive;

  Socket client(io);
  client.connect(acceptor.local_endpoint());
  Socket server = acceptor.accept();
  std::string output;
  boost::asio::co_spawn(io, http_fuzz_serve(server, std::string(bytes.substr(0, prefix_size)), router),
                        boost::asio::detached);
  boost::asio::co_spawn(io, fuzz_write_input(client, bytes.substr(prefix_size), chunk), boost::asio::detached);
  boost::asio::co_spawn(io, fuzz_read_output(client, output), boost::asio::detached);
  io.run();
  io.restart();
  // An abortive close: the server closed first, and thousands of its ends waiting out their
  // time would hold the loopback ports.
  boost::system::error_code ignored;
  client.set_option(boost::asio::socket_base::linger(true, 0), ignored);
  client.close(ignored);
  http_fuzz_check(output);
  return 0;
}
