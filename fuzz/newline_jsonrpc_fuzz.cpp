// libFuzzer target: arbitrary bytes through the newline JSON-RPC loop on a Unix socket pair,
// with the fuzz dispatcher and verifier (see jsonrpc_fuzz_support.hpp).
//
// The first byte sets the run: bits 0-1 the line limit (24, 200, 4096 bytes or the service's
// 16 MiB, so over-long lines are counted and dropped), bits 2-4 the size of the writes, bits
// 5-6 how many of the following bytes are handed over as bytes already read, bit 7 the auth
// mode. The rest is the stream, ended after its last byte.
//
// Every answer line must read as JSON: a response object with "jsonrpc" "2.0", or a non-empty
// array of them. There are never more answer lines than input lines. A violation aborts, so
// libFuzzer keeps the input as a crash.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "jsonrpc_fuzz_support.hpp"
#include "rpc/jsonrpc/newline_jsonrpc.hpp"

namespace {

using namespace dravolumen;
using namespace dravolumen::rpc;
using namespace dravolumen::rpc::fuzzing;
using Socket = boost::asio::local::stream_protocol::socket;

constexpr const char* kTarget = "newline_jsonrpc_fuzz";

void newline_fuzz_check(std::string_view input, std::string_view output) {
  const std::size_t input_lines = static_cast<std::size_t>(std::count(input.begin(), input.end(), '\n')) + 1;
  std::size_t answers = 0;
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    if (end == std::string_view::npos) fuzz_fail(kTarget, "an answer without its newline", output);
    const std::string_view line = output.substr(0, end);
    output.remove_prefix(end + 1);
    ++answers;
    fuzz_check_answer(kTarget, line);
  }
  if (answers > input_lines) fuzz_fail(kTarget, "more answers than lines", input);
}

// The loop to its end, then the stream closed so the reader sees the end.
boost::asio::awaitable<void> newline_fuzz_serve(Socket& server, std::string prefix, const JsonRpcScope& scope,
                                                const NewlineOptions& options) {
  auto served = serve_newline_jsonrpc(server, std::move(prefix), scope, options);
  (void)co_await std::move(served);
  boost::system::error_code ignored;
  server.shutdown(Socket::shutdown_both, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = fuzz_quiet();
  (void)quiet;
  static boost::asio::io_context io;
  static FuzzDispatcher dispatcher;
  static const std::shared_ptr<DravoLumenRpcServer> no_server;
  static const MethodGate permissive{std::make_shared<FuzzVerifier>(), AuthMode::Permissive};
  static const MethodGate enforced{std::make_shared<FuzzVerifier>(), AuthMode::Enforced};
  if (size == 0) return 0;

  const std::uint8_t setup = data[0];
  static constexpr std::size_t kLimits[] = {24, 200, 4096, 16 * 1024 * 1024};
  NewlineOptions options;
  options.max_line_bytes = kLimits[setup & 3];
  const std::size_t chunk = fuzz_chunk_size(setup >> 2);
  static constexpr std::size_t kPrefixes[] = {0, 1, 4, 16};
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t prefix_size = std::min(kPrefixes[(setup >> 5) & 3], bytes.size());
  const MethodGate& gate = (setup & 0x80) != 0 ? enforced : permissive;
  const CallerContext caller{std::nullopt, std::nullopt, PeerCredentials{1000, 1000, 42}, CallerOrigin::Unix};
  const JsonRpcScope scope{dispatcher, no_server, gate, caller};

  Socket server(io);
  Socket client(io);
  boost::asio::local::connect_pair(server, client);
  std::string output;
  boost::asio::co_spawn(io, newline_fuzz_serve(server, std::string(bytes.substr(0, prefix_size)), scope, options),
                        boost::asio::detached);
  boost::asio::co_spawn(io, fuzz_write_input(client, bytes.substr(prefix_size), chunk), boost::asio::detached);
  boost::asio::co_spawn(io, fuzz_read_output(client, output), boost::asio::detached);
  io.run();
  io.restart();
  newline_fuzz_check(bytes, output);
  return 0;
}
