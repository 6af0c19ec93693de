// libFuzzer target: a client's bytes through the family handshake's server on a Unix socket
// pair, behind the socket's connection entry (family id and seed set), with the fuzz
// dispatcher (see jsonrpc_fuzz_support.hpp).
//
// The first byte sets the run: 0-1 the rest is the stream from its first byte (routing, both
// forms of the handshake, the refusals); 2 a client completes the JSON-line handshake first,
// and the rest follows as plain lines; 3 the framed handshake first; 4-7 the JSON-line handshake
// and the negotiation first, then the rest cut into pieces of (first byte % 64 + 1) bytes, each
// sealed under the client's key and sent as one frame. The stream then ends.
//
// The server must end every run, never crash, leak or hang, and after a completed handshake
// write only sealed frames that open under the server's key in the sealed runs.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "../tests/blackbox/zelq_peer.hpp"
#include "jsonrpc_fuzz_support.hpp"
#include "rpc/handshake/zelq_connection.hpp"

namespace {

using namespace dravolumen;
using namespace dravolumen::rpc;
using namespace dravolumen::rpc::fuzzing;
using namespace dravolumen::zelq_peer;
using Socket = boost::asio::local::stream_protocol::socket;

constexpr const char* kTarget = "zelq_server_fuzz";
constexpr std::string_view kFuzzSeed = "fuzz family seed";

boost::asio::awaitable<void> zelq_fuzz_serve(Socket& server, const UdsConnectionShared& shared) {
  auto served = serve_zelq_connection(server, {}, false, std::nullopt, shared);
  (void)co_await std::move(served);
  boost::system::error_code ignored;
  server.shutdown(Socket::shutdown_both, ignored);
}

// The client's side of one run, on a thread of its own with a blocking socket.
void zelq_fuzz_client(int fd, std::uint8_t mode, std::string_view rest) {
  PeerSocket socket(fd);
  PeerSession session;
  const PeerBytes seed = peer_bytes(kFuzzSeed);
  if (mode <= 1) {
    socket.send(rest);
  } else if (mode == 2 || mode == 3) {
    const bool done = mode == 2 ? peer_json_line_handshake(socket, seed, "chacha20_poly1305", session)
                                : peer_framed_handshake(socket, seed, "hmac_plain", session);
    if (!done) fuzz_fail(kTarget, "a proper client failed the handshake", session.complete);
    socket.send(rest);
  } else {
    if (!peer_json_line_handshake(socket, seed, "chacha20_poly1305", session)) {
      fuzz_fail(kTarget, "a proper client failed the handshake", session.complete);
    }
    auto keys = peer_negotiate(socket, session);
    if (!keys) fuzz_fail(kTarget, "the negotiation was declined", session.session_id);
    const std::size_t piece = rest.empty() ? 1 : static_cast<std::uint8_t>(rest[0]) % 64 + 1;
    for (std::size_t at = 0; at < rest.size(); at += piece) {
      if (!socket.send_frame(peer_seal(keys->c2s, rest.substr(at, piece)))) break;
    }
    ::shutdown(socket.fd(), SHUT_WR);
    while (auto frame = socket.frame(5)) {
      if (!peer_open(keys->s2c, *frame)) fuzz_fail(kTarget, "a sealed answer that does not open", *frame);
    }
    (void)socket.release();
    return;
  }
  ::shutdown(socket.fd(), SHUT_WR);
  while (socket.byte(5)) {
  }
  (void)socket.release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = fuzz_quiet();
  (void)quiet;
  static boost::asio::io_context io;
  static WorkerPool pool(1);
  static const UdsConnectionShared shared = [] {
    UdsConnectionShared s;
    s.dispatcher = std::make_shared<FuzzDispatcher>();
    s.pools = pool;
    s.handshake_required = true;
    s.seed = std::make_shared<const core::Bytes>(kFuzzSeed.begin(), kFuzzSeed.end());
    s.handshake_timeout = std::chrono::milliseconds(2000);
    s.newline.stall_timeout = std::chrono::milliseconds(2000);
    return s;
  }();
  if (size == 0) return 0;
  const std::uint8_t mode = data[0] % 8;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  Socket server(io);
  Socket client(io);
  boost::asio::local::connect_pair(server, client);
  const int client_fd = client.release();
  boost::asio::co_spawn(io, zelq_fuzz_serve(server, shared), boost::asio::detached);
  std::thread peer([&] { zelq_fuzz_client(client_fd, mode, rest); });
  io.run();
  io.restart();
  peer.join();
  ::close(client_fd);
  return 0;
}
