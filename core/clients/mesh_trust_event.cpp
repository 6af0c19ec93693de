/*
 * Translates a collected trust event into the event type stored in a vertex, choosing the target
 * by the alternative that `kind` holds.
 */
#include "core/clients/mesh_trust_event.hpp"

#include "core/base/overloaded.hpp"

namespace dravolumen::core {

EventType MeshTrustEvent::to_event_type() const {
  // Fields are passed by position, and the place of the source gate varies: second for
  // TrustIssuerRegistered and FamilyEnrollment, first for the others. Check the target's field
  // order before changing a line.
  return std::visit(
      Overloaded{
          [&](const mesh_trust::TrustIssuerRegistered& k) -> EventType {
            return event::TrustIssuerRegistered{k.issuer_fingerprint, source_gate};
          },
          [&](const mesh_trust::KeyExchangeCompleted& k) -> EventType {
            return event::KeyExchangeCompleted{source_gate, k.remote_gate, k.method};
          },
          [&](const mesh_trust::FamilyEnrollment& k) -> EventType {
            return event::FamilyEnrollment{k.family_id, source_gate, k.tarvel_count};
          },
          [&](const mesh_trust::MeshJoin& k) -> EventType { return event::MeshJoin{source_gate, k.mesh_id}; },
          [&](const mesh_trust::MeshLeave& k) -> EventType {
            return event::MeshLeave{source_gate, k.mesh_id, k.reason};
          },
      },
      kind);
}

}  // namespace dravolumen::core
