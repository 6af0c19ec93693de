#include "core/clients/transport/transport_endpoint.hpp"

#include <fmt/format.h>

#include "core/base/overloaded.hpp"
#include "core/clients/socket_address.hpp"
#include "core/codec/json.hpp"

namespace dravolumen::core {

std::string endpoint_display(const TransportEndpoint& endpoint) {
  return std::visit(
      Overloaded{
          [](const endpoint::Uds& e) { return fmt::format("unix://{}", e.path); },
          [](const endpoint::Tcp& e) { return fmt::format("tcp://{}:{}", e.host, e.port); },
          [](const endpoint::MeshRelay& e) { return fmt::format("mesh://{}/{}", e.peer_id, e.capability); },
      },
      endpoint);
}

namespace {

const boost::json::string* string_member(const boost::json::object& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : it->value().if_string();
}

}  // namespace

std::optional<TransportEndpoint> endpoint_from_json_text(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const boost::json::object& object = parsed->as_object();
  const boost::json::string* kind = string_member(object, "transport");
  if (!kind) return std::nullopt;
  if (*kind == "uds") {
    const auto* path = string_member(object, "path");
    if (!path) return std::nullopt;
    return endpoint::Uds{std::string(*path)};
  }
  if (*kind == "tcp") {
    const auto* host = string_member(object, "host");
    auto port = object.find("port");
    if (!host || port == object.end()) return std::nullopt;
    const boost::json::value& p = port->value();
    std::uint64_t number = 0;
    if (p.is_uint64()) number = p.as_uint64();
    else if (p.is_int64() && p.as_int64() >= 0) number = static_cast<std::uint64_t>(p.as_int64());
    else return std::nullopt;
    if (number > 65535) return std::nullopt;
    return endpoint::Tcp{std::string(*host), static_cast<std::uint16_t>(number)};
  }
  if (*kind == "mesh_relay") {
    const auto* peer = string_member(object, "peer_id");
    const auto* capability = string_member(object, "capability");
    if (!peer || !capability) return std::nullopt;
    return endpoint::MeshRelay{std::string(*peer), std::string(*capability)};
  }
  return std::nullopt;
}

std::expected<TransportEndpoint, std::string> parse_endpoint_address(std::string_view text) {
  if (auto endpoint = endpoint_from_json_text(text)) return *endpoint;
  auto address = parse_socket_address(text);
  if (!address) return std::unexpected(std::move(address.error()));
  return endpoint::Tcp{std::move(address->ip), address->port};
}

}  // namespace dravolumen::core
