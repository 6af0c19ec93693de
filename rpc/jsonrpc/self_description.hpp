#pragma once

// The fixed objects the JSON-RPC layer answers with about the service itself: the identity
// object ("identity.get"), the readiness object ("health.readiness") and the nine tool
// descriptors ("tools.list"). Each call builds a new value from constants; none fails.
// The writers of core/json.hpp put their keys in ascending byte order.

#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace dravolumen::core {

// The licence identifier the identity object reports.
inline constexpr std::string_view kServiceLicense = "AGPL-3.0-or-later";

// {"tarvel", "version", "domain", "description", "license", "transport", "protocol"}.
boost::json::object niche_self_description();

// {"status": "ready" when `ready`, else "not_ready"; "tarvel"; "version"}. The readiness
// method passes the engine's `healthy` flag.
boost::json::object niche_readiness(bool ready);

// Nine {"name", "description", "inputSchema"} objects, the schemas JSON Schema objects of
// type "object"; descriptions are UTF-8 (two of them hold "×" and "→").
boost::json::array niche_tool_descriptors();

}  // namespace dravolumen::core
