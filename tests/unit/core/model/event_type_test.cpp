/*
 * Checks the name that each kind of event reports, including the two kinds that carry a name of
 * their own.
 */
#include "core/model/event_type.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace dravolumen::core {
namespace event_type_test {

// The rows follow the order of the alternatives in EventType, so the row number doubles as the
// expected variant index. GameEvent and Custom answer with the name they hold, unchanged, while
// the other rows expect a fixed snake_case name.
TEST(EventTypeName, EveryKindHasItsSnakeName) {
  const SliceId slice{};
  const std::pair<EventType, std::string_view> cases[] = {
      {event::SessionStart{}, "session_start"},
      {event::SessionEnd{outcome::Success{}}, "session_end"},
      {event::AgentJoin{role::Owner{}}, "agent_join"},
      {event::AgentLeave{leave::Normal{}}, "agent_leave"},
      {event::AgentAction{"a"}, "agent_action"},
      {event::DataCreate{std::nullopt}, "data_create"},
      {event::DataModify{"d"}, "data_modify"},
      {event::DataDelete{}, "data_delete"},
      {event::DataTransfer{Did("did:x")}, "data_transfer"},
      {event::SliceCheckout{slice, slice_mode::Copy{}}, "slice_checkout"},
      {event::SliceOperation{slice, "op"}, "slice_operation"},
      {event::SliceResolve{slice, resolution::Consumed{}}, "slice_resolve"},
      {event::GameEvent{"chess", "Checkmate"}, "Checkmate"},
      {event::ItemLoot{"i"}, "item_loot"},
      {event::ItemDrop{}, "item_drop"},
      {event::ItemTransfer{Did("t")}, "item_transfer"},
      {event::Combat{Did("t"), "won"}, "combat"},
      {event::Extraction{true}, "extraction"},
      {event::ExperimentStart{"p"}, "experiment_start"},
      {event::Observation{"i"}, "observation"},
      {event::Analysis{"m"}, "analysis"},
      {event::Result{1}, "result"},
      {event::DocumentEdit{"o"}, "document_edit"},
      {event::CommentAdd{}, "comment_add"},
      {event::ApprovalGrant{}, "approval_grant"},
      {event::ApprovalRevoke{}, "approval_revoke"},
      {event::TrustIssuerRegistered{"f", "g"}, "trust_issuer_registered"},
      {event::KeyExchangeCompleted{"l", "r", "m"}, "key_exchange_completed"},
      {event::FamilyEnrollment{"f", "g", 3}, "family_enrollment"},
      {event::MeshJoin{"g", "m"}, "mesh_join"},
      {event::MeshLeave{"g", "m", mesh_leave::Evicted{}}, "mesh_leave"},
      {event::Custom{"dom", "Weird Name"}, "Weird Name"},
  };
  // Catches a row dropped or added by accident; a change to the table has to change this number
  // too.
  ASSERT_EQ(std::size(cases), 32u);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Stops at the first row out of place, since one missing or extra row would shift those after
    // it. A wrong name, by contrast, lets the loop go on and is reported with its variant name.
    ASSERT_EQ(cases[i].first.index(), i);
    EXPECT_EQ(event_type_name(cases[i].first), cases[i].second) << event_type_variant_name(cases[i].first);
  }
}

// An empty name is returned as it is, with no fallback to a fixed one. The variant name depends on
// the type alone, so the "x" held by the event does not show in it.
TEST(EventTypeName, OwnNamesStandAsGivenAlsoWhenEmpty) {
  EXPECT_EQ(event_type_name(EventType{event::GameEvent{"g", ""}}), "");
  EXPECT_EQ(event_type_name(EventType{event::Custom{"d", ""}}), "");
  EXPECT_EQ(event_type_variant_name(EventType{event::GameEvent{"g", "x"}}), "GameEvent");
}

}  // namespace event_type_test
}  // namespace dravolumen::core
