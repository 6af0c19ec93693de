#pragma once

// Opens a connection to an endpoint and closes it again, to learn whether anything listens.

#include <chrono>
#include <expected>
#include <string>

#include "core/clients/discovery_registry.hpp"

namespace dravolumen::service {

inline constexpr std::chrono::seconds kProbeTimeout{5};

// Connects to a Tcp endpoint (the host resolved) or a Uds path with the outbound transport's
// connect and closes the connection at once; nothing is sent. Fails with the system's error
// text, "Connection timed out" when no connection is made within `timeout`, or the transport's
// text for a mesh relay (which has no socket).
std::expected<void, std::string> probe_endpoint(const core::TransportEndpoint& endpoint,
                                                std::chrono::milliseconds timeout = kProbeTimeout);

}  // namespace dravolumen::service
