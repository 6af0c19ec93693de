/*
 * Checks the reading of mesh trust events from JSON, with the exact text of each error, and the
 * debug text of event kinds. Events and kinds can each come as an object or as an array, and the
 * two forms do not accept quite the same input. The tables pair an input with the message it must
 * give; where an input has several faults, the message shows which one is met first.
 */
#include "core/clients/mesh_trust_event_json.hpp"

#include <gtest/gtest.h>

#include "core/codec/json.hpp"

namespace dravolumen::core {
namespace mesh_trust_event_json_test {

// The parse result is dereferenced unchecked, so the text must be valid JSON; the errors under
// test come from reading the value, not from parsing it.
std::expected<MeshTrustEvent, JsonReadError> read_event(std::string_view text) {
  return mesh_trust_event_from_json_value(*json::parse(text));
}

std::expected<MeshTrustEventKind, JsonReadError> read_kind(std::string_view text) {
  return mesh_trust_event_kind_from_json_value(*json::parse(text));
}

constexpr std::string_view kKinds =
    "expected one of `TrustIssuerRegistered`, `KeyExchangeCompleted`, `FamilyEnrollment`, `MeshJoin`, `MeshLeave`";

TEST(MeshTrustEventJson, ReadsEventsInObjectAndArrayForm) {
  // Unknown keys, here "gate" in the payload and "_bearer_token" beside the kind, are ignored.
  auto object = read_event(
      R"({"kind":{"type":"MeshJoin","payload":{"mesh_id":"m1","gate":"ignored"}},"source_gate":"gate-a","timestamp":5,"_bearer_token":"t"})");
  ASSERT_TRUE(object.has_value()) << object.error().message;
  EXPECT_EQ(*object, (MeshTrustEvent{mesh_trust::MeshJoin{"m1"}, "gate-a", 5}));
  // Array elements are taken by position: kind, source gate, timestamp, with the kind itself a
  // pair of type and payload. The timestamp is the largest 64-bit value, 2^64 - 1, which a reader
  // going through a double would round. An empty mesh_id is accepted.
  auto array = read_event(R"([["MeshLeave",{"mesh_id":"","reason":"Evicted"}],"g",18446744073709551615])");
  ASSERT_TRUE(array.has_value()) << array.error().message;
  EXPECT_EQ(*array, (MeshTrustEvent{mesh_trust::MeshLeave{"", mesh_leave::Evicted{}}, "g", 18446744073709551615u}));
  // The payload may come before the type, and the type may be an object whose single key names the
  // variant, with null as its value. The count is the largest that fits 32 bits.
  auto tagged = read_kind(R"({"payload":{"tarvel_count":4294967295,"family_id":"f"},"type":{"FamilyEnrollment":null}})");
  ASSERT_TRUE(tagged.has_value()) << tagged.error().message;
  EXPECT_EQ(*tagged, (MeshTrustEventKind{mesh_trust::FamilyEnrollment{"f", 4294967295u}}));
}

TEST(MeshTrustEventJson, FailuresInTheOrderOfTheirKeys) {
  // With several fields missing, the first in the order kind, source_gate, timestamp is named, so
  // an event with only a source gate reports `kind`. An unknown type is reported before the bad
  // payload and source gate beside it. A negative integer is an invalid value, but a fraction is
  // an invalid type.
  const std::pair<std::string_view, std::string> cases[] = {
      {R"({"kind":{"type":"MeshJoin","payload":{"mesh_id":"m"}},"source_gate":"g"})", "missing field `timestamp`"},
      {R"({"source_gate":"g"})", "missing field `kind`"},
      {R"({"kind":{"type":"MeshJoin","payload":{"mesh_id":"m"}},"timestamp":1})", "missing field `source_gate`"},
      {R"({"kind":{"type":"MeshJoin","payload":{"mesh_id":"m"}},"source_gate":"g","timestamp":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"kind":{"type":"MeshJoin","payload":{"mesh_id":"m"}},"source_gate":"g","timestamp":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"kind":{"type":"Nope","payload":5},"source_gate":5})", "unknown variant `Nope`, " + std::string(kKinds)},
      {R"({"kind":{"payload":{}},"source_gate":"g","timestamp":1})", "missing field `type`"},
      {R"({"kind":{"type":"MeshJoin"},"source_gate":"g","timestamp":1})", "missing field `payload`"},
      {R"({"kind":5,"source_gate":"g","timestamp":1})",
       "invalid type: integer `5`, expected adjacently tagged enum MeshTrustEventKind"},
      {R"([])", "invalid length 0, expected struct MeshTrustEvent with 3 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct MeshTrustEvent"},
  };
  for (const auto& [text, message] : cases) {
    auto read = read_event(text);
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error().message, message) << text;
  }
}

TEST(MeshTrustEventJson, PayloadFailuresAndTheTwoRoutesOfAReason) {
  // With both key exchange fields of the wrong type, `method` is reported, as its key comes first;
  // with both missing, it is `remote_gate`. 4294967296 is 2^32, one more than the count can hold,
  // while 2.0 is refused for being a floating point number although it is whole. Variant names are
  // case-sensitive, so "evicted" is unknown.
  const std::pair<std::string_view, std::string> cases[] = {
      {R"({"type":"MeshJoin","payload":["m"]})",
       "invalid type: sequence, expected struct variant MeshTrustEventKind::MeshJoin"},
      {R"({"type":"TrustIssuerRegistered","payload":null})",
       "invalid type: null, expected struct variant MeshTrustEventKind::TrustIssuerRegistered"},
      {R"({"type":"KeyExchangeCompleted","payload":{}})", "missing field `remote_gate`"},
      {R"({"type":"KeyExchangeCompleted","payload":{"remote_gate":"r"}})", "missing field `method`"},
      {R"({"type":"KeyExchangeCompleted","payload":{"method":1,"remote_gate":2}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"type":"FamilyEnrollment","payload":{"family_id":"f","tarvel_count":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"FamilyEnrollment","payload":{"family_id":"f","tarvel_count":2.0}})",
       "invalid type: floating point `2.0`, expected u32"},
      {R"({"type":"FamilyEnrollment","payload":{"tarvel_count":2}})", "missing field `family_id`"},
      {R"({"type":"MeshLeave","payload":{"mesh_id":"m","reason":"evicted"}})",
       "unknown variant `evicted`, expected one of `Graceful`, `Disconnected`, `Evicted`, `TrustRevoked`"},
      {R"({"type":"MeshLeave","payload":{"mesh_id":"m","reason":{}}})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"MeshLeave","payload":{"mesh_id":"m","reason":2}})",
       "invalid type: integer `2`, expected string or map"},
      {R"({"type":"MeshLeave","payload":{"mesh_id":5,"reason":"x"}})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"MeshLeave","payload":{"mesh_id":"m","reason":{"TrustRevoked":true}}})",
       "invalid type: boolean `true`, expected unit"},
      {R"(["MeshLeave",{"mesh_id":"m","reason":{"TrustRevoked":{}}}])", "invalid type: map, expected unit"},
      {R"(["MeshJoin"])", "invalid length 1, expected adjacently tagged enum MeshTrustEventKind"},
      {R"([5,{}])", "invalid type: integer `5`, expected variant identifier"},
      {R"(["MeshJoin",{"mesh_id":"m"},1])", "invalid length 3, expected fewer elements in array"},
  };
  for (const auto& [text, message] : cases) {
    auto read = read_kind(text);
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error().message, message) << text;
  }
  const MeshTrustEventKind revoked = mesh_trust::MeshLeave{"m", mesh_leave::TrustRevoked{}};
  // Inside a kind in object form, an empty map is accepted as the content of TrustRevoked. In
  // array form the same map fails with "expected unit", as the table above shows, and null is what
  // works.
  EXPECT_EQ(read_kind(R"({"type":"MeshLeave","payload":{"mesh_id":"m","reason":{"TrustRevoked":{}}}})"), revoked);
  EXPECT_EQ(read_kind(R"(["MeshLeave",{"mesh_id":"m","reason":{"TrustRevoked":null}}])"), revoked);
}

TEST(MeshTrustEventJson, DebugTextInBothForms) {
  EXPECT_EQ(mesh_trust_event_kind_debug_text(mesh_trust::FamilyEnrollment{"f-1", 3}),
            "FamilyEnrollment { family_id: \"f-1\", tarvel_count: 3 }");
  // A quote inside a string value is escaped in the debug text, so the field's end stays
  // recognizable.
  EXPECT_EQ(mesh_trust_event_kind_debug_text(mesh_trust::MeshLeave{"m\"1", mesh_leave::Graceful{}}),
            "MeshLeave { mesh_id: \"m\\\"1\", reason: Graceful }");
  // Passing true selects the form over several lines, with four spaces of indent and a comma after
  // the last field too; without it the text stays on one line.
  EXPECT_EQ(mesh_trust_event_kind_debug_text(mesh_trust::KeyExchangeCompleted{"r", "x"}, true),
            "KeyExchangeCompleted {\n    remote_gate: \"r\",\n    method: \"x\",\n}");
}

}  // namespace mesh_trust_event_json_test
}  // namespace dravolumen::core
