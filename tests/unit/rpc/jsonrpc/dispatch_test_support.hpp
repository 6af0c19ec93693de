#pragma once

// An engine, its facade and a worker pool in process, and one call of the dispatcher answered
// as the response line a client would read: {"id":1,"jsonrpc":"2.0","result":R} or the error
// object with code, data and message.

#include <unistd.h>

#include <cctype>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "core/base/hex.hpp"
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
    if (const auto* written = std::get_if<WrittenResult>(&*result)) {
      auto parsed = core::json::parse(written->text);
      response["result"] = parsed ? std::move(*parsed) : boost::json::value("unreadable written result");
    } else {
      response["result"] = std::get<boost::json::value>(*result);
    }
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

// Whether `actual` reads as `expected`, where each "<n>" of `expected` stands for one unsigned
// integer (clock readings, counters a row leaves open).
inline bool answer_matches(std::string_view expected, std::string_view actual) {
  constexpr std::string_view kAnyNumber = "<n>";
  while (!expected.empty()) {
    if (expected.starts_with(kAnyNumber)) {
      std::size_t digits = 0;
      while (digits < actual.size() && std::isdigit(static_cast<unsigned char>(actual[digits]))) ++digits;
      if (digits == 0) return false;
      expected.remove_prefix(kAnyNumber.size());
      actual.remove_prefix(digits);
      continue;
    }
    if (actual.empty() || actual.front() != expected.front()) return false;
    expected.remove_prefix(1);
    actual.remove_prefix(1);
  }
  return actual.empty();
}

// One request of a table of cases and the response line it gets. `prefix`: the line need only
// begin with `answer` (texts that go on with a list of names).
struct AnswerCase {
  std::string method;
  std::string params;  // JSON text; empty for none
  std::string answer;
  bool prefix = false;
};

// A JSON text holding `text` (no escapes needed).
inline std::string json_text(std::string_view text) { return "\"" + std::string(text) + "\""; }

// A 32-byte id or hash given in hex as the record form writes it: 32 integers.
inline std::string id_array(std::string_view hex) {
  const core::Bytes bytes = *core::decode_hex(hex);
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) out += (i ? "," : "") + std::to_string(bytes[i]);
  return out + "]";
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
    if (!result) return nullptr;
    if (const auto* written = std::get_if<WrittenResult>(&*result)) {
      auto parsed = core::json::parse(written->text);
      return parsed ? std::move(*parsed) : boost::json::value(nullptr);
    }
    return std::move(std::get<boost::json::value>(*result));
  }

  std::string text(std::string_view method, std::string_view params = "") {
    return std::string(ok(method, params).as_string());
  }

  // Each case in order, on the fixture's service; later cases see what earlier ones changed.
  void expect_answers(std::span<const AnswerCase> cases) {
    for (const AnswerCase& c : cases) {
      const std::string answer = call(c.method, c.params);
      if (c.prefix) {
        EXPECT_TRUE(answer.starts_with(c.answer)) << c.method << " " << c.params << "\n  answer: " << answer;
      } else {
        EXPECT_TRUE(answer_matches(c.answer, answer))
            << c.method << " " << c.params << "\n  answer:   " << answer << "\n  expected: " << c.answer;
      }
    }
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

// The start of an error line whose message begins with `message`: the data member, which
// comes first, repeats it after its prefix.
inline std::string error_prefix(int code, std::string_view message) {
  const std::string line = error_line(code, message);
  return line.substr(0, line.find("\",\"message\""));
}

}  // namespace dravolumen::rpc::testing
