/*
 * Turns an error's kind and detail into its message, and a ServiceError's kind into the exit
 * status of the process.
 */
#include "service/service_error.hpp"

#include <fmt/format.h>

namespace dravolumen::service {

std::string ServiceError::message() const {
  switch (kind) {
    case ServiceErrorKind::Config: return fmt::format("configuration error: {}", detail);
    case ServiceErrorKind::RpcServer: return fmt::format("rpc server error: {}", detail);
    case ServiceErrorKind::DiscoveryRegistration: return fmt::format("discovery registration failed: {}", detail);
    case ServiceErrorKind::AddrParse: return fmt::format("address parse error: {}", detail);
    case ServiceErrorKind::Storage: return fmt::format("storage error: {}", detail);
  }
  // Reached only when kind holds a value outside the enumerators; without a default case,
  // compilers can warn about a new kind that has no text.
  return detail;
}

int ServiceError::exit_status() const {
  switch (kind) {
    case ServiceErrorKind::RpcServer:
    case ServiceErrorKind::DiscoveryRegistration: return kExitServer;
    // Config, AddrParse and Storage end here with 2, as would a new kind not listed above.
    default: return kExitUsage;
  }
}

std::string DiscoveryError::message() const {
  if (kind == DiscoveryErrorKind::Unreachable) return fmt::format("discovery endpoint unreachable: {}", detail);
  return fmt::format("invalid discovery address: {}", detail);
}

}  // namespace dravolumen::service
