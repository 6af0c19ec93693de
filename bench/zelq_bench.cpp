// The family handshake's cost on the JSON-RPC Unix socket: two in-process servers on one I/O
// context (the handlers' dispatcher, an in-memory engine, logging at error), one with a family
// id and seed and one without. A blocking client thread speaks the handshake with OpenSSL's own
// calls (tests/blackbox/zelq_peer.hpp).
//   fresh   per connection: JSON-line handshake, "zelq.negotiate" and one sealed
//           "health.liveness", against one plain "health.liveness" on a fresh connection.
//           Target: at most 4x.
//   open    on an open connection: one sealed "health.liveness" round trip against one plain.
//           Target: at most 1.3x.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>


#include "../tests/blackbox/zelq_peer.hpp"
#include "../tests/unit/rpc/net/net_test_support.hpp"
#include "core/base/log.hpp"
#include "core/engine/dag_engine.hpp"
#include "ratio_reporter.hpp"
#include "rpc/jsonrpc/dispatcher.hpp"
#include "rpc/jsonrpc/jsonrpc_uds_server.hpp"
#include "rpc/net/io_loops.hpp"
#include "rpc/service/dravolumen_rpc_server.hpp"

namespace dravolumen::rpc {
namespace zelq_bench {

using namespace zelq_peer;

// The client's handshake and the family server's environment both take the seed from here, so the
// two ends hold the same one.
constexpr std::string_view kZelqBenchSeed = "bench family seed, long and random enough for a bench";
constexpr std::string_view kZelqBenchLiveness = "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"health.liveness\"}";

// Answers none for every name, so the engine and the plain server get no setting from the
// process's real environment through this lookup.
std::optional<std::string> zelq_bench_plain_env(std::string_view) { return std::nullopt; }
std::optional<std::string> zelq_bench_family_env(std::string_view name) {
  if (name == "DRAVOLUMEN_FAMILY_ID") return std::string("bench");
  if (name == "DRAVOLUMEN_FAMILY_SEED") return std::string(kZelqBenchSeed);
  return std::nullopt;
}

// Members are destroyed in reverse order: the servers go first, then the loops, pool and engine
// they were given, and the temporary directory last. Keep the servers declared below what they
// use.
struct ZelqBenchRig {
  testing::SocketTempDir temp;
  std::shared_ptr<core::DagEngine> engine;
  WorkerPool pool{WorkerPool::default_thread_count()};
  // hardware_concurrency() may return 0 when the count is unknown; the max keeps at least one
  // loop.
  IoLoops loops{std::max(1u, std::thread::hardware_concurrency())};
  std::optional<JsonRpcUdsServer> plain;
  std::optional<JsonRpcUdsServer> family;
  std::string failure;

  // Binds and starts one server in a subdirectory of its own, since both sockets have the same
  // file name. On failure it leaves the message in `failure` and returns none; the benchmarks read
  // `failure` before they touch either server.
  std::optional<JsonRpcUdsServer> bind(const std::string& name, core::EnvLookup env) {
    JsonRpcUdsServerOptions options;
    // The lambda holds its own copy of the shared pointer, taken when bind() runs, so `engine`
    // must be set before the first bind(). Each server object it makes shares that one engine.
    options.make_server = [engine = engine] { return std::make_shared<DravoLumenRpcServer>(engine); };
    options.dispatcher = std::make_shared<HandlerDispatcher>(pool);
    options.pools = pool;
    options.env = std::move(env);
    auto bound = JsonRpcUdsServer::bind(temp.path() / name / "dravolumen.sock", std::move(options));
    if (!bound) {
      failure = bound.error().message;
      return std::nullopt;
    }
    bound->start(loops);
    return std::move(*bound);
  }

  // The engine is made and started before either bind(). The two servers differ only in name and
  // environment lookup, which leaves the family settings as the difference that the ratios
  // measure.
  ZelqBenchRig() {
    core::log::configure("error", false);
    core::EngineIntegrations integrations;
    integrations.env = zelq_bench_plain_env;
    engine = core::DagEngine::make(core::RpcConfig::defaults(zelq_bench_plain_env), std::move(integrations));
    (void)engine->start();
    plain = bind("plain", zelq_bench_plain_env);
    family = bind("family", zelq_bench_family_env);
  }
  // Runs before any member is destroyed, so the loops are stopped and the pool is joined while the
  // servers and the engine still exist.
  ~ZelqBenchRig() {
    loops.stop();
    pool.join();
  }
};

// Built by the first benchmark that asks for it and shared by all four; it lasts until the process
// exits.
ZelqBenchRig& zelq_bench_rig() {
  static ZelqBenchRig rig;
  return rig;
}

// A sealed connection to the family server: handshake and negotiation done.
struct ZelqBenchSealed {
  PeerSocket socket;
  PeerKeys keys;
};

// Connects, shakes hands, then negotiates the keys from that session; a failure at any step gives
// none. It dereferences `rig.family` unchecked, so callers must have found `rig.failure` empty.
std::optional<ZelqBenchSealed> zelq_bench_seal(ZelqBenchRig& rig) {
  auto socket = PeerSocket::connect(rig.family->path().string());
  if (!socket) return std::nullopt;
  PeerSession session;
  if (!peer_json_line_handshake(*socket, peer_bytes(kZelqBenchSeed), "chacha20_poly1305", session)) return std::nullopt;
  auto keys = peer_negotiate(*socket, session);
  if (!keys) return std::nullopt;
  return ZelqBenchSealed{std::move(*socket), std::move(*keys)};
}

// Searches for the quoted word instead of parsing the JSON, which keeps the client's own cost
// small. A missing answer, or one without that word, counts as failed.
bool zelq_bench_alive(const std::optional<std::string>& answer) {
  return answer && answer->find("\"alive\"") != std::string::npos;
}

// `sealed` lives inside the loop, so each iteration times the connection's setup and its teardown
// as well as the call.
void BM_ZelqFreshSealedLiveness(benchmark::State& state) {
  ZelqBenchRig& rig = zelq_bench_rig();
  if (!rig.failure.empty()) return state.SkipWithError(rig.failure.c_str());
  for (auto _ : state) {
    auto sealed = zelq_bench_seal(rig);
    if (!sealed || !zelq_bench_alive(peer_sealed_call(sealed->socket, sealed->keys, kZelqBenchLiveness))) {
      return state.SkipWithError("the sealed call failed");
    }
  }
}
// Real time counts the work done on the server's threads, which this thread's CPU time would miss.
// It also adds the "/real_time" suffix that the ratio names below rely on.
BENCHMARK(BM_ZelqFreshSealedLiveness)->UseRealTime();

void BM_ZelqFreshPlainLiveness(benchmark::State& state) {
  ZelqBenchRig& rig = zelq_bench_rig();
  if (!rig.failure.empty()) return state.SkipWithError(rig.failure.c_str());
  for (auto _ : state) {
    auto socket = PeerSocket::connect(rig.plain->path().string());
    if (!socket || !socket->send_line(kZelqBenchLiveness) || !zelq_bench_alive(socket->line())) {
      return state.SkipWithError("the plain call failed");
    }
  }
}
BENCHMARK(BM_ZelqFreshPlainLiveness)->UseRealTime();

// Sealing happens before the loop, so the handshake stays out of the figure and every iteration
// reuses one connection and its keys.
void BM_ZelqOpenSealedLiveness(benchmark::State& state) {
  ZelqBenchRig& rig = zelq_bench_rig();
  if (!rig.failure.empty()) return state.SkipWithError(rig.failure.c_str());
  auto sealed = zelq_bench_seal(rig);
  if (!sealed) return state.SkipWithError("no sealed connection");
  for (auto _ : state) {
    if (!zelq_bench_alive(peer_sealed_call(sealed->socket, sealed->keys, kZelqBenchLiveness))) {
      return state.SkipWithError("the sealed call failed");
    }
  }
}
BENCHMARK(BM_ZelqOpenSealedLiveness)->UseRealTime();

void BM_ZelqOpenPlainLiveness(benchmark::State& state) {
  ZelqBenchRig& rig = zelq_bench_rig();
  if (!rig.failure.empty()) return state.SkipWithError(rig.failure.c_str());
  auto socket = PeerSocket::connect(rig.plain->path().string());
  if (!socket) return state.SkipWithError("no connection");
  for (auto _ : state) {
    if (!socket->send_line(kZelqBenchLiveness) || !zelq_bench_alive(socket->line())) {
      return state.SkipWithError("the plain call failed");
    }
  }
}
BENCHMARK(BM_ZelqOpenPlainLiveness)->UseRealTime();

// The names must match the report's exactly, or the ratio finds no figure. With the default AtMost
// bound, 300 µs sealed over 100 µs plain gives 3.0, which meets the target of 4.0.
const bench::RegisterRatio kZelqFresh{"Handshake, negotiation and a sealed call over a plain call, fresh connection",
                                      "BM_ZelqFreshSealedLiveness/real_time", "BM_ZelqFreshPlainLiveness/real_time", 4.0};
const bench::RegisterRatio kZelqOpen{"Sealed round trip over a plain one, open connection",
                                     "BM_ZelqOpenSealedLiveness/real_time", "BM_ZelqOpenPlainLiveness/real_time", 1.3};

}  // namespace zelq_bench
}  // namespace dravolumen::rpc
