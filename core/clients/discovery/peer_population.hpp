#pragma once

// The eager peer population of the start-up: the discovery service is asked once for the
// services behind three service names, and each service found is entered into the capability
// registry under the capabilities of its row, so that the first provider calls find their
// peers in the cache. The query runs elsewhere (the discovery service's client lives above the
// engine); here it is a function from a service name to the records found.

#include <array>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clients/capability.hpp"
#include "core/clients/discovery_registry.hpp"
#include "core/model/core_error.hpp"

namespace dravolumen::core {

struct PeerServiceRow {
  std::string_view service_name;
  std::span<const KnownCapability> capabilities;  // in this order
};

namespace peer_rows {
inline constexpr std::array<KnownCapability, 2> kSigning{KnownCapability::DidVerification, KnownCapability::Signing};
inline constexpr std::array<KnownCapability, 3> kPermanentStorage{
    KnownCapability::PermanentCommit, KnownCapability::SliceCheckout, KnownCapability::SliceResolution};
inline constexpr std::array<KnownCapability, 2> kPayloadStorage{KnownCapability::PayloadStorage,
                                                                KnownCapability::PayloadRetrieval};
}  // namespace peer_rows

inline constexpr std::array<PeerServiceRow, 3> PEER_SERVICE_TABLE{{
    {"signing", peer_rows::kSigning},
    {"permanent-storage", peer_rows::kPermanentStorage},
    {"payload-storage", peer_rows::kPayloadStorage},
}};

// One service the discovery service reported: its id (the record's second text) and address.
struct PeerRecord {
  std::string service_id;
  std::string endpoint;
};

using PeerLookup = std::function<std::expected<std::vector<PeerRecord>, CoreError>(const std::string& service_name)>;

// For each row in order: looks the name up (a failure ends the population with that error;
// what earlier rows entered stays), parses each record's endpoint with parse_discovery_address
// (DEBUG "Skipping service with unparseable endpoint" with the field endpoint when it names
// none) and registers a ServiceEndpoint with the row's capabilities, a 30 s health interval
// and the registry's current time as last_healthy.
std::expected<void, CoreError> populate_peer_registry(const PeerLookup& lookup, DiscoveryRegistry& registry);

}  // namespace dravolumen::core
