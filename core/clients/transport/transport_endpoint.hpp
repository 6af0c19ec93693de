#pragma once

// Where a sibling service listens: a Unix-domain socket, a TCP host and port, or a peer only
// reachable through a relay. A plain value; no field is checked when one is made (any text,
// the empty one included, and every port). Every outbound road starts from one: connecting,
// the adapter factory, the capability registry.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/codec/flat_record_reader.hpp"

namespace dravolumen::core {

class DebugWriter;

namespace endpoint {
struct Uds { std::string path; friend bool operator==(const Uds&, const Uds&) = default; };
struct Tcp {
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const Tcp&, const Tcp&) = default;
};
struct MeshRelay {
  std::string peer_id;
  std::string capability;
  friend bool operator==(const MeshRelay&, const MeshRelay&) = default;
};
}  // namespace endpoint

// Where a provider listens.
using TransportEndpoint = std::variant<endpoint::Uds, endpoint::Tcp, endpoint::MeshRelay>;

// "unix://{path}", "tcp://{host}:{port}", "mesh://{peer_id}/{capability}".
std::string endpoint_display(const TransportEndpoint& endpoint);

// The debug form: `Tcp { host: "::1", port: 80 }`; `alternate` spreads the fields one a line.
std::string endpoint_debug_text(const TransportEndpoint& endpoint, bool alternate = false);
// The same form written where a larger debug text is being written.
void write_endpoint_debug(DebugWriter& w, const TransportEndpoint& endpoint);

// The JSON form, read by the flat record reader's rules (core/codec/flat_record_reader.hpp):
//  - an object whose "transport" member, anywhere among the others, is "uds" (with "path"),
//    "tcp" (with "host" and "port", 0 to 65535) or "mesh_relay" (with "peer_id" and
//    "capability"); members of other names, fields of other variants included, are ignored;
//  - or an array of the tag and the variant's fields in order ("invalid length {}, expected
//    struct variant TransportEndpoint::Tcp with 2 elements" when short; surplus elements fail);
//  - anything else: "invalid type: {}, expected internally tagged enum TransportEndpoint"; no
//    tag: "missing field `transport`"; a tag that is not a string: "invalid type: {}, expected
//    variant identifier"; another tag: "unknown variant `{}`, expected one of `uds`, `tcp`,
//    `mesh_relay`"; a member twice: "duplicate field `{}`". Each failure carries its position.
std::expected<TransportEndpoint, FlatReadError> read_transport_endpoint(std::string_view text);

// read_transport_endpoint, none on any failure (the callers treat an unreadable endpoint as
// none given).
std::optional<TransportEndpoint> endpoint_from_json_text(std::string_view text);

// The address rule of the provider settings: the JSON form first; else a socket address (an
// IPv4 address and port, or a bracketed IPv6 address and port) as a Tcp endpoint whose host is
// the address text (IPv6 without brackets). Fails with the socket-address parser's text,
// "invalid socket address syntax".
std::expected<TransportEndpoint, std::string> parse_endpoint_address(std::string_view text);

}  // namespace dravolumen::core
