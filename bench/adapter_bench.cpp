// An append signed by a provider on a Unix socket through the real adapter factory, against
// the same append with no provider plus one exchange of the same request bytes with the same
// fake by a bare socket client (connect, write, read to the end): what the adapter adds to the
// exchange it cannot avoid. The same append through the binary RPC adapter is shown for
// information.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "blackbox/fake_siblings/fake_provider.hpp"
#include "core/engine/dag_engine.hpp"
#include "append_requests.hpp"
#include "engine_warmup.hpp"
#include "ratio_reporter.hpp"
#include "rpc/adapters/adapter_factory.hpp"
#include "rpc/service/dravolumen_rpc_server.hpp"

namespace dravolumen::rpc {
namespace {

constexpr std::size_t kAdapterBenchRounds = 2'000;

std::optional<std::string> adapter_bench_env(std::string_view) { return std::nullopt; }

// `signer`: the address the registry's discovery exchange names for signing (a socket path or
// "host:port"), none for an engine with no provider.
std::shared_ptr<core::DagEngine> adapter_bench_engine(std::optional<std::string> signer) {
  core::EngineIntegrations integrations;
  integrations.env = adapter_bench_env;
  if (signer) {
    // A source is set but never dialled: the exchange answers from memory.
    integrations.discovery_source = core::endpoint::Tcp{"127.0.0.1", 1};
    integrations.discovery_exchange = [address = *signer](const core::TransportEndpoint&, const core::Capability& capability,
                                                          std::string_view) {
      core::DiscoveryResponse response;
      if (capability.to_string() == "crypto:signing") response.result.push_back({"bench-signer", address, {"crypto:signing"}});
      return std::expected<core::DiscoveryResponse, core::DiscoverySourceError>(std::move(response));
    };
    integrations.adapter_factory = make_adapter_factory({.env = adapter_bench_env});
  }
  auto engine = core::DagEngine::make(core::RpcConfig::defaults(adapter_bench_env), std::move(integrations));
  (void)engine->start();
  return engine;
}

std::string adapter_bench_socket(std::string_view stem) {
  return (std::filesystem::temp_directory_path() / fmt::format("{}-{}.sock", stem, ::getpid())).string();
}

// Appends `rounds` chained events with an agent through `server`.
void adapter_bench_appends(benchmark::State& state, DravoLumenRpcServer& server, core::DagEngine& engine,
                           const std::function<void()>& beside = {}) {
  const core::SessionId session = bench::largest_session(engine);
  std::vector<core::VertexId> parents{*server.append_event({}, bench::game_event_request(session, {}))};
  for (auto _ : state) {
    auto id = server.append_event({}, bench::game_event_request(session, parents));
    parents[0] = *id;
    if (beside) beside();
  }
}

void BM_AdapterSignedAppendUnixSocket(benchmark::State& state) {
  auto provider = fake_siblings::FakeProviderService::http_unix(adapter_bench_socket("adapter-bench-a"),
                                                         fake_siblings::usual_provider());
  auto engine = adapter_bench_engine(provider->address());
  DravoLumenRpcServer server(engine);
  adapter_bench_appends(state, server, *engine);
  if (provider->calls_of("crypto.sign_ed25519").size() < static_cast<std::size_t>(state.iterations())) {
    state.SkipWithError("unsigned appends");
  }
}
BENCHMARK(BM_AdapterSignedAppendUnixSocket)->Iterations(kAdapterBenchRounds);

// One connection to `path`: the request bytes out, everything back until the peer closes.
void adapter_bench_bare_exchange(const std::string& path, const std::string& request) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[4096];
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
  }
  ::close(fd);
}

void BM_AdapterUnsignedAppendPlusBareExchange(benchmark::State& state) {
  auto provider = fake_siblings::FakeProviderService::http_unix(adapter_bench_socket("adapter-bench-b"),
                                                         fake_siblings::usual_provider());
  // The request the adapter sends for one signature, taken from one signed append.
  std::string request;
  {
    auto signing = adapter_bench_engine(provider->address());
    DravoLumenRpcServer server(signing);
    const core::SessionId session = *signing->create_session(core::SessionConfig::make(core::session_type::General{}));
    (void)server.append_event({}, bench::game_event_request(session, {}));
    request = provider->server().received(0);
  }
  auto engine = adapter_bench_engine(std::nullopt);
  DravoLumenRpcServer server(engine);
  const std::string path = provider->address();
  adapter_bench_appends(state, server, *engine, [&] { adapter_bench_bare_exchange(path, request); });
}
BENCHMARK(BM_AdapterUnsignedAppendPlusBareExchange)->Iterations(kAdapterBenchRounds);

void BM_AdapterSignedAppendBinaryRpc(benchmark::State& state) {
  auto provider = fake_siblings::FakeProviderService::binrpc_tcp(fake_siblings::usual_provider());
  auto engine = adapter_bench_engine("127.0.0.1:" + std::to_string(provider->server().port()));
  DravoLumenRpcServer server(engine);
  adapter_bench_appends(state, server, *engine);
}
BENCHMARK(BM_AdapterSignedAppendBinaryRpc)->Iterations(kAdapterBenchRounds);

bench::RegisterRatio adapter_unix_ratio("signed append via Unix-socket adapter over unsigned append + bare exchange",
                                        "BM_AdapterSignedAppendUnixSocket/iterations:2000",
                                        "BM_AdapterUnsignedAppendPlusBareExchange/iterations:2000", 1.3);
bench::RegisterRatio adapter_binrpc_ratio("signed append via binary RPC adapter over unsigned append + bare exchange",
                                          "BM_AdapterSignedAppendBinaryRpc/iterations:2000",
                                          "BM_AdapterUnsignedAppendPlusBareExchange/iterations:2000", 0);

}  // namespace
}  // namespace dravolumen::rpc
