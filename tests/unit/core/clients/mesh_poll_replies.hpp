#pragma once

// Poll replies of a signing provider for the mesh listener's tests: events in their JSON
// object form, and the reply line that carries them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace dravolumen::core::testing {

inline std::string mesh_event_json(std::string_view kind_type, std::string_view payload, std::string_view gate,
                                   std::uint64_t timestamp) {
  return fmt::format(R"({{"kind":{{"type":"{}","payload":{}}},"source_gate":"{}","timestamp":{}}})", kind_type,
                     payload, gate, timestamp);
}

inline std::string mesh_join_json(std::string_view mesh, std::string_view gate = "gate-a", std::uint64_t timestamp = 1) {
  return mesh_event_json("MeshJoin", fmt::format(R"({{"mesh_id":"{}"}})", mesh), gate, timestamp);
}

// {"jsonrpc":"2.0","id":1,"result":{"events":[…]}} and "\n".
inline std::string mesh_poll_reply(const std::vector<std::string>& events) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":1,"result":{{"events":[{}]}}}})", fmt::join(events, ",")) + "\n";
}

}  // namespace dravolumen::core::testing
