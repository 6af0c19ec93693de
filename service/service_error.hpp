#pragma once

// The errors of the executable. `ServiceError` ends `server` and `client` runs; its kind fixes
// the exit status. `DiscoveryError` is what the doctor shows for its discovery probe; it never
// ends the process.

#include <cstdint>
#include <string>

namespace dravolumen::service {

// Exit statuses of the process.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitServer = 3;

enum class ServiceErrorKind : std::uint8_t { Config, RpcServer, DiscoveryRegistration, AddrParse, Storage };

struct ServiceError {
  ServiceErrorKind kind;
  // Config, DiscoveryRegistration, Storage: the text; RpcServer: "{path or address}: {system
  // error}"; AddrParse: the parse error ("invalid socket address syntax").
  std::string detail;

  static ServiceError config(std::string text) { return {ServiceErrorKind::Config, std::move(text)}; }
  static ServiceError rpc_server(std::string text) { return {ServiceErrorKind::RpcServer, std::move(text)}; }
  static ServiceError addr_parse(std::string text) { return {ServiceErrorKind::AddrParse, std::move(text)}; }

  // "configuration error: {}", "rpc server error: {}", "discovery registration failed: {}",
  // "address parse error: {}", "storage error: {}".
  std::string message() const;
  // 3 for RpcServer and DiscoveryRegistration, 2 for the others.
  int exit_status() const;

  friend bool operator==(const ServiceError&, const ServiceError&) = default;
};

enum class DiscoveryErrorKind : std::uint8_t { Unreachable, InvalidAddress };

struct DiscoveryError {
  DiscoveryErrorKind kind;
  std::string detail;  // the system's connect error text, or the address that did not parse

  // "discovery endpoint unreachable: {}", "invalid discovery address: {}".
  std::string message() const;
};

}  // namespace dravolumen::service
