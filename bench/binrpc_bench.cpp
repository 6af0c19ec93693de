// Binary RPC appends through DravoLumenRpcClient, the client sibling services link, against
// the service of the load benches (load_rig.hpp): the same append as the load benches' binary
// frame (AgentAction, 4 metadata pairs, no parents, one session), for information beside the
// load benches' own binary appends.
#include <benchmark/benchmark.h>

#include "core/base/uuid.hpp"
#include "load_rig.hpp"
#include "rpc/binrpc/dravolumen_rpc_client.hpp"

namespace dravolumen::bench {
namespace binrpc_bench {

using namespace std::chrono_literals;

void BM_BinrpcAppendThroughClient(benchmark::State& state) {
  const LoadRig& rig = load_rig();
  if (!rig.failure.empty()) {
    state.SkipWithError(rig.failure.c_str());
    return;
  }
  LoadClient control(rig.jsonrpc_socket);
  const std::optional<std::string> session = create_session(control);
  const auto uuid = core::parse_uuid(session.value_or(""));
  auto client = rpc::DravoLumenRpcClient::connect(rpc::UnixAddress{rig.binrpc_socket}, 5s);
  if (!uuid || !client) {
    state.SkipWithError(!uuid ? "no session" : "no connection");
    return;
  }
  const rpc::AppendEventRequest append{core::SessionId{*uuid}, core::event::AgentAction{"move"},
                                       core::Did("did:key:z6Mkbench"), {},
                                       {{"x", "1"}, {"y", "2"}, {"zone", "north"}, {"step", "17"}}, std::nullopt};
  for (auto _ : state) {
    auto appended = client->append_event(rpc::DravoLumenRpcClient::default_context(), append);
    if (!appended || !*appended) {
      state.SkipWithError("the append failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  discard_session(control, *session);
}
BENCHMARK(BM_BinrpcAppendThroughClient)->UseRealTime();

}  // namespace binrpc_bench
}  // namespace dravolumen::bench
