// The JSON-RPC dispatcher next to what it stands on: "dag.event.append" of a parsed params object
// through dispatch_method (name normalization, the gates, reading the params, the facade call,
// inline over the in-memory engine, the hex answer) against the facade's append_event of the
// same request built by hand; "ping" through dispatch_method against building the liveness object directly;
// the load driver's append line answered on each JSON-RPC transport, without the transport's I/O.
// Each dispatch loop runs inside one coroutine on an io_context of the benchmark's thread, as a
// connection's requests do, so a spawn per request is not counted.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <array>
#include <memory>
#include <cstring>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/array.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>

#include "allocation_count.hpp"
#include "core/codec/json.hpp"
#include "core/engine/dag_engine.hpp"
#include "engine_warmup.hpp"
#include "load_rig.hpp"
#include "ratio_reporter.hpp"
#include "rpc/handshake/zelq_connection.hpp"
#include "rpc/http/http_router.hpp"
#include "rpc/jsonrpc/dispatcher.hpp"
#include "rpc/jsonrpc/handler/health.hpp"
#include "rpc/jsonrpc/method_gate.hpp"
#include "rpc/jsonrpc/request_processing.hpp"
#include "rpc/net/worker_pool.hpp"
#include "rpc/service/dravolumen_rpc_server.hpp"

namespace dravolumen::rpc {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

std::optional<std::string> dispatch_bench_env(std::string_view) { return std::nullopt; }

// A running engine with one session that takes any number of vertices, its facade, and what
// a request of the service's own user on the Unix socket carries.
constexpr std::size_t kDispatchAppendRounds = 20'000;

struct DispatchBenchRig {
  std::shared_ptr<core::DagEngine> engine;
  std::shared_ptr<DravoLumenRpcServer> server;
  core::SessionId session;
  WorkerPool pool{2};
  MethodGate gate{nullptr, AuthMode::Permissive};
  CallerContext caller{std::nullopt, std::nullopt,
                       PeerCredentials{static_cast<std::uint32_t>(::geteuid()), static_cast<std::uint32_t>(::getegid()),
                                       static_cast<std::int32_t>(::getpid())},
                       CallerOrigin::Unix};

  DispatchBenchRig() {
    // The permissive gate logs a WARN for every unauthenticated append, as a server does: the
    // bench's log is off (bench_main), so the loop times the dispatcher, not a log sink.
    core::EngineIntegrations integrations;
    integrations.env = dispatch_bench_env;
    engine = core::DagEngine::make(core::RpcConfig::defaults(dispatch_bench_env), std::move(integrations));
    (void)engine->start();
    server = std::make_shared<DravoLumenRpcServer>(engine);
    session = bench::largest_session(*engine);
    bench::warm_engine_heap(*engine, kDispatchAppendRounds);
  }
};

// The params of one append as a transport hands them over, parsed into `arena` as the servers
// parse each request into an arena of their own; `parent` names the parent, none when empty.
bj::value dispatch_bench_append_params(const core::SessionId& session, std::string_view parent,
                                       bj::monotonic_resource& arena) {
  const std::string parents = parent.empty() ? "[]" : R"([")" + std::string(parent) + R"("])";
  return *core::json::parse(R"({"session_id":")" + session.to_string() +
                                R"(","event_type":{"GameEvent":{"game_type":"arena","event_name":"round_won"}},)"
                                R"("agent":"did:key:z6Mkexample","parents":)" + parents +
                                R"(,"metadata":[{"key":"score","value":"17"},{"key":"zone","value":"north"}]})",
                            &arena);
}

// Runs `loop` to completion on an io_context of this thread.
template <class Loop>
void dispatch_bench_run(Loop loop) {
  asio::io_context io;
  asio::co_spawn(io, std::move(loop), asio::detached);
  io.run();
}

// The params of every round are parsed with the timing paused: parsing belongs to neither side,
// and a copy per round would time the benchmark's own copying. They are parsed a batch of
// rounds at a time, so the pause costs next to nothing per round and the trees are as warm in
// the cache as a request just parsed. Each round has an arena over a buffer of the size a
// connection sets aside, and every round after the first a parent of 64 digits; a round writes
// the previous answer's digits over it, as the facade round pushes the previous id into its
// request, hands the params over and then releases the arena, as the newline transport does
// once it has answered.
constexpr std::size_t kDispatchBenchBatch = 64;

struct DispatchBenchRound {
  std::array<unsigned char, kJsonRpcArenaBytes> buffer;
  std::optional<bj::monotonic_resource> arena;
  std::optional<bj::value> params;
  bj::string* parent = nullptr;  // the parent's digits in `params`
};

asio::awaitable<void> dispatch_bench_append_loop(benchmark::State& state, DispatchBenchRig& rig) {
  constexpr std::size_t kDigits = 2 * sizeof(core::Hash32);
  const std::string placeholder(kDigits, '0');
  auto rounds = std::make_unique<std::array<DispatchBenchRound, kDispatchBenchBatch>>();
  std::shared_ptr<DravoLumenRpcServer> server = rig.server;
  std::array<char, kDigits> previous{};
  bool first = true;
  std::size_t next = kDispatchBenchBatch;
  for (auto _ : state) {
    if (next == kDispatchBenchBatch) {
      state.PauseTiming();
      for (DispatchBenchRound& round : *rounds) {
        round.arena.emplace(round.buffer.data(), round.buffer.size());
        round.params.emplace(dispatch_bench_append_params(rig.session, first ? "" : placeholder, *round.arena));
        round.parent = first ? nullptr : &round.params->at("parents").at(0).as_string();
        first = false;
      }
      next = 0;
      state.ResumeTiming();
    }
    DispatchBenchRound& round = (*rounds)[next++];
    if (round.parent != nullptr) std::memcpy(round.parent->data(), previous.data(), previous.size());
    auto dispatched =
        dispatch_method("dag.event.append", std::move(*round.params), server, rig.gate, rig.caller, rig.pool);
    HandlerResult result = co_await std::move(dispatched);
    round.params.reset();
    round.arena.reset();
    const bj::value* id = result ? std::get_if<bj::value>(&*result) : nullptr;
    if (id == nullptr || !id->is_string() || id->get_string().size() != kDigits) {
      state.SkipWithError("dag.event.append refused");
      break;
    }
    std::memcpy(previous.data(), id->get_string().data(), previous.size());
  }
}

void BM_DispatchEventAppend(benchmark::State& state) {
  DispatchBenchRig rig;
  dispatch_bench_run(dispatch_bench_append_loop(state, rig));
}
BENCHMARK(BM_DispatchEventAppend)->Iterations(kDispatchAppendRounds);

void BM_DispatchRawFacadeAppend(benchmark::State& state) {
  DispatchBenchRig rig;
  std::optional<core::VertexId> previous;
  for (auto _ : state) {
    AppendEventRequest request;
    request.session_id = rig.session;
    request.event_type = core::event::GameEvent{"arena", "round_won"};
    request.agent = core::Did("did:key:z6Mkexample");
    if (previous) request.parents.push_back(*previous);
    request.metadata = {{"score", "17"}, {"zone", "north"}};
    auto id = rig.server->append_event({}, std::move(request));
    if (!id) {
      state.SkipWithError("append_event refused");
      break;
    }
    previous = *id;
  }
}
BENCHMARK(BM_DispatchRawFacadeAppend)->Iterations(kDispatchAppendRounds);

// `method` without params, through the dispatcher, once per round; `method` is a literal.
asio::awaitable<void> dispatch_bench_bare_loop(benchmark::State& state, DispatchBenchRig& rig, const char* method) {
  std::shared_ptr<DravoLumenRpcServer> server = rig.server;
  for (auto _ : state) {
    bj::value none = nullptr;  // named: GCC 12 destroys a temporary coroutine argument twice
    auto dispatched = dispatch_method(method, std::move(none), server, rig.gate, rig.caller, rig.pool);
    HandlerResult result = co_await std::move(dispatched);
    benchmark::DoNotOptimize(result);
  }
}

// A facade call with next to no work of its own through the dispatcher: what dispatching
// itself costs (metrics are inline-safe, so no hand-off to the pool is in it). Shown as times
// only: a ratio over a few nanoseconds of counter reads says nothing.
void BM_DispatchHealthMetrics(benchmark::State& state) {
  DispatchBenchRig rig;
  dispatch_bench_run(dispatch_bench_bare_loop(state, rig, "health.metrics"));
}
BENCHMARK(BM_DispatchHealthMetrics)->Iterations(20'000);

void BM_DispatchRawFacadeMetrics(benchmark::State& state) {
  DispatchBenchRig rig;
  for (auto _ : state) benchmark::DoNotOptimize(rig.server->metrics({}));
}
BENCHMARK(BM_DispatchRawFacadeMetrics)->Iterations(20'000);

bench::RegisterRatio dispatch_append_ratio("dispatch_method dag.event.append over facade append_event",
                                           "BM_DispatchEventAppend/iterations:20000",
                                           "BM_DispatchRawFacadeAppend/iterations:20000", 1.25);

void BM_DispatchPing(benchmark::State& state) {
  DispatchBenchRig rig;
  dispatch_bench_run(dispatch_bench_bare_loop(state, rig, "ping"));
}
BENCHMARK(BM_DispatchPing);

void BM_DispatchRawLiveness(benchmark::State& state) {
  DispatchBenchRig rig;
  for (auto _ : state) {
    bj::value liveness = liveness_object(*rig.server);
    benchmark::DoNotOptimize(liveness);
  }
}
BENCHMARK(BM_DispatchRawLiveness);

bench::RegisterRatio dispatch_ping_ratio("dispatch_method ping over building the liveness object", "BM_DispatchPing",
                                         "BM_DispatchRawLiveness", 2.0);

// The load driver's append line to its answer's text on one connection's scope: read straight
// from its bytes (answer_append_line, what the newline transport tries first) against parsed
// into an arena and processed as a message (what it does for every other line).
struct DispatchBenchLineRig : DispatchBenchRig {
  HandlerDispatcher dispatcher{pool};
  const std::string line = bench::append_line(session.to_string());
  const JsonRpcScope scope{dispatcher, server, gate, caller};
};

void BM_DispatchAppendLineDirect(benchmark::State& state) {
  DispatchBenchLineRig rig;
  AppendLineMemory memory;  // the connection's
  std::string out;
  const std::uint64_t allocations = bench::allocation_count();
  for (auto _ : state) {
    out.clear();
    if (!answer_append_line(rig.line, rig.scope, memory, out) || !bench::append_line_answered(out)) {
      state.SkipWithError("the append line was not answered at once");
      break;
    }
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(bench::allocation_count() - allocations),
                                                benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_DispatchAppendLineDirect)->Iterations(kDispatchAppendRounds);

asio::awaitable<void> dispatch_bench_line_loop(benchmark::State& state, DispatchBenchLineRig& rig) {
  std::array<unsigned char, kJsonRpcArenaBytes> buffer;
  core::json::RepeatedKeyWatch watch{kEnvelopeMembers, {}};
  std::string out;
  for (auto _ : state) {
    out.clear();
    bj::monotonic_resource arena(buffer.data(), buffer.size());
    auto parsed = core::json::parse(rig.line, watch, &arena);
    if (!parsed) {
      state.SkipWithError("the append line did not parse");
      break;
    }
    auto processing = process_jsonrpc_message(
        std::move(*parsed), repeated_envelope_members(watch, core::json::RepeatedKeys::kWholeText), rig.scope);
    JsonRpcResponse response = co_await std::move(processing);
    response.append_to(out);
    if (!bench::append_line_answered(out)) {
      state.SkipWithError("the append line was refused");
      break;
    }
  }
}

void BM_DispatchAppendLineParsed(benchmark::State& state) {
  DispatchBenchLineRig rig;
  dispatch_bench_run(dispatch_bench_line_loop(state, rig));
}
BENCHMARK(BM_DispatchAppendLineParsed)->Iterations(kDispatchAppendRounds);

// The same line as an HTTP POST body from a loopback client and as the plaintext of a sealed
// frame, to the answer's text: what the router and the sealed loop do between their I/O.
struct DispatchBenchTransportRig : DispatchBenchLineRig {
  HttpRouter router{dispatcher, server, gate};
  const CallerContext sealed_caller{std::nullopt, std::nullopt, std::nullopt, CallerOrigin::ZelqAuthenticated};
  const JsonRpcScope sealed_scope{dispatcher, server, gate, sealed_caller};
};

asio::awaitable<void> dispatch_bench_http_loop(benchmark::State& state, DispatchBenchTransportRig& rig) {
  for (auto _ : state) {
    auto handling = rig.router.handle_rpc_post(rig.line, CallerOrigin::Loopback);
    HttpResponse response = co_await std::move(handling);
    if (response.status != 200 || !bench::append_line_answered(response.body)) {
      state.SkipWithError("the append body was refused");
      break;
    }
  }
}

void BM_DispatchAppendHttpBody(benchmark::State& state) {
  DispatchBenchTransportRig rig;
  dispatch_bench_run(dispatch_bench_http_loop(state, rig));
}
BENCHMARK(BM_DispatchAppendHttpBody)->Iterations(kDispatchAppendRounds);

asio::awaitable<void> dispatch_bench_sealed_loop(benchmark::State& state, DispatchBenchTransportRig& rig) {
  alignas(std::max_align_t) std::array<unsigned char, kJsonRpcArenaBytes> buffer;
  AppendLineMemory memory;
  std::string out;
  for (auto _ : state) {
    auto answering = zelq_sealed_answer(rig.line, rig.sealed_scope, buffer, memory, out);
    auto answered = co_await std::move(answering);
    if (!answered || !bench::append_line_answered(out)) {
      state.SkipWithError("the append plaintext was refused");
      break;
    }
  }
}

void BM_DispatchAppendSealedPlaintext(benchmark::State& state) {
  DispatchBenchTransportRig rig;
  dispatch_bench_run(dispatch_bench_sealed_loop(state, rig));
}
BENCHMARK(BM_DispatchAppendSealedPlaintext)->Iterations(kDispatchAppendRounds);

bench::RegisterRatio dispatch_line_ratio("the append line answered from its bytes over parsed and processed",
                                         "BM_DispatchAppendLineDirect/iterations:20000",
                                         "BM_DispatchAppendLineParsed/iterations:20000", 0.9);

}  // namespace
}  // namespace dravolumen::rpc
