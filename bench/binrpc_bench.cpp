// Binary RPC round trips over the Unix socket, next to a bare echo on the same Asio setup (two
// I/O threads, the same frame sizes): the echo answers each frame with a frame of the append
// reply's size, the server runs a real append_event (AgentAction, 4 metadata pairs, no
// parents, one session) on the facade over the in-memory engine. One blocking client writes
// one frame and reads one for both. Logging is at warn. Target: the server at least half the
// echo's round trips per second, i.e. at most twice its time per round trip. For information:
// the same appends from 16 connections, and through DravoLumenRpcClient.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/base/log.hpp"
#include "core/engine/dag_engine.hpp"
#include "ratio_reporter.hpp"
#include "rpc/binrpc/binrpc_frame.hpp"
#include "rpc/binrpc/binrpc_request_codec.hpp"
#include "rpc/binrpc/binrpc_response_codec.hpp"
#include "rpc/binrpc/binrpc_uds_server.hpp"
#include "rpc/binrpc/dravolumen_rpc_client.hpp"
#include "rpc/net/unix_listener.hpp"
#include "rpc/service/dravolumen_rpc_server.hpp"
#include "../tests/unit/rpc/net/net_test_support.hpp"

namespace dravolumen::rpc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::optional<std::string> binrpc_bench_no_env(std::string_view) { return std::nullopt; }

// The echo's side: frames in, a frame of `reply_size` payload bytes out for each.
asio::awaitable<void> binrpc_bench_echo_connection(asio::local::stream_protocol::socket socket, std::size_t reply_size) {
  std::array<std::uint8_t, 4> header{};
  std::vector<std::uint8_t> body;
  std::vector<std::uint8_t> reply(kFrameHeaderSize + reply_size, 0);
  reply[3] = static_cast<std::uint8_t>(reply_size);
  while (true) {
    auto [error, read] = co_await asio::async_read(socket, asio::buffer(header), asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    body.resize((std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) | (std::size_t{header[2]} << 8) |
                header[3]);
    auto [body_error, body_read] = co_await asio::async_read(socket, asio::buffer(body), asio::as_tuple(asio::use_awaitable));
    if (body_error) co_return;
    auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    if (write_error) co_return;
  }
}

asio::awaitable<void> binrpc_bench_echo_accept(std::shared_ptr<asio::local::stream_protocol::acceptor> acceptor,
                                              asio::io_context& context, std::size_t reply_size) {
  while (acceptor->is_open()) {
    auto [error, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    asio::co_spawn(asio::make_strand(context), binrpc_bench_echo_connection(std::move(socket), reply_size),
                   asio::detached);
  }
}

struct BinrpcBenchRig {
  testing::SocketTempDir temp;
  std::shared_ptr<core::DagEngine> engine;
  std::shared_ptr<DravoLumenRpcServer> facade;
  WorkerPool pool{WorkerPool::default_thread_count()};
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
  std::vector<std::thread> threads;
  std::optional<BinaryRpcUdsServer> server;
  std::filesystem::path echo_path;
  std::vector<std::uint8_t> append_frame;
  core::SessionId session;

  BinrpcBenchRig() {
    core::log::configure("warn", false);
    core::EngineIntegrations integrations;
    integrations.env = binrpc_bench_no_env;
    engine = core::DagEngine::make(core::RpcConfig::defaults(binrpc_bench_no_env), std::move(integrations));
    (void)engine->start();
    facade = std::make_shared<DravoLumenRpcServer>(engine);
    CreateSessionRequest create{core::session_type::General{}, std::nullopt, std::nullopt, 1'000'000'000'000ULL, std::nullopt};
    session = *facade->create_session({RpcClock::now() + 10s, {}}, create);

    BinaryRpcServerOptions options;
    options.make_service = [this] { return facade; };
    options.pool = &pool;
    server.emplace(*BinaryRpcUdsServer::bind(temp.path() / "dravolumen.binrpc.sock", options));
    server->start(context);

    AppendEventRequest append{session, core::event::AgentAction{"move"}, core::Did("did:key:z6Mkbench"), {},
                              {{"x", "1"}, {"y", "2"}, {"zone", "north"}, {"step", "17"}}, std::nullopt};
    const auto now = RpcClock::now();
    append_frame = frame_payload(encode_client_message(
        client_message::Request{RequestContext{now + 10s, {}}, 1, request::AppendEvent{append}}, now));
    const std::size_t reply_size = rpc_response_encoded_size(1, response::AppendEvent{core::VertexId{}});

    echo_path = temp.path() / "echo.sock";
    auto listener = bind_unix_listener(echo_path);
    auto acceptor = std::make_shared<asio::local::stream_protocol::acceptor>(asio::make_strand(context));
    acceptor->assign(asio::local::stream_protocol(), listener->release());
    asio::co_spawn(acceptor->get_executor(), binrpc_bench_echo_accept(acceptor, context, reply_size), asio::detached);

    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { context.run(); });
  }
  ~BinrpcBenchRig() {
    work.reset();
    context.stop();
    for (auto& thread : threads) thread.join();
    pool.join();
  }
};

BinrpcBenchRig& binrpc_bench_rig() {
  static BinrpcBenchRig rig;
  return rig;
}

void binrpc_bench_round_trips(benchmark::State& state, const std::filesystem::path& path) {
  BinrpcBenchRig& rig = binrpc_bench_rig();
  const auto client = testing::TestClient::unix_socket(path);
  for (auto _ : state) {
    if (!client.send(rig.append_frame) || !client.read_frame()) {
      state.SkipWithError("the round trip failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BinrpcEchoUds(benchmark::State& state) { binrpc_bench_round_trips(state, binrpc_bench_rig().echo_path); }
BENCHMARK(BM_BinrpcEchoUds)->UseRealTime();

void BM_BinrpcAppendUds(benchmark::State& state) { binrpc_bench_round_trips(state, binrpc_bench_rig().server->path()); }
BENCHMARK(BM_BinrpcAppendUds)->UseRealTime();
BENCHMARK(BM_BinrpcAppendUds)->Threads(16)->UseRealTime();

void BM_BinrpcAppendThroughClient(benchmark::State& state) {
  BinrpcBenchRig& rig = binrpc_bench_rig();
  auto client = DravoLumenRpcClient::connect(UnixAddress{rig.server->path()}, 5s);
  if (!client) {
    state.SkipWithError("no connection");
    return;
  }
  const AppendEventRequest append{rig.session, core::event::AgentAction{"move"}, core::Did("did:key:z6Mkbench"), {},
                                  {{"x", "1"}, {"y", "2"}, {"zone", "north"}, {"step", "17"}}, std::nullopt};
  for (auto _ : state) {
    auto appended = client->append_event(DravoLumenRpcClient::default_context(), append);
    if (!appended || !*appended) {
      state.SkipWithError("the append failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BinrpcAppendThroughClient)->UseRealTime();

const bench::RegisterRatio kBinrpcAppendOverEcho{"binrpc append round trip over a bare socket echo",
                                                 "BM_BinrpcAppendUds/real_time", "BM_BinrpcEchoUds/real_time", 2.0};
const bench::RegisterRatio kBinrpcClientOverEcho{"binrpc append through the client over the echo",
                                                 "BM_BinrpcAppendThroughClient/real_time",
                                                 "BM_BinrpcEchoUds/real_time", 0};

}  // namespace
}  // namespace dravolumen::rpc
