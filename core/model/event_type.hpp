#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

#include "core/model/ids.hpp"
#include "core/base/record_macros.hpp"
#include "core/base/reflect.hpp"

// The event vocabulary: the 32 kinds of event a vertex records and the six enums nested in
// them. Declaration order is part of every format: it gives the kind's number in the compact
// binary form and the field order of canonical CBOR and debug texts. Every struct names itself
// (kName) and lists its fields (fields()) so that each form is written once, generically.
namespace dravolumen::core {

using reflect::field;

namespace outcome {
DRAVOLUMEN_RECORD_UNIT(Success);
struct Failure {
  static constexpr std::string_view kName = "Failure";
  std::string reason;
  static constexpr auto fields() { return std::tuple{field("reason", &Failure::reason)}; }
  friend bool operator==(const Failure&, const Failure&) = default;
};
DRAVOLUMEN_RECORD_UNIT(Timeout);
DRAVOLUMEN_RECORD_UNIT(Cancelled);
DRAVOLUMEN_RECORD_UNIT(Rollback);
}  // namespace outcome
using SessionOutcome = std::variant<outcome::Success, outcome::Failure, outcome::Timeout,
                                    outcome::Cancelled, outcome::Rollback>;

namespace role {
DRAVOLUMEN_RECORD_UNIT(Owner);
DRAVOLUMEN_RECORD_UNIT(Participant);
DRAVOLUMEN_RECORD_UNIT(Observer);
// The one variant of the vocabulary that holds a single unnamed value.
struct Custom {
  static constexpr std::string_view kName = "Custom";
  static constexpr bool kNewtype = true;
  std::string name;
  static constexpr auto fields() { return std::tuple{field("0", &Custom::name)}; }
  friend bool operator==(const Custom&, const Custom&) = default;
};
}  // namespace role
using AgentRole = std::variant<role::Owner, role::Participant, role::Observer, role::Custom>;

namespace leave {
DRAVOLUMEN_RECORD_UNIT(Normal);
DRAVOLUMEN_RECORD_UNIT(Kicked);
DRAVOLUMEN_RECORD_UNIT(Disconnected);
DRAVOLUMEN_RECORD_UNIT(Timeout);
}  // namespace leave
using LeaveReason = std::variant<leave::Normal, leave::Kicked, leave::Disconnected, leave::Timeout>;

namespace mesh_leave {
DRAVOLUMEN_RECORD_UNIT(Graceful);
DRAVOLUMEN_RECORD_UNIT(Disconnected);
DRAVOLUMEN_RECORD_UNIT(Evicted);
DRAVOLUMEN_RECORD_UNIT(TrustRevoked);
}  // namespace mesh_leave
using MeshLeaveReason = std::variant<mesh_leave::Graceful, mesh_leave::Disconnected,
                                     mesh_leave::Evicted, mesh_leave::TrustRevoked>;

// The mode a slice check-out event records: one field per variant (the slice record's own
// mode type carries more).
namespace slice_mode {
DRAVOLUMEN_RECORD_1(Copy, bool, allow_recopy);
DRAVOLUMEN_RECORD_1(Loan, bool, allow_subloan);
DRAVOLUMEN_RECORD_1(Consignment, Did, consignee);
DRAVOLUMEN_RECORD_1(Escrow, std::uint32_t, required_confirmations);
DRAVOLUMEN_RECORD_1(Waypoint, std::string, waypoint_spine);
DRAVOLUMEN_RECORD_1(Transfer, Did, new_owner);
}  // namespace slice_mode
using EventSliceMode = std::variant<slice_mode::Copy, slice_mode::Loan, slice_mode::Consignment,
                                    slice_mode::Escrow, slice_mode::Waypoint, slice_mode::Transfer>;

namespace resolution {
DRAVOLUMEN_RECORD_UNIT(ReturnToOrigin);
DRAVOLUMEN_RECORD_UNIT(CommitToOrigin);
DRAVOLUMEN_RECORD_1(RouteToSpine, std::string, target_spine);
DRAVOLUMEN_RECORD_UNIT(Consumed);
}  // namespace resolution
using ResolutionType = std::variant<resolution::ReturnToOrigin, resolution::CommitToOrigin,
                                    resolution::RouteToSpine, resolution::Consumed>;

namespace event {
DRAVOLUMEN_RECORD_UNIT(SessionStart);
DRAVOLUMEN_RECORD_1(SessionEnd, SessionOutcome, outcome);
DRAVOLUMEN_RECORD_1(AgentJoin, AgentRole, role);
DRAVOLUMEN_RECORD_1(AgentLeave, LeaveReason, reason);
DRAVOLUMEN_RECORD_1(AgentAction, std::string, action);
// The only optional field of the vocabulary; absent is written as null, never left out.
DRAVOLUMEN_RECORD_1(DataCreate, std::optional<std::string>, schema);
DRAVOLUMEN_RECORD_1(DataModify, std::string, delta_type);
DRAVOLUMEN_RECORD_UNIT(DataDelete);
DRAVOLUMEN_RECORD_1(DataTransfer, Did, to);
DRAVOLUMEN_RECORD_2(SliceCheckout, SliceId, slice_id, EventSliceMode, mode);
DRAVOLUMEN_RECORD_2(SliceOperation, SliceId, slice_id, std::string, operation);
DRAVOLUMEN_RECORD_2(SliceResolve, SliceId, slice_id, ResolutionType, resolution);
DRAVOLUMEN_RECORD_2(GameEvent, std::string, game_type, std::string, event_name);
DRAVOLUMEN_RECORD_1(ItemLoot, std::string, item_type);
DRAVOLUMEN_RECORD_UNIT(ItemDrop);
DRAVOLUMEN_RECORD_1(ItemTransfer, Did, to);
// `outcome` here is free text, unrelated to SessionOutcome.
DRAVOLUMEN_RECORD_2(Combat, Did, target, std::string, outcome);
DRAVOLUMEN_RECORD_1(Extraction, bool, success);
DRAVOLUMEN_RECORD_1(ExperimentStart, std::string, protocol);
DRAVOLUMEN_RECORD_1(Observation, std::string, instrument);
DRAVOLUMEN_RECORD_1(Analysis, std::string, method);
// Stored as given: nothing limits it to 100.
DRAVOLUMEN_RECORD_1(Result, std::uint8_t, confidence_percent);
DRAVOLUMEN_RECORD_1(DocumentEdit, std::string, operation);
DRAVOLUMEN_RECORD_UNIT(CommentAdd);
DRAVOLUMEN_RECORD_UNIT(ApprovalGrant);
DRAVOLUMEN_RECORD_UNIT(ApprovalRevoke);
DRAVOLUMEN_RECORD_2(TrustIssuerRegistered, std::string, issuer_fingerprint,
                   std::string, registering_gate);
DRAVOLUMEN_RECORD_3(KeyExchangeCompleted, std::string, local_gate,
                   std::string, remote_gate, std::string, method);
DRAVOLUMEN_RECORD_3(FamilyEnrollment, std::string, family_id, std::string, gate,
                   std::uint32_t, tarvel_count);
DRAVOLUMEN_RECORD_2(MeshJoin, std::string, gate, std::string, mesh_id);
DRAVOLUMEN_RECORD_3(MeshLeave, std::string, gate, std::string, mesh_id,
                   MeshLeaveReason, reason);
DRAVOLUMEN_RECORD_2(Custom, std::string, domain, std::string, event_name);
}  // namespace event

using EventType = std::variant<
    event::SessionStart, event::SessionEnd, event::AgentJoin, event::AgentLeave,
    event::AgentAction, event::DataCreate, event::DataModify, event::DataDelete,
    event::DataTransfer, event::SliceCheckout, event::SliceOperation, event::SliceResolve,
    event::GameEvent, event::ItemLoot, event::ItemDrop, event::ItemTransfer, event::Combat,
    event::Extraction, event::ExperimentStart, event::Observation, event::Analysis,
    event::Result, event::DocumentEdit, event::CommentAdd, event::ApprovalGrant,
    event::ApprovalRevoke, event::TrustIssuerRegistered, event::KeyExchangeCompleted,
    event::FamilyEnrollment, event::MeshJoin, event::MeshLeave, event::Custom>;

static_assert(std::variant_size_v<EventType> == 32);

// The name under which each enum of the vocabulary appears in reading failures
// ("struct variant EventType::SessionEnd").
template <class V>
struct EnumName;
template <> struct EnumName<EventType> { static constexpr std::string_view value = "EventType"; };
template <> struct EnumName<SessionOutcome> { static constexpr std::string_view value = "SessionOutcome"; };
template <> struct EnumName<AgentRole> { static constexpr std::string_view value = "AgentRole"; };
template <> struct EnumName<LeaveReason> { static constexpr std::string_view value = "LeaveReason"; };
template <> struct EnumName<MeshLeaveReason> { static constexpr std::string_view value = "MeshLeaveReason"; };
template <> struct EnumName<EventSliceMode> { static constexpr std::string_view value = "EventSliceMode"; };
template <> struct EnumName<ResolutionType> { static constexpr std::string_view value = "ResolutionType"; };

// The variant's own name ("AgentJoin"), as in the JSON and debug forms.
inline std::string_view event_type_variant_name(const EventType& event) { return reflect::variant_name(event); }

namespace event_type_snake {
// A variant name in snake case ("TrustIssuerRegistered" -> "trust_issuer_registered"), made
// once at compile time so the names cost no allocation where records are built per vertex.
template <class T>
struct SnakeName {
  static constexpr std::size_t size = [] {
    std::size_t n = 0;
    for (std::size_t i = 0; i < T::kName.size(); ++i) n += (i > 0 && T::kName[i] >= 'A' && T::kName[i] <= 'Z') ? 2 : 1;
    return n;
  }();
  static constexpr std::array<char, size> text = [] {
    std::array<char, size> out{};
    std::size_t n = 0;
    for (std::size_t i = 0; i < T::kName.size(); ++i) {
      const char c = T::kName[i];
      const bool upper = c >= 'A' && c <= 'Z';
      if (upper && i > 0) out[n++] = '_';
      out[n++] = upper ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
  }();
  static constexpr std::string_view value{text.data(), size};
};
}  // namespace event_type_snake

// The snake-case name of an event's kind ("agent_join", "mesh_leave"); GameEvent and Custom
// give their own event_name text instead, unchanged (also when empty). Names results of
// dehydration summaries and the vertices of provenance records. The view lives as long as
// `event`.
inline std::string_view event_type_name(const EventType& event) {
  return std::visit(
      [](const auto& e) -> std::string_view {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, event::GameEvent> || std::is_same_v<T, event::Custom>) {
          return e.event_name;
        } else {
          return event_type_snake::SnakeName<T>::value;
        }
      },
      event);
}

}  // namespace dravolumen::core
