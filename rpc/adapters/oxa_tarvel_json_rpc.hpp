#pragma once

// The providers' binary RPC service: one operation, `call`, which carries a JSON-RPC method
// name and its params text and is answered with the result text or an error text. Its message
// bytes travel inside the binary RPC channel's frames (rpc_client_channel.hpp), in the compact
// encoding:
//
//   request    variant 0 (call), method (text), args (text)
//   response   variant 0 (call), outcome (0 success, 1 error), text
//
// The client stub and both codec directions live here, so the service's adapter and the
// provider fakes of the tests speak one definition.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/bytes.hpp"
#include "rpc/binrpc/rpc_client_channel.hpp"

namespace dravolumen::rpc {

// The trace span name of a call.
inline constexpr std::string_view kOxaTarvelCallSpan = "OxaTarvelJsonRpc.call";

struct OxaCallRequest {
  std::string method;
  std::string args;
  friend bool operator==(const OxaCallRequest&, const OxaCallRequest&) = default;
};

namespace oxa_call {
struct Result { std::string json; friend bool operator==(const Result&, const Result&) = default; };
struct Error { std::string text; friend bool operator==(const Error&, const Error&) = default; };
}  // namespace oxa_call

// What a provider answers to `call`.
using OxaCallOutcome = std::variant<oxa_call::Result, oxa_call::Error>;

core::Bytes encode_oxa_call_request(std::string_view method, std::string_view args);
// Fails (with the decoder's text) on another variant, bytes cut short, text that is not UTF-8
// or bytes left over.
std::expected<OxaCallRequest, std::string> decode_oxa_call_request(core::ByteView message);

core::Bytes encode_oxa_call_response(const OxaCallOutcome& outcome);
std::expected<OxaCallOutcome, std::string> decode_oxa_call_response(core::ByteView message);

// A call's failure short of the provider's answer.
struct OxaCallFailure {
  // The channel's failure, or a reply that does not decode as the call's response (which the
  // caller treats as a broken connection: Disconnected).
  RpcClientError channel = RpcClientError::Disconnected;
  bool undecodable = false;
};

class OxaTarvelJsonRpcClient {
 public:
  explicit OxaTarvelJsonRpcClient(std::shared_ptr<RpcClientChannel> channel) : channel_(std::move(channel)) {}

  // One `call` under `deadline`; blocking, thread-safe.
  std::expected<OxaCallOutcome, OxaCallFailure> call(std::chrono::steady_clock::time_point deadline,
                                                     std::string_view method, std::string_view args) const;

  const std::shared_ptr<RpcClientChannel>& channel() const { return channel_; }

 private:
  std::shared_ptr<RpcClientChannel> channel_;
};

}  // namespace dravolumen::rpc
