#pragma once

// The JSON-RPC envelope the Unix-socket adapters put around a provider call, and the reader of
// the provider's answer.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/core_error.hpp"

namespace dravolumen::core {

// How deep the params of a request may nest when they are re-read: the service's own records
// hold metadata values of up to 128 levels inside a few levels of their own.
inline constexpr std::size_t kAdapterParamsDepth = 256;

// {"id":id,"jsonrpc":"2.0","method":method,"params":P} written compactly with sorted keys at
// every level (no "id" for a notification). P is `args` read as one JSON value (white space
// around it allowed), or, when it does not read, `args` itself as a JSON string.
std::string adapter_jsonrpc_request(std::string_view method, std::string_view args, std::optional<std::uint64_t> id);

// The result member of one JSON-RPC response, written compactly with sorted keys ("null" for
// a null result). Only white space may follow the value. "jsonrpc" and "id" are not looked at.
// Failures, all Ipc:
//  - not one JSON value: InvalidJson, "parse failed: {reader's text}";
//  - an object with an "error" member (whatever it holds, also beside a "result"):
//    JsonRpcError with its integer "code" when that fits a signed 64-bit number (else -1) and
//    its string "message" (else "Unknown error");
//  - no "result" member (or no object): NoResult, "response missing 'result' field".
std::expected<std::string, CoreError> parse_jsonrpc_response(std::string_view body);

}  // namespace dravolumen::core
