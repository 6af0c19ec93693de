#pragma once

// An in-process binary RPC Unix-socket server on a temporary directory, run on two I/O
// threads with its own worker pool, over a service the test chooses (a recording fake by
// default), plus frame builders for raw-byte tests.

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/base/log.hpp"
#include "rpc/binrpc/binrpc_frame.hpp"
#include "rpc/binrpc/binrpc_request_codec.hpp"
#include "rpc/binrpc/binrpc_response_codec.hpp"
#include "rpc/binrpc/binrpc_uds_server.hpp"
#include "unit/rpc/net/net_test_support.hpp"
#include "unit/rpc/service/recording_rpc.hpp"

namespace dravolumen::rpc::testing {

using namespace std::chrono_literals;

inline std::vector<std::uint8_t> call_frame(std::uint64_t id, DravoLumenRpcRequest request,
                                            RpcClock::duration remaining = 10s) {
  const auto now = RpcClock::now();
  return frame_payload(encode_client_message(client_message::Request{RequestContext{now + remaining, {}}, id,
                                                                     std::move(request)},
                                             now));
}

inline std::vector<std::uint8_t> cancel_frame(std::uint64_t id) {
  return frame_payload(encode_client_message(client_message::Cancel{{}, id}));
}

inline std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

inline std::vector<std::uint8_t> bytes_of(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// The envelope of a reply payload; fails the test on a decode error.
inline ResponseEnvelope decode_reply(const std::vector<std::uint8_t>& payload) {
  auto envelope = decode_response_envelope(payload);
  EXPECT_TRUE(envelope) << (envelope ? "" : envelope.error().message);
  return envelope ? *envelope : ResponseEnvelope{};
}

// Polls until `done` holds or about ten seconds pass.
template <class Done>
bool eventually(Done done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// The servers' I/O loops for a test, each run by a thread of its own; `context` is the first,
// where clients of the test may place their own sockets.
class IoThreads {
 public:
  explicit IoThreads(int count = 2) : loops(static_cast<std::size_t>(count)), context(loops.loop(0)) {}
  void stop() { loops.stop(); }
  IoLoops loops;
  boost::asio::io_context& context;
};

class UdsServerFixture {
 public:
  explicit UdsServerFixture(std::shared_ptr<DravoLumenRpc> service = nullptr, BinaryRpcServerOptions options = {},
                            int io_threads = 2)
      : rpc(service ? std::move(service) : std::make_shared<RecordingRpc>()), pool(4), io(io_threads) {
    options.make_service = [this] { return rpc; };
    options.pools = pool;
    path = temp.path() / "run" / "dravolumen.binrpc.sock";
    auto bound = BinaryRpcUdsServer::bind(path, std::move(options));
    EXPECT_TRUE(bound) << (bound ? "" : bound.error().message);
    if (bound) {
      server.emplace(std::move(*bound));
      shutdown.emplace(server->shutdown_sender());
      server->start(io.loops, [this] { stopped = true; });
    }
  }
  ~UdsServerFixture() {
    io.stop();
    pool.join();
  }

  RecordingRpc& recording() { return static_cast<RecordingRpc&>(*rpc); }
  TestClient connect() const { return TestClient::unix_socket(path); }

  SocketTempDir temp;
  std::filesystem::path path;
  std::shared_ptr<DravoLumenRpc> rpc;
  WorkerPool pool;
  IoThreads io;
  std::optional<BinaryRpcUdsServer> server;
  std::optional<ShutdownSender> shutdown;
  std::atomic<bool> stopped{false};
};

}  // namespace dravolumen::rpc::testing
