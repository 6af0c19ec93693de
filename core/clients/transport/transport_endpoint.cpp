/*
 * Turns transport endpoints into text and reads them back from JSON or a plain socket address.
 * Reading JSON takes two passes over the same text: the first finds the tag, the second reads the
 * fields of the variant it names into a wire struct, whose values are then moved into the
 * endpoint. The display and debug forms each visit the variant and are for output; the readers
 * here take neither the schemes nor the debug layout as their format.
 */
#include "core/clients/transport/transport_endpoint.hpp"

#include <array>
#include <tuple>

#include <fmt/format.h>

#include "core/base/overloaded.hpp"
#include "core/clients/socket_address.hpp"
#include "core/codec/debug_writer.hpp"
#include "core/codec/json_read_error.hpp"

namespace dravolumen::core {
namespace {

// These must agree with the comparisons in read_transport_endpoint: a tag added here without a
// branch there passes the first read and ends in the unknown-variant error.
constexpr std::array<std::string_view, 3> kEndpointTags = {"uds", "tcp", "mesh_relay"};

// The tag alone: read first, wherever it stands; every other member and element is left for
// the variant's own fields.
struct EndpointTagWire {
  static constexpr std::string_view kName = "TransportEndpoint";
  static constexpr std::string_view kExpecting = "internally tagged enum TransportEndpoint";
  static constexpr bool kArrayOpen = true;
  static constexpr bool kShortArrayIsMissing = true;
  // The same list serves the error at the end of read_transport_endpoint, so both name the same
  // tags.
  static constexpr auto kVariants = kEndpointTags;
  std::string transport;
  static constexpr auto fields() { return std::tuple{reflect::field("transport", &EndpointTagWire::transport)}; }
};

// The fields of each variant; in the array form they follow the tag.
struct EndpointVariantWire {
  static constexpr std::string_view kExpecting = "internally tagged enum TransportEndpoint";
  // The one element skipped is the tag: in ["tcp","localhost",80] the fields start at "localhost".
  static constexpr std::size_t kArraySkip = 1;
};

struct EndpointUdsWire : EndpointVariantWire {
  static constexpr std::string_view kName = "TransportEndpoint::Uds";
  static constexpr std::string_view kLengthExpecting = "struct variant TransportEndpoint::Uds with 1 element";
  std::string path;
  static constexpr auto fields() { return std::tuple{reflect::field("path", &EndpointUdsWire::path)}; }
};

struct EndpointTcpWire : EndpointVariantWire {
  static constexpr std::string_view kName = "TransportEndpoint::Tcp";
  static constexpr std::string_view kLengthExpecting = "struct variant TransportEndpoint::Tcp with 2 elements";
  std::string host;
  std::uint16_t port = 0;
  // The array form has no member names, so the order here matters: host first, then port. Swapping
  // them would change the accepted input.
  static constexpr auto fields() {
    return std::tuple{reflect::field("host", &EndpointTcpWire::host), reflect::field("port", &EndpointTcpWire::port)};
  }
};

struct EndpointMeshRelayWire : EndpointVariantWire {
  static constexpr std::string_view kName = "TransportEndpoint::MeshRelay";
  static constexpr std::string_view kLengthExpecting = "struct variant TransportEndpoint::MeshRelay with 2 elements";
  std::string peer_id;
  std::string capability;
  // As with Tcp, the order counts in the array form: the peer comes before the capability.
  static constexpr auto fields() {
    return std::tuple{reflect::field("peer_id", &EndpointMeshRelayWire::peer_id),
                      reflect::field("capability", &EndpointMeshRelayWire::capability)};
  }
};


}  // namespace

std::string endpoint_display(const TransportEndpoint& endpoint) {
  return std::visit(
      Overloaded{
          [](const endpoint::Uds& e) { return fmt::format("unix://{}", e.path); },
          [](const endpoint::Tcp& e) { return fmt::format("tcp://{}:{}", e.host, e.port); },
          [](const endpoint::MeshRelay& e) { return fmt::format("mesh://{}/{}", e.peer_id, e.capability); },
      },
      endpoint);
}

std::string endpoint_debug_text(const TransportEndpoint& endpoint, bool alternate) {
  std::string out;
  DebugWriter w(out, alternate);
  write_endpoint_debug(w, endpoint);
  return out;
}

void write_endpoint_debug(DebugWriter& w, const TransportEndpoint& endpoint) {
  // The returned writer refers to the string and does not copy it; that holds because the strings
  // belong to `endpoint`, which outlives the visit.
  auto text = [](const std::string& value) { return [&value](DebugWriter& d) { d.write_quoted(value); }; };
  std::visit(Overloaded{
                 [&](const endpoint::Uds& e) { w.debug_struct("Uds").field("path", text(e.path)).finish(); },
                 [&](const endpoint::Tcp& e) {
                   // The host goes through the quoting helper, while the port is written as a bare
                   // number.
                   w.debug_struct("Tcp")
                       .field("host", text(e.host))
                       .field("port", [&](DebugWriter& d) { d.write_unsigned(e.port); })
                       .finish();
                 },
                 [&](const endpoint::MeshRelay& e) {
                   w.debug_struct("MeshRelay").field("peer_id", text(e.peer_id)).field("capability", text(e.capability)).finish();
                 },
             },
             endpoint);
}

// Reading the tag separately lets it stand anywhere among the members:
// {"port":80,"transport":"tcp","host":"h"} first yields "tcp", then the whole text is read again
// for host and port. An error from either pass is returned as it is.
std::expected<TransportEndpoint, FlatReadError> read_transport_endpoint(std::string_view text) {
  auto tag = read_flat_record<EndpointTagWire>(text);
  if (!tag) return std::unexpected(std::move(tag.error()));
  if (tag->transport == "uds") {
    auto uds = read_flat_record<EndpointUdsWire>(text);
    if (!uds) return std::unexpected(std::move(uds.error()));
    return endpoint::Uds{std::move(uds->path)};
  }
  if (tag->transport == "tcp") {
    auto tcp = read_flat_record<EndpointTcpWire>(text);
    if (!tcp) return std::unexpected(std::move(tcp.error()));
    return endpoint::Tcp{std::move(tcp->host), tcp->port};
  }
  if (tag->transport == "mesh_relay") {
    auto relay = read_flat_record<EndpointMeshRelayWire>(text);
    if (!relay) return std::unexpected(std::move(relay.error()));
    return endpoint::MeshRelay{std::move(relay->peer_id), std::move(relay->capability)};
  }
  // The tag read refuses every other tag (at its place), so no other text is left here.
  return std::unexpected(FlatReadError{unknown_variant(tag->transport, kEndpointTags).message});
}

// Drops the reason for a failure, for callers that only need to know whether the text is an
// endpoint.
std::optional<TransportEndpoint> endpoint_from_json_text(std::string_view text) {
  auto endpoint = read_transport_endpoint(text);
  if (!endpoint) return std::nullopt;
  return std::move(*endpoint);
}

std::expected<TransportEndpoint, std::string> parse_endpoint_address(std::string_view text) {
  if (auto endpoint = endpoint_from_json_text(text)) return *endpoint;
  auto address = parse_socket_address(text);
  if (!address) return std::unexpected(std::move(address.error()));
  return endpoint::Tcp{std::move(address->ip), address->port};
}

}  // namespace dravolumen::core
