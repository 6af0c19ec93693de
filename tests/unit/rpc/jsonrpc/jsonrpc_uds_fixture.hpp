#pragma once

// An in-process Unix JSON-RPC server over the stub dispatcher, for the tests of its routing,
// its limits and the family handshake in front of it.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/base/log.hpp"
#include "core/config/rpc_config.hpp"
#include "core/engine/dag_engine.hpp"
#include "rpc/jsonrpc/jsonrpc_uds_server.hpp"
#include "rpc/service/dravolumen_rpc_server.hpp"
#include "unit/rpc/binrpc/binrpc_server_fixture.hpp"
#include "unit/rpc/jsonrpc/jsonrpc_test_support.hpp"

namespace dravolumen::rpc::testing {

// The server on a temporary directory, one I/O thread (the stub dispatcher records without a
// lock), a real facade for the connections that negotiate binary RPC.
class JsonRpcUdsFixture {
 public:
  explicit JsonRpcUdsFixture(std::map<std::string, std::string> env = {}, std::size_t max_connections = 1000,
                             std::chrono::milliseconds stall = std::chrono::milliseconds(30'000),
                             std::chrono::milliseconds deadline = std::chrono::milliseconds(60'000),
                             std::chrono::milliseconds handshake = std::chrono::milliseconds(10'000))
      : pool(2), io(1) {
    path = temp.path() / "run" / "dravolumen.sock";
    auto engine = core::DagEngine::make(core::RpcConfig::defaults());
    EXPECT_TRUE(engine->start());
    JsonRpcUdsServerOptions options;
    options.make_server = [engine] { return std::make_shared<DravoLumenRpcServer>(engine); };
    options.dispatcher = dispatcher;
    options.pools = pool;
    options.max_connections = max_connections;
    options.newline.stall_timeout = stall;
    options.newline.message_deadline = deadline;
    options.binrpc.message_deadline = deadline;
    options.handshake_timeout = handshake;
    options.env = [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
      auto found = env.find(std::string(name));
      if (found == env.end()) return std::nullopt;
      return found->second;
    };
    auto bound = JsonRpcUdsServer::bind(path, std::move(options));
    EXPECT_TRUE(bound) << (bound ? "" : bound.error().message);
    if (bound) {
      server.emplace(std::move(*bound));
      shutdown.emplace(server->shutdown_sender());
      server->start(io.loops, [this] { stopped = true; });
    }
  }
  ~JsonRpcUdsFixture() {
    io.stop();
    pool.join();
  }

  TestClient connect() const { return TestClient::unix_socket(path); }

  // Everything the server writes until it closes (or ten seconds pass).
  static std::string read_to_end(const TestClient& client) {
    std::string out;
    while (auto byte = client.read_exact(1)) out.push_back(static_cast<char>((*byte)[0]));
    return out;
  }

  // One exchange on a fresh connection: `input`, the end of input, then everything answered.
  std::string exchange(std::string_view input) const {
    TestClient client = connect();
    EXPECT_TRUE(client.send(input));
    client.shutdown_write();
    return read_to_end(client);
  }

  core::log::Capture capture;
  SocketTempDir temp;
  std::filesystem::path path;
  std::shared_ptr<StubDispatcher> dispatcher = std::make_shared<StubDispatcher>();
  WorkerPool pool;
  IoThreads io;
  std::optional<JsonRpcUdsServer> server;
  std::optional<ShutdownSender> shutdown;
  std::atomic<bool> stopped{false};
};

}  // namespace dravolumen::rpc::testing
