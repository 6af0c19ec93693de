#pragma once

// What the JSON-RPC transport targets share: a dispatcher and a token verifier that decide
// from the request alone (no engine, no threads), and one exchange over a connected socket
// pair on a single-threaded I/O context: the input written in chunks and then ended, the
// server's answer read to its end, both at once so neither side waits on a full buffer.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/base/log.hpp"
#include "core/codec/json.hpp"
#include "rpc/jsonrpc/method_dispatcher.hpp"
#include "rpc/jsonrpc/method_gate.hpp"
#include "rpc/jsonrpc/token_verifier.hpp"

namespace dravolumen::rpc::fuzzing {

namespace asio = boost::asio;

// Answers by name: "echo" returns its params (arbitrary JSON goes back through the writer),
// "auth.check" and "auth.peer_info" the gate's own answers, "fail.*" each handler error;
// any other name meets the method gate and is then not found.
class FuzzDispatcher final : public MethodDispatcher {
 public:
  asio::awaitable<HandlerResult> dispatch(
      std::string_view method, boost::json::value params, const std::shared_ptr<DravoLumenRpcServer>&,
      const MethodGate& gate, const CallerContext& caller) override {
    if (method == "echo") co_return params;
    if (method == "auth.check") co_return boost::json::value(auth_check(gate.mode(), caller));
    if (method == "auth.peer_info") co_return boost::json::value(auth_peer_info(caller));
    if (method == "fail.params") co_return std::unexpected(HandlerError{handler_error::InvalidParams{"params must be an object"}});
    if (method == "fail.ready") co_return std::unexpected(HandlerError{handler_error::NotReady{}});
    if (method == "fail.rpc") {
      co_return std::unexpected(HandlerError{handler_error::Rpc{RpcError{RpcErrorKind::SessionNotFound, "x"}}});
    }
    if (auto refused = check_method_access(gate.mode(), method, caller)) {
      co_return std::unexpected(HandlerError{handler_error::PermissionDenied{std::move(*refused)}});
    }
    co_return std::unexpected(HandlerError{handler_error::MethodNotFound{std::string(method)}});
  }
};

// "good" has every scope, "dag" the dag.* scope; any other token fails verification.
class FuzzVerifier final : public TokenVerifier {
 public:
  std::string debug_text(bool) const override { return "FuzzVerifier"; }
  asio::awaitable<TokenVerification> verify(std::string token) override {
    if (token == "good") co_return TokenVerification{TokenClaims{"fuzz", {"*"}, std::nullopt}, false};
    if (token == "dag") co_return TokenVerification{TokenClaims{"fuzz", {"dag.*"}, 60}, false};
    co_return TokenVerification{};
  }
};

[[noreturn]] inline void fuzz_fail(const char* target, const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %s: %.*s\n", target, what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline bool fuzz_is_response(const boost::json::value& value) {
  const boost::json::object* object = value.if_object();
  if (object == nullptr) return false;
  const boost::json::value* version = object->if_contains("jsonrpc");
  return version != nullptr && version->is_string() && version->get_string() == "2.0" &&
         (object->contains("result") != object->contains("error"));
}

// An answer (a line, a body) must be JSON: a response object, or a non-empty array of them.
inline void fuzz_check_answer(const char* target, std::string_view answer) {
  auto parsed = core::json::parse(answer);
  if (!parsed) fuzz_fail(target, "an answer that is not JSON", answer);
  if (const boost::json::array* batch = parsed->if_array()) {
    if (batch->empty()) fuzz_fail(target, "an empty batch answer", answer);
    for (const boost::json::value& element : *batch) {
      if (!fuzz_is_response(element)) fuzz_fail(target, "a batch element that is no response", answer);
    }
  } else if (!fuzz_is_response(*parsed)) {
    fuzz_fail(target, "an answer that is no response", answer);
  }
}

// Logging off (every bad input logs a WARN) and no SIGPIPE from a write to a closed peer.
inline bool fuzz_quiet() {
  core::log::configure("off", false);
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}

// One read size of eight, picked by three bits of the input's first byte.
inline std::size_t fuzz_chunk_size(unsigned bits) {
  static constexpr std::size_t kChunks[] = {1, 3, 16, 64, 512, 1 << 20, 1 << 20, 1 << 20};
  return kChunks[bits & 7];
}

// Writes `input` in pieces of `chunk` bytes, yielding between them so the server reads in
// between, then ends the stream; a refused write (the server closed) ends it early.
template <class Socket>
asio::awaitable<void> fuzz_write_input(Socket& socket, std::string_view input, std::size_t chunk) {
  for (std::size_t at = 0; at < input.size(); at += chunk) {
    const auto piece = asio::buffer(input.data() + at, std::min(chunk, input.size() - at));
    auto [ec, written] = co_await asio::async_write(socket, piece, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto yielded = asio::post(socket.get_executor(), asio::use_awaitable);
    co_await std::move(yielded);
  }
  boost::system::error_code ignored;
  socket.shutdown(Socket::shutdown_send, ignored);
}

// Reads what the server writes until it ends the stream (or resets it).
template <class Socket>
asio::awaitable<void> fuzz_read_output(Socket& socket, std::string& out) {
  char buffer[4096];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    out.append(buffer, n);
    if (ec) co_return;
  }
}

}  // namespace dravolumen::rpc::fuzzing
