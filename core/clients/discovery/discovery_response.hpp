#pragma once

// The body of the discovery service's "discovery.resolve" reply, read from its JSON text.
//
//   DiscoveryResponse   {"result": [DiscoveredEndpoint, …]}: "result" may be missing or null
//                       (no providers); every other key is skipped, so a JSON-RPC error reply
//                       reads as no providers
//   DiscoveredEndpoint  {"service_id": text, "address": text, "capabilities": [...]}: the first
//                       two required, "capabilities" optional (missing: none) but when present
//                       an array, whose elements give a text each when they are a string or an
//                       object with a string "name", and are skipped otherwise
//
// Both records are also read as arrays of their fields in this order, trailing optional fields
// left off. A declared key given twice, a missing required one, a value of the wrong type and
// anything but white space after the value are refused, with the position where the reader met
// the fault; at most 128 arrays and objects nest.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace dravolumen::core {

struct DiscoveredEndpoint {
  std::string service_id;
  std::string address;                    // read by parse_discovery_address
  std::vector<std::string> capabilities;  // texts, in order
  friend bool operator==(const DiscoveredEndpoint&, const DiscoveredEndpoint&) = default;
};

struct DiscoveryResponse {
  std::vector<DiscoveredEndpoint> result;
  friend bool operator==(const DiscoveryResponse&, const DiscoveryResponse&) = default;
};

// Failures: "{message} at line {line} column {column}", the message one of "missing field
// `service_id`", "duplicate field `address`", "invalid type: integer `5`, expected a string",
// "invalid type: null, expected a list of capability strings or objects with a 'name' field",
// "invalid length 1, expected struct DiscoveredEndpoint with 3 elements", "trailing
// characters", "recursion limit exceeded", or the JSON parser's syntax messages.
std::expected<DiscoveryResponse, std::string> read_discovery_response(std::string_view body);

}  // namespace dravolumen::core
