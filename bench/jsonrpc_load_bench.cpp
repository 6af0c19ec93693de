// The load driver of the JSON-RPC Unix socket: the real server (in-memory engine, the
// handlers' dispatcher, logging at error) next to a bare line echo, both on one I/O context
// run by as many threads as the service's runtime starts by default. Each client is a thread
// with a blocking socket that writes one line and reads one line, over and over:
// "dag.event.append" (AgentAction, 4 metadata pairs, no parents) into a session of its own
// for the server; for the echo a line of the same size, answered by a line the size of the
// server's answer. 1 and 64 clients at once. Time per request is wall time over all the
// clients' requests, so its inverse is requests per second. Target: the server at least half
// the echo's requests per second, i.e. at most twice its time per request, at both counts.
// For information: the same server with a dispatcher that answers at once on the I/O thread
// (the transport's own cost, no handler, no engine, no hop to the worker pool).
#include <benchmark/benchmark.h>

#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/engine/dag_engine.hpp"
#include "ratio_reporter.hpp"
#include "rpc/jsonrpc/dispatcher.hpp"
#include "rpc/jsonrpc/jsonrpc_uds_server.hpp"
#include "rpc/net/unix_listener.hpp"
#include "rpc/service/dravolumen_rpc_server.hpp"
#include "../tests/unit/rpc/net/net_test_support.hpp"

namespace dravolumen::rpc {
namespace jsonrpc_load_bench {

namespace asio = boost::asio;

std::optional<std::string> load_no_env(std::string_view) { return std::nullopt; }

// The append line of one session; every session id has the same length, so every client's
// line has the same size.
std::string load_append_line(std::string_view session_id) {
  return fmt::format(
      "{{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"dag.event.append\",\"params\":{{\"agent\":\"did:key:z6Mkbench\","
      "\"event_type\":{{\"AgentAction\":{{\"action\":\"move\"}}}},\"metadata\":[{{\"key\":\"x\",\"value\":\"1\"}},"
      "{{\"key\":\"y\",\"value\":\"2\"}},{{\"key\":\"zone\",\"value\":\"north\"}},{{\"key\":\"step\",\"value\":\"17\"}}],"
      "\"session_id\":\"{}\"}}}}\n",
      session_id);
}

// A blocking client that writes a line and reads the one line answering it.
class LoadLineClient {
 public:
  explicit LoadLineClient(const std::filesystem::path& path) : socket_(testing::TestClient::unix_socket(path)) {}

  bool valid() const { return socket_.valid(); }

  // The answer without its "\n"; nothing when the stream fails or ends first.
  std::optional<std::string_view> call(std::string_view line) {
    if (!socket_.send(line)) return std::nullopt;
    std::size_t have = 0;
    for (;;) {
      if (have == buffer_.size()) buffer_.resize(buffer_.size() * 2);
      const ssize_t n = ::recv(socket_.fd(), buffer_.data() + have, buffer_.size() - have, 0);
      if (n <= 0) return std::nullopt;
      // One answer per line written: nothing follows its "\n".
      if (std::memchr(buffer_.data() + have, '\n', static_cast<std::size_t>(n)) != nullptr) {
        have += static_cast<std::size_t>(n);
        return std::string_view(buffer_.data(), have - 1);
      }
      have += static_cast<std::size_t>(n);
    }
  }

 private:
  testing::TestClient socket_;
  std::string buffer_ = std::string(4096, '\0');
};

// Answers without work: an append gets a fixed vertex id, a session create a fixed id.
class LoadInlineDispatcher final : public MethodDispatcher {
 public:
  boost::asio::awaitable<std::expected<boost::json::value, HandlerError>> dispatch(
      std::string_view method, boost::json::value, const std::shared_ptr<DravoLumenRpcServer>&, const MethodGate&,
      const CallerContext&) override {
    if (method == "dag.event.append") co_return boost::json::value(std::string(64, 'a'));
    if (method == "dag.session.create") co_return boost::json::value("00000000-0000-4000-8000-000000000000");
    co_return boost::json::value(nullptr);
  }
};

// The echo's side: lines in, a line of `reply_size` bytes ("\n" included) out for each.
asio::awaitable<void> load_echo_connection(asio::local::stream_protocol::socket socket, std::size_t reply_size) {
  std::string input;
  std::string reply(reply_size, 'x');
  reply.back() = '\n';
  while (true) {
    auto [error, line_size] = co_await asio::async_read_until(socket, asio::dynamic_buffer(input), '\n',
                                                              asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    input.erase(0, line_size);
    auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    if (write_error) co_return;
  }
}

asio::awaitable<void> load_echo_accept(std::shared_ptr<asio::local::stream_protocol::acceptor> acceptor,
                                       asio::io_context& context, std::size_t reply_size) {
  while (acceptor->is_open()) {
    auto [error, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    asio::co_spawn(asio::make_strand(context), load_echo_connection(std::move(socket), reply_size), asio::detached);
  }
}

// The session id a "dag.session.create" answer carries, or nothing.
std::optional<std::string> load_session_of(std::string_view answer) {
  constexpr std::string_view kResult = "\"result\":\"";
  const std::size_t at = answer.find(kResult);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t begin = at + kResult.size();
  const std::size_t end = answer.find('"', begin);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(answer.substr(begin, end - begin));
}

// Opens a session through `client`; large enough for any run.
std::optional<std::string> load_create_session(LoadLineClient& client) {
  auto answer = client.call(
      "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"dag.session.create\",\"params\":{\"max_vertices\":1000000000}}\n");
  if (!answer) return std::nullopt;
  return load_session_of(*answer);
}

void load_discard_session(LoadLineClient& client, std::string_view session) {
  (void)client.call(fmt::format(
      "{{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"dag.session.discard\",\"params\":{{\"session_id\":\"{}\"}}}}\n",
      session));
}

struct LoadRig {
  testing::SocketTempDir temp;
  std::shared_ptr<core::DagEngine> engine;
  WorkerPool pool{WorkerPool::default_thread_count()};
  // The service's runtime default: one I/O thread per processor.
  std::size_t io_threads = std::max(1u, std::thread::hardware_concurrency());
  asio::io_context context{static_cast<int>(io_threads)};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
  std::vector<std::thread> threads;
  std::optional<JsonRpcUdsServer> server;
  std::optional<JsonRpcUdsServer> inline_server;
  std::filesystem::path echo_path;
  std::size_t echo_request_size = 0;
  std::string failure;

  LoadRig() {
    core::log::configure("error", false);
    core::EngineIntegrations integrations;
    integrations.env = load_no_env;
    engine = core::DagEngine::make(core::RpcConfig::defaults(load_no_env), std::move(integrations));
    (void)engine->start();

    JsonRpcUdsServerOptions options;
    options.make_server = [engine = engine] { return std::make_shared<DravoLumenRpcServer>(engine); };
    options.dispatcher = std::make_shared<HandlerDispatcher>(pool);
    options.pool = &pool;
    options.env = load_no_env;
    auto bound = JsonRpcUdsServer::bind(temp.path() / "dravolumen.sock", std::move(options));
    if (!bound) {
      failure = bound.error().message;
      return;
    }
    server.emplace(std::move(*bound));
    server->start(context);
    JsonRpcUdsServerOptions inline_options;
    inline_options.make_server = [engine = engine] { return std::make_shared<DravoLumenRpcServer>(engine); };
    inline_options.dispatcher = std::make_shared<LoadInlineDispatcher>();
    inline_options.pool = &pool;
    inline_options.env = load_no_env;
    auto inline_bound = JsonRpcUdsServer::bind(temp.path() / "inline" / "dravolumen.sock", std::move(inline_options));
    if (!inline_bound) {
      failure = inline_bound.error().message;
      return;
    }
    inline_server.emplace(std::move(*inline_bound));
    inline_server->start(context);
    for (std::size_t i = 0; i < io_threads; ++i) threads.emplace_back([this] { context.run(); });

    // One append measures the sizes the echo mirrors.
    LoadLineClient client(server->path());
    auto session = load_create_session(client);
    if (!session) {
      failure = "no session";
      return;
    }
    const std::string line = load_append_line(*session);
    auto answer = client.call(line);
    if (!answer || answer->find("\"result\"") == std::string_view::npos) {
      failure = "the append failed";
      return;
    }
    echo_request_size = line.size();
    const std::size_t reply_size = answer->size() + 1;
    load_discard_session(client, *session);

    echo_path = temp.path() / "echo.sock";
    auto listener = bind_unix_listener(echo_path);
    if (!listener) {
      failure = listener.error().message;
      return;
    }
    auto acceptor = std::make_shared<asio::local::stream_protocol::acceptor>(asio::make_strand(context));
    acceptor->assign(asio::local::stream_protocol(), listener->release());
    asio::co_spawn(acceptor->get_executor(), load_echo_accept(acceptor, context, reply_size), asio::detached);
  }
  ~LoadRig() {
    work.reset();
    context.stop();
    for (auto& thread : threads) thread.join();
    pool.join();
  }
};

LoadRig& load_rig() {
  static LoadRig rig;
  return rig;
}

void load_appends(benchmark::State& state, const std::filesystem::path& path) {
  LoadRig& rig = load_rig();
  if (!rig.failure.empty()) {
    state.SkipWithError(rig.failure.c_str());
    return;
  }
  LoadLineClient client(path);
  auto session = load_create_session(client);
  if (!session) {
    state.SkipWithError("no session");
    return;
  }
  const std::string line = load_append_line(*session);
  for (auto _ : state) {
    auto answer = client.call(line);
    if (!answer || answer->find("\"result\"") == std::string_view::npos) {
      state.SkipWithError("the append failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  load_discard_session(client, *session);
}

void BM_JsonRpcAppendUds(benchmark::State& state) { load_appends(state, load_rig().server->path()); }
BENCHMARK(BM_JsonRpcAppendUds)->Threads(1)->Threads(64)->UseRealTime();

void BM_JsonRpcLineEchoUds(benchmark::State& state) {
  LoadRig& rig = load_rig();
  if (!rig.failure.empty()) {
    state.SkipWithError(rig.failure.c_str());
    return;
  }
  LoadLineClient client(rig.echo_path);
  std::string line(rig.echo_request_size, 'x');
  line.back() = '\n';
  for (auto _ : state) {
    if (!client.call(line)) {
      state.SkipWithError("the echo failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JsonRpcLineEchoUds)->Threads(1)->Threads(64)->UseRealTime();

void BM_JsonRpcTransportOnlyUds(benchmark::State& state) { load_appends(state, load_rig().inline_server->path()); }
BENCHMARK(BM_JsonRpcTransportOnlyUds)->Threads(1)->Threads(64)->UseRealTime();

const bench::RegisterRatio kLoadOneClient{"JSON-RPC append time/request over a line echo, 1 client",
                                          "BM_JsonRpcAppendUds/real_time/threads:1",
                                          "BM_JsonRpcLineEchoUds/real_time/threads:1", 2.0};
const bench::RegisterRatio kLoadSixtyFourClients{"JSON-RPC append time/request over a line echo, 64 clients",
                                                 "BM_JsonRpcAppendUds/real_time/threads:64",
                                                 "BM_JsonRpcLineEchoUds/real_time/threads:64", 2.0};
const bench::RegisterRatio kLoadTransportOneClient{"JSON-RPC transport alone over the line echo, 1 client",
                                                   "BM_JsonRpcTransportOnlyUds/real_time/threads:1",
                                                   "BM_JsonRpcLineEchoUds/real_time/threads:1", 0};
const bench::RegisterRatio kLoadTransportSixtyFourClients{"JSON-RPC transport alone over the line echo, 64 clients",
                                                          "BM_JsonRpcTransportOnlyUds/real_time/threads:64",
                                                          "BM_JsonRpcLineEchoUds/real_time/threads:64", 0};

}  // namespace jsonrpc_load_bench
}  // namespace dravolumen::rpc
