#pragma once

// Capability resolution for the engine's clients of sibling services (signing provider,
// provenance provider, mesh listener, gossip relay), and the endpoint record they connect to.
//
// The registry answers from its discovery source. The engine creates it with none: then every
// capability is "no provider known", which is the standalone mode of every client. The source
// that reaches the real discovery service plugs in through `DiscoverySource`.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/clients/transport/transport_endpoint.hpp"

namespace dravolumen::core {

// One provider of a capability.
struct EndpointRecord {
  std::string service_id;
  TransportEndpoint endpoint;
  friend bool operator==(const EndpointRecord&, const EndpointRecord&) = default;
};

namespace discovery {
struct Endpoints { std::vector<EndpointRecord> records; };
struct InProgress {};
struct NoProvider {};
struct Failed { std::string error; };  // the failure's display text
}  // namespace discovery

// One of four answers to a capability query.
using DiscoveryOutcome = std::variant<discovery::Endpoints, discovery::InProgress,
                                      discovery::NoProvider, discovery::Failed>;

// What the registry asks. Blocking, thread-safe; bounds its own waits.
class DiscoverySource {
 public:
  virtual ~DiscoverySource() = default;
  virtual DiscoveryOutcome discover(std::string_view capability) = 0;
};

class DiscoveryRegistry {
 public:
  // `service_name` is the registry's own name ("dravoLumen" for the engine's).
  explicit DiscoveryRegistry(std::string service_name, std::shared_ptr<DiscoverySource> source = nullptr);

  const std::string& service_name() const { return service_name_; }

  // The source's answer; NoProvider without a source.
  DiscoveryOutcome discover(std::string_view capability) const;
  // Whether a source is set. Without one no look-up ever leaves the process (nor waits), and
  // no provider is ever found.
  bool has_source() const { return source_ != nullptr; }
  // The last record of the list the source returned, or none for an empty list or any other
  // outcome. Never an error.
  std::optional<EndpointRecord> discover_one(std::string_view capability) const;

 private:
  std::string service_name_;
  std::shared_ptr<DiscoverySource> source_;
};

}  // namespace dravolumen::core
