#pragma once

// An engine, its facade and a worker pool in process, and one call of the dispatcher answered
// as the response line a client would read: {"id":1,"jsonrpc":"2.0","result":R} or the error
// object with code, data and message.

#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "core/base/overloaded.hpp"
#include "core/codec/json.hpp"
#include "core/engine/dag_engine.hpp"
#include "rpc/jsonrpc/dispatcher.hpp"
#include "rpc/jsonrpc/method_gate.hpp"
#include "rpc/net/worker_pool.hpp"
#include "rpc/service/dravolumen_rpc_server.hpp"
#include "unit/core/engine/engine_test_support.hpp"

namespace dravolumen::rpc::testing {

inline CallerContext own_user_caller() {
  return CallerContext{std::nullopt, std::nullopt,
                       PeerCredentials{static_cast<std::uint32_t>(::geteuid()),
                                       static_cast<std::uint32_t>(::getegid()), static_cast<std::int32_t>(::getpid())},
                       CallerOrigin::Unix};
}

// The response object a transport writes for one request of id 1.
inline std::string response_text(const HandlerResult& result) {
  boost::json::object response{{"id", 1}, {"jsonrpc", "2.0"}};
  if (result) {
    response["result"] = *result;
  } else {
    const HandlerError& error = result.error();
    auto [code, message] = std::visit(
        core::Overloaded{
            [](const handler_error::InvalidParams& e) { return std::pair{-32602, e.text}; },
            [](const handler_error::MethodNotFound& e) { return std::pair{-32601, "Method not found: " + e.method}; },
            [](const handler_error::Rpc& e) { return std::pair{-32603, e.error.message()}; },
            [](const handler_error::NotReady&) { return std::pair{-32002, std::string("not ready")}; },
            [&](const handler_error::PermissionDenied&) { return std::pair{-32001, error.message()}; },
        },
        error.value);
    response["error"] = boost::json::object{{"code", code}, {"data", error.message()}, {"message", message}};
  }
  return core::json::serialize(response);
}

class DispatchFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = make_engine(true);
    server_ = std::make_shared<DravoLumenRpcServer>(engine_);
  }

  static std::shared_ptr<core::DagEngine> make_engine(bool start) {
    core::EngineIntegrations integrations;
    integrations.env = core::testing::env_of();
    auto engine = core::DagEngine::make(core::RpcConfig::defaults(core::testing::env_of()), std::move(integrations));
    if (start) {
      EXPECT_TRUE(engine->start().has_value());
    }
    return engine;
  }

  // The dispatcher's answer to `method` with `params` (JSON text; empty for none).
  HandlerResult dispatch(std::string_view method, std::string_view params = "", const CallerContext& caller = own_user_caller(),
                         const std::shared_ptr<DravoLumenRpcServer>* server = nullptr, const MethodGate* gate = nullptr) {
    boost::json::value value = params.empty() ? boost::json::value(nullptr) : *core::json::parse(params);
    boost::asio::io_context io;
    std::optional<HandlerResult> out;
    const MethodGate& chosen_gate = gate ? *gate : gate_;
    // Named, not a conditional's temporary: GCC 12 destroys a temporary handed to a coroutine's
    // by-value parameter twice.
    const std::shared_ptr<DravoLumenRpcServer> chosen_server = server ? *server : server_;
    boost::asio::co_spawn(io, dispatch_method(method, std::move(value), chosen_server, chosen_gate, caller, pool_),
                          [&](std::exception_ptr error, HandlerResult result) {
                            if (error) std::rethrow_exception(error);
                            out = std::move(result);
                          });
    io.run();
    return std::move(*out);
  }

  std::string call(std::string_view method, std::string_view params = "", const CallerContext& caller = own_user_caller()) {
    return response_text(dispatch(method, params, caller));
  }

  // The result value of a call that must succeed.
  boost::json::value ok(std::string_view method, std::string_view params = "") {
    HandlerResult result = dispatch(method, params);
    EXPECT_TRUE(result.has_value()) << method << " " << params << ": " << response_text(result);
    return result ? std::move(*result) : boost::json::value(nullptr);
  }

  std::string text(std::string_view method, std::string_view params = "") {
    return std::string(ok(method, params).as_string());
  }

  WorkerPool pool_{2};
  MethodGate gate_{nullptr, AuthMode::Permissive};
  std::shared_ptr<core::DagEngine> engine_;
  std::shared_ptr<DravoLumenRpcServer> server_;
};

// {"id":1,"jsonrpc":"2.0","result":R} for a result given as JSON text.
inline std::string result_line(std::string_view result) { return "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":" + std::string(result) + "}"; }

// The error line of code and message; data follows from them as the transports write it.
inline std::string error_line(int code, std::string_view message) {
  std::string data;
  switch (code) {
    case -32602: data = "invalid params: " + std::string(message); break;
    case -32603: data = "rpc error: " + std::string(message); break;
    case -32601: data = std::string(message); data[0] = 'm'; break;
    default: data = std::string(message);
  }
  return core::json::serialize(boost::json::object{
      {"error", boost::json::object{{"code", code}, {"data", data}, {"message", message}}}, {"id", 1}, {"jsonrpc", "2.0"}});
}

}  // namespace dravolumen::rpc::testing
