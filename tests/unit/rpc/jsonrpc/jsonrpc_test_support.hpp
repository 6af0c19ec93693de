#pragma once

// Stubs for the seams of the JSON-RPC transports: a dispatcher that records what reaches it
// and answers by method name, a verifier that accepts one token, and a driver that serves a
// byte string through the newline loop over a socket pair.

#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "core/codec/json.hpp"
#include "rpc/jsonrpc/method_dispatcher.hpp"
#include "rpc/jsonrpc/newline_jsonrpc.hpp"
#include "rpc/jsonrpc/token_verifier.hpp"

namespace dravolumen::rpc::testing {

struct DispatchCall {
  std::string method;
  std::string params;  // serialized
  std::optional<std::string> token;
  bool verified = false;
  CallerOrigin origin = CallerOrigin::Unix;
  const boost::json::memory_resource* params_storage = nullptr;  // where the params tree lives
};

// "ping" answers {"pong":true}; "echo" answers its params ("echo.written" as the text a pooled
// job writes of them); "fail.params", "fail.ready",
// "fail.denied", "fail.rpc" answer the HandlerError of that kind; anything else MethodNotFound.
class StubDispatcher final : public MethodDispatcher {
 public:
  boost::asio::awaitable<HandlerResult> dispatch(
      std::string_view method, boost::json::value params, const std::shared_ptr<DravoLumenRpcServer>&,
      const MethodGate&, const CallerContext& caller) override {
    calls.push_back({std::string{method}, core::json::serialize(params), caller.bearer_token,
                     caller.claims.has_value(), caller.origin, params.storage().get()});
    if (method == "ping") co_return boost::json::value{{"pong", true}};
    if (method == "echo") co_return params;
    if (method == "echo.written") co_return WrittenResult{core::json::serialize(params)};
    if (method == "fail.params") co_return std::unexpected(HandlerError{handler_error::InvalidParams{"params must be an object"}});
    if (method == "fail.ready") co_return std::unexpected(HandlerError{handler_error::NotReady{}});
    if (method == "fail.denied") co_return std::unexpected(HandlerError{handler_error::PermissionDenied{"dag.session.create"}});
    if (method == "fail.rpc") {
      co_return std::unexpected(HandlerError{handler_error::Rpc{RpcError{RpcErrorKind::SessionNotFound, "session not found: x"}}});
    }
    co_return std::unexpected(HandlerError{handler_error::MethodNotFound{std::string{method}}});
  }
  std::vector<DispatchCall> calls;
};

class StubVerifier final : public TokenVerifier {
 public:
  std::string debug_text(bool) const override { return "StubVerifier"; }
  boost::asio::awaitable<TokenVerification> verify(std::string token) override {
    verified.push_back(token);
    if (token == "good") co_return TokenVerification{TokenClaims{"svc-a", {"*"}, std::nullopt}, false};
    co_return TokenVerification{std::nullopt, token == "unchecked"};
  }
  std::vector<std::string> verified;
};

struct NewlineRun {
  std::string output;
  NewlineResult result;
};

// Serves `input` (then the end of the client's input) through serve_newline_jsonrpc with
// `prefix` in front, and returns everything the server wrote.
inline NewlineRun run_newline(std::string_view input, MethodDispatcher& dispatcher, const MethodGate& gate,
                              const CallerContext& caller, NewlineOptions options = {}, std::string prefix = {},
                              bool close_input = true) {
  boost::asio::io_context io;
  boost::asio::local::stream_protocol::socket server{io}, client{io};
  boost::asio::local::connect_pair(server, client);
  std::shared_ptr<DravoLumenRpcServer> no_server;
  JsonRpcScope scope{dispatcher, no_server, gate, caller};
  NewlineRun run;
  std::thread writer([&] {
    boost::system::error_code ec;
    boost::asio::write(client, boost::asio::buffer(input), ec);
    if (close_input) client.shutdown(boost::asio::socket_base::shutdown_send, ec);
  });
  std::string output;
  std::thread reader([&] {
    boost::system::error_code ec;
    boost::asio::read(client, boost::asio::dynamic_buffer(output), ec);
  });
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        run.result = co_await serve_newline_jsonrpc(server, std::move(prefix), scope, options);
        boost::system::error_code ec;
        server.shutdown(boost::asio::socket_base::shutdown_both, ec);
      },
      boost::asio::detached);
  io.run();
  writer.join();
  reader.join();
  run.output = std::move(output);
  return run;
}

}  // namespace dravolumen::rpc::testing
