#pragma once

// `dravolumen client`: one binary RPC call to a running server over TCP, its result printed
// as indented JSON on standard output.

#include <chrono>
#include <expected>
#include <iosfwd>
#include <string>

#include "service/cli.hpp"
#include "service/service_error.hpp"

namespace dravolumen::service {

inline constexpr std::chrono::seconds kClientConnectTimeout{5};

// Parses `address` as a numeric socket address (AddrParse "invalid socket address syntax"
// otherwise), connects within `connect_timeout` (Config "Failed to connect: connection error:
// {system text}", "Connection timed out" after the bound), makes the call and prints the
// result with a final newline. A failed call is Config "{Health check|List sessions|Metrics}
// failed: {RpcError text}". Nothing is printed on failure.
std::expected<void, ServiceError> run_client(const std::string& address, ClientCommand command, std::ostream& out,
                                             std::chrono::milliseconds connect_timeout = kClientConnectTimeout);

}  // namespace dravolumen::service
