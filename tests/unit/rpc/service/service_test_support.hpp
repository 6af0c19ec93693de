/*
 * Runs the RPC facade over a real engine, on an in-memory or a file store, so that one test body
 * covers both. The fixture starts an engine, wraps it in a server and sends each request through
 * `execute`, returning the result type that belongs to the request. Peers are played by a scripted
 * provider, found through a scripted discovery source. If the file store cannot open, engine and
 * server are both null, so a test must run the skip macro before its first request.
 */
#pragma once

// The facade under test on both stores, driven only through `execute`, as the servers do.

#include <map>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "unit/core/clients/scripted_exchange.hpp"

#include "core/engine/dag_engine.hpp"
#include "rpc/service/dravolumen_rpc_server.hpp"
#include "unit/core/engine/engine_test_support.hpp"
#include "unit/core/clients/adapters/call_only_adapter.hpp"

namespace dravolumen::rpc::testing {

// A signing provider: answers each call with the scripted text or error for its method and
// records every call. Thread-safe.
class ScriptedProvider : public core::testing::CallOnlyAdapter {
 public:
  struct Call {
    std::string method;
    std::string params;
  };
  std::expected<std::string, core::CoreError> call(std::string_view method, std::string_view params) override {
    std::lock_guard lock(mutex_);
    // Recorded before the lookup, so a call that has no scripted answer still counts in `calls()`.
    // Answers are copied out and stay in place, so one script serves repeated calls.
    calls_.push_back({std::string(method), std::string(params)});
    auto it = answers_.find(std::string(method));
    if (it == answers_.end()) return std::unexpected(core::CoreError{core::error::Integration{"no answer scripted"}});
    return it->second;
  }
  void answer(std::string method, std::expected<std::string, core::CoreError> answer) {
    std::lock_guard lock(mutex_);
    answers_.insert_or_assign(std::move(method), std::move(answer));
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::expected<std::string, core::CoreError>> answers_;
  std::vector<Call> calls_;
};

// A discovery service that lists one "crypto:signing" provider and nothing else.
inline void install_signing_source(core::EngineIntegrations& integrations) {
  auto source = std::make_shared<core::testing::ScriptedExchange>();
  source->provide("crypto:signing", "signer", "/tmp/signer.sock");
  source->install(integrations);
}

// Integrations whose signing provider is `provider`.
inline core::EngineIntegrations with_provider(std::shared_ptr<ScriptedProvider> provider) {
  core::EngineIntegrations integrations;
  install_signing_source(integrations);
  // The factory ignores the endpoint and hands out the same provider each time, so whatever the
  // engine sends to any peer lands in one record. The captured pointer keeps the provider alive as
  // long as the factory.
  integrations.adapter_factory =
      [provider](const core::TransportEndpoint&) -> std::expected<std::shared_ptr<core::ProtocolAdapter>, core::CoreError> {
    return provider;
  };
  return integrations;
}

enum class Backend { Memory, File };

inline std::string service_backend_label(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::Memory ? "Memory" : "File";
}

// The result type of the operation a request variant names.
template <class Request>
using ResultOf = decltype(std::variant_alternative_t<kRpcOperationIndex<Request>, DravoLumenRpcResponse>::result);

// "kind text" of a failed result, "ok" for a success: one string to compare in tables.
template <class T>
std::string outcome_text(const RpcResult<T>& result) {
  if (result) return "ok";
  return result.error().message();
}

class ServiceTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { use_engine(make_engine(core::EngineIntegrations{})); }

  // Replaces engine and server as a pair. A null engine gives a null server, which `call` would
  // dereference.
  void use_engine(std::shared_ptr<core::DagEngine> engine) {
    engine_ = std::move(engine);
    server_ = engine_ ? std::make_unique<DravoLumenRpcServer>(engine_) : nullptr;
  }

  // A started engine on the parameter's store; null when the file store cannot open.
  std::shared_ptr<core::DagEngine> make_engine(core::EngineIntegrations integrations,
                                               core::RpcConfig config = core::RpcConfig::defaults(core::testing::env_of())) {
    if (GetParam() == Backend::File) {
      config.storage_backend = core::StorageBackend::Persistent;
      // Each engine gets its own file, service-0.kvdb and then service-1.kvdb, so a second engine
      // in the same test starts empty.
      config.storage_path = dir_.path() / fmt::format("service-{}.kvdb", files_++);
    }
    if (!integrations.env) integrations.env = core::testing::env_of();
    auto engine = core::DagEngine::make(std::move(config), std::move(integrations));
    auto started = engine->start();
    if (!started) {
      // A file store that cannot open leads to a skip with this message; a memory store that
      // cannot start is a test failure.
      if (GetParam() == Backend::File) {
        file_unavailable_ = started.error().message();
        return nullptr;
      }
      ADD_FAILURE() << started.error().message();
    }
    return engine;
  }

  // Runs one request through `execute` and returns its operation's result.
  template <class Request>
  ResultOf<Request> call(Request request) {
    return call_on(*server_, std::move(request));
  }
  template <class Request>
  static ResultOf<Request> call_on(DravoLumenRpc& rpc, Request request) {
    // Requests and responses share one index: it picks the result type in `ResultOf` and the
    // alternative read below. If the response held another alternative, `std::get` would throw
    // after the expectation has reported it.
    constexpr std::size_t index = kRpcOperationIndex<Request>;
    DravoLumenRpcResponse response = execute(rpc, RequestContext{}, DravoLumenRpcRequest{std::move(request)});
    EXPECT_EQ(response.index(), index);
    return std::move(std::get<index>(response).result);
  }

  core::SessionId new_session() {
    auto id = call(request::CreateSession{CreateSessionRequest{core::session_type::General{}, {}, {}, {}, {}}});
    EXPECT_TRUE(id.has_value()) << id.error().message();
    // A failed creation is reported but does not end the test, which goes on with a default id.
    return id.value_or(core::SessionId{});
  }

  static AppendEventRequest event(const core::SessionId& session, std::string action,
                                  std::vector<core::VertexId> parents = {},
                                  std::optional<std::string> agent = std::nullopt) {
    AppendEventRequest request;
    request.session_id = session;
    request.event_type = core::event::AgentAction{std::move(action)};
    if (agent) request.agent = core::Did(*agent);
    request.parents = std::move(parents);
    return request;
  }

  core::VertexId append(const core::SessionId& session, std::string action, std::vector<core::VertexId> parents = {}) {
    auto id = call(request::AppendEvent{event(session, std::move(action), std::move(parents))});
    EXPECT_TRUE(id.has_value()) << id.error().message();
    return id.value_or(core::VertexId{});
  }

  // While set, every store write and delete fails with `failure`.
  void inject_store_failure(std::optional<core::CoreError> failure) {
    // Exactly one of the two stores is behind the handle, and `in_memory()` is null for the file
    // store. Passing `nullopt` makes writes work again.
    const core::DagStore store = *engine_->store_handle();
    if (const auto* memory = store.in_memory()) {
      (*memory)->inject_write_failure(std::move(failure));
    } else {
      (*store.file())->inject_write_failure(std::move(failure));
    }
  }

  bool skip_without_store() const { return engine_ == nullptr; }

  // Declared before the engine and server, so it is destroyed after them and the directory
  // outlives the open store file.
  core::testing::EngineTempDir dir_;
  int files_ = 0;
  std::string file_unavailable_;
  std::shared_ptr<core::DagEngine> engine_;
  std::unique_ptr<DravoLumenRpcServer> server_;
};

// GTEST_SKIP returns from the enclosing function, so this belongs in the test body itself, after
// the last `use_engine`.
#define SERVICE_SKIP_WITHOUT_STORE() \
  if (skip_without_store()) GTEST_SKIP() << "file store unavailable: " << file_unavailable_

}  // namespace dravolumen::rpc::testing
