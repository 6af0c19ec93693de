#include "service/endpoint_probe.hpp"

#include <cerrno>
#include <system_error>
#include <variant>

#include "core/clients/transport/connect.hpp"

namespace dravolumen::service {

std::expected<void, std::string> probe_endpoint(const core::TransportEndpoint& endpoint,
                                                std::chrono::milliseconds timeout) {
  // The stream, when made, is closed as it goes out of scope: nothing is sent.
  auto stream = core::connect_endpoint(endpoint, timeout);
  if (stream) return {};
  const core::TransportError& error = stream.error();
  if (std::holds_alternative<core::transport_error::ConnectionTimedOut>(error.value)) {
    return std::unexpected(std::system_category().message(ETIMEDOUT));
  }
  if (const auto* failed = std::get_if<core::transport_error::ConnectionFailed>(&error.value)) {
    return std::unexpected(failed->io_error);
  }
  return std::unexpected(error.message());
}

}  // namespace dravolumen::service
