#pragma once

// A trust event of the mesh (an issuer registered, a key exchange completed, a family
// enrolled, a mesh joined or left) as the mesh listener collects it, and the event type of the
// vertex that records it.

#include <cstdint>
#include <string>
#include <variant>

#include "core/model/event_type.hpp"

namespace dravolumen::core {

namespace mesh_trust {
struct TrustIssuerRegistered { std::string issuer_fingerprint; friend bool operator==(const TrustIssuerRegistered&, const TrustIssuerRegistered&) = default; };
struct KeyExchangeCompleted {
  std::string remote_gate;
  std::string method;
  friend bool operator==(const KeyExchangeCompleted&, const KeyExchangeCompleted&) = default;
};
struct FamilyEnrollment {
  std::string family_id;
  std::uint32_t tarvel_count = 0;
  friend bool operator==(const FamilyEnrollment&, const FamilyEnrollment&) = default;
};
struct MeshJoin { std::string mesh_id; friend bool operator==(const MeshJoin&, const MeshJoin&) = default; };
struct MeshLeave {
  std::string mesh_id;
  MeshLeaveReason reason;
  friend bool operator==(const MeshLeave&, const MeshLeave&) = default;
};
}  // namespace mesh_trust

using MeshTrustEventKind = std::variant<mesh_trust::TrustIssuerRegistered, mesh_trust::KeyExchangeCompleted,
                                        mesh_trust::FamilyEnrollment, mesh_trust::MeshJoin,
                                        mesh_trust::MeshLeave>;

struct MeshTrustEvent {
  MeshTrustEventKind kind;
  std::string source_gate;
  std::uint64_t timestamp = 0;

  // The kind's event type with the source gate as its gate field (registering_gate,
  // local_gate or gate). The event's timestamp is not carried over.
  EventType to_event_type() const;

  friend bool operator==(const MeshTrustEvent&, const MeshTrustEvent&) = default;
};

}  // namespace dravolumen::core
