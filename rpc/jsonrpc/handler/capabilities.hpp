#pragma once

// "capabilities.list", "capability.list", "tarvel.capabilities": one object describing the
// methods served (grouped by domain, with cost classes, costs and dependencies), the
// capabilities consumed of other services, and the service's name, version, protocol and
// transports. The same for every caller and call; params are not read.
// Asio: include from handler sources only.

#include <span>

#include "rpc/jsonrpc/handler/handler_context.hpp"
#include "rpc/method_table.hpp"

namespace dravolumen::rpc {

HandlerTask handle_capabilities_list(const HandlerContext& context, boost::json::value params);

// The listing built from a descriptor list (the facade's list_capabilities) and the method table.
boost::json::object capability_listing(std::span<const core::MethodDescriptor> descriptors);

}  // namespace dravolumen::rpc
