/*
 * Checks how slice modes are read from JSON: which inputs are accepted, what value they give, and
 * the exact message for each refusal. Most cases go through read, which parses the text and hands
 * the result to deserialize_slice_mode; the last two tests call the readers for triggers, party
 * lists and loan terms directly. Inputs and results sit in tables that a loop walks, and each
 * failure prints its input. The messages are compared whole, so rewording one or changing the
 * order of checks shows up here.
 */
#include "core/records/slice_mode.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/records/forms/slice_mode_json.hpp"
#include "unit/core/test_support.hpp"

namespace dravolumen::core {
namespace slice_mode_test {

using testing::parsed;

// The text must be well-formed JSON in the tables, because the refusals under test concern the
// shape of a value and not its syntax.
std::expected<SliceMode, JsonReadError> read(std::string_view text) { return deserialize_slice_mode(parsed(text)); }

TEST(SliceModeJson, ReadsEveryVariant) {
  // Structs inside a mode may be objects or arrays. Loan terms as an array are max_duration,
  // grace_period, auto_return, so [null, {"secs": 60, "nanos": 0}, true] sets only a grace period
  // of 60 seconds. As an object, an optional key may be null or left out, and unknown keys are
  // ignored. Repeated triggers are kept. Five required confirmations with no parties are accepted:
  // the reader checks types and ranges, not whether the members agree.
  const std::pair<std::string_view, SliceMode> cases[] = {
      {R"({"Copy": {"allow_recopy": true, "note": "ignored"}})", slice_mode_kind::Copy{true}},
      {R"({"Loan": {"terms": {"auto_return": false}, "allow_subloan": true}})",
       slice_mode_kind::Loan{LoanTerms{std::nullopt, std::nullopt, false}, true}},
      {R"({"Loan": {"terms": [null, {"secs": 60, "nanos": 0}, true], "allow_subloan": false}})",
       slice_mode_kind::Loan{LoanTerms{std::nullopt, Duration{60, 0}, true}, false}},
      {R"({"Loan": {"terms": {"max_duration": [5, 0], "grace_period": null, "auto_return": true, "x": 1},
                    "allow_subloan": false}})",
       slice_mode_kind::Loan{LoanTerms{Duration{5, 0}, std::nullopt, true}, false}},
      {R"({"Consignment": {"consignee": "did:key:c", "resolution_triggers": []}})",
       slice_mode_kind::Consignment{Did("did:key:c"), {}}},
      {R"({"Consignment": {"consignee": "c", "resolution_triggers":
            [{"Timeout": [30, 0]}, {"Timeout": {"secs": 30, "nanos": 0}}, {"External": "x"}, {"EventType": "E"}]}})",
       slice_mode_kind::Consignment{Did("c"),
                                    {resolution_trigger::Timeout{Duration{30, 0}},
                                     resolution_trigger::Timeout{Duration{30, 0}}, resolution_trigger::External{"x"},
                                     resolution_trigger::EventType{"E"}}}},
      {R"({"Escrow": {"parties": [], "required_confirmations": 5, "confirmations": []}})",
       slice_mode_kind::Escrow{{}, 5, {}}},
      {R"({"Escrow": {"parties": ["a", "b"], "required_confirmations": 0, "confirmations": ["z"]}})",
       slice_mode_kind::Escrow{{Did("a"), Did("b")}, 0, {Did("z")}}},
      {R"({"Escrow": {"parties": [], "required_confirmations": 4294967295, "confirmations": []}})",
       slice_mode_kind::Escrow{{}, 4294967295u, {}}},
      {R"({"Waypoint": {"waypoint_spine": "w"}})", slice_mode_kind::Waypoint{"w"}},
      {R"({"Transfer": {"new_owner": ""}})", slice_mode_kind::Transfer{Did("")}},
  };
  for (const auto& [text, mode] : cases) {
    auto result = read(text);
    // The value exists only on success, so this stops the test before the dereference below and
    // prints the reader's message.
    ASSERT_TRUE(result) << text << ": " << result.error().message;
    EXPECT_EQ(*result, mode) << text;
  }
}

TEST(SliceModeJson, RefusalsNameWhatWasExpected) {
  // The rows run from the outer shape to the innermost members. Each variant's own payload must be
  // an object, so [true] is refused for Copy, although terms inside Loan may be an array. The u32
  // limit is tested from above: 4294967295 is accepted in the previous test and 4294967296 is
  // refused here. A float is refused by type even when whole, and 1e3 is reported as 1000.0. With
  // two bad Escrow members, confirmations is reported because it stands first in the text, though
  // Escrow declares it last.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"("Copy")", "invalid type: unit variant, expected struct variant"},
      {R"("Loan")", "invalid type: unit variant, expected struct variant"},
      {"null", "invalid type: null, expected string or map"},
      {"[1]", "invalid type: sequence, expected string or map"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"Copy": {"allow_recopy": true}, "Loan": {"terms": [null, null, true], "allow_subloan": true}})",
       "invalid value: map, expected map with a single key"},
      {R"({"copy": {"allow_recopy": true}})",
       "unknown variant `copy`, expected one of `Copy`, `Loan`, `Consignment`, `Escrow`, `Waypoint`, `Transfer`"},
      {R"({"Copy": {}})", "missing field `allow_recopy`"},
      {R"({"Copy": [true]})", "invalid type: sequence, expected struct variant"},
      {R"({"Copy": {"allow_recopy": 1}})", "invalid type: integer `1`, expected a boolean"},
      {R"({"Loan": {"terms": {"max_duration": null}, "allow_subloan": true}})", "missing field `auto_return`"},
      {R"({"Loan": {"terms": null, "allow_subloan": true}})", "invalid type: null, expected struct LoanTerms"},
      {R"({"Loan": {"terms": [null, null], "allow_subloan": true}})",
       "invalid length 2, expected struct LoanTerms with 3 elements"},
      {R"({"Loan": {"terms": [null, null, true, 4], "allow_subloan": true}})",
       "invalid length 4, expected fewer elements in array"},
      {R"({"Loan": {"terms": [7], "allow_subloan": true}})", "invalid type: integer `7`, expected struct Duration"},
      {R"({"Loan": {"terms": [null, null, true]}})", "missing field `allow_subloan`"},
      {R"({"Consignment": {"consignee": 3, "resolution_triggers": []}})",
       "invalid type: integer `3`, expected a string"},
      {R"({"Consignment": {"consignee": "c", "resolution_triggers": {}}})", "invalid type: map, expected a sequence"},
      {R"({"Consignment": {"consignee": "c", "resolution_triggers": [{"External": "a", "Timeout": [1, 0]}]}})",
       "invalid value: map, expected map with a single key"},
      {R"({"Consignment": {"consignee": "c", "resolution_triggers": [7]}})",
       "invalid type: integer `7`, expected string or map"},
      {R"({"Consignment": {"consignee": "c", "resolution_triggers": ["External"]}})",
       "invalid type: unit variant, expected newtype variant"},
      {R"({"Consignment": {"consignee": "c", "resolution_triggers": [{"Bell": "x"}]}})",
       "unknown variant `Bell`, expected one of `EventType`, `Timeout`, `External`"},
      {R"({"Consignment": {"consignee": "c", "resolution_triggers": [{"Timeout": 30}]}})",
       "invalid type: integer `30`, expected struct Duration"},
      {R"({"Consignment": {"consignee": "c", "resolution_triggers": [{"EventType": 5}]}})",
       "invalid type: integer `5`, expected a string"},
      {R"({"Consignment": {"resolution_triggers": []}})", "missing field `consignee`"},
      {R"({"Escrow": {"required_confirmations": 1}})", "missing field `parties`"},
      {R"({"Escrow": {"parties": [], "required_confirmations": 4294967296, "confirmations": []}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"Escrow": {"parties": [], "required_confirmations": -1, "confirmations": []}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"Escrow": {"parties": [], "required_confirmations": 3.0, "confirmations": []}})",
       "invalid type: floating point `3.0`, expected u32"},
      {R"({"Escrow": {"parties": [], "required_confirmations": 1e3, "confirmations": []}})",
       "invalid type: floating point `1000.0`, expected u32"},
      {R"({"Escrow": {"confirmations": 5, "required_confirmations": "x", "parties": []}})",
       "invalid type: integer `5`, expected a sequence"},
      {R"({"Escrow": {"parties": ["a", 2], "required_confirmations": 1, "confirmations": []}})",
       "invalid type: integer `2`, expected a string"},
      {R"({"Waypoint": {"waypoint_spine": null}})", "invalid type: null, expected a string"},
      {R"({"Transfer": {"new_owner": ["x"]}})", "invalid type: sequence, expected a string"},
  };
  for (const auto& [text, message] : cases) {
    auto result = read(text);
    // Reading error() requires a failed result, so an input that is wrongly accepted must end the
    // test here.
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error().message, message) << text;
  }
}

// Calls the inner readers without a surrounding mode. They take a pointer to the payload, and null
// is an input they must handle.
TEST(SliceModeJson, TriggersAndPartyListsOnTheirOwn) {
  // Null stands for a trigger given as a plain name. Triggers carry their payload directly, so the
  // message says newtype variant where the modes say struct variant.
  EXPECT_EQ(resolution_trigger_from_json_variant("External", nullptr).error().message,
            "invalid type: unit variant, expected newtype variant");
  EXPECT_EQ(resolution_trigger_from_json_variant("Timeout", nullptr).error().message,
            "invalid type: unit variant, expected newtype variant");
  // Held in a named variable because the reader takes its address. The same value serves the
  // wrong-name case further down.
  const boost::json::value thirty = parsed("[30, 0]");
  EXPECT_EQ(resolution_trigger_from_json_variant("Timeout", &thirty),
            ResolutionTrigger(resolution_trigger::Timeout{Duration{30, 0}}));
  const boost::json::value number = parsed("5");
  EXPECT_EQ(resolution_trigger_from_json_variant("EventType", &number).error().message,
            "invalid type: integer `5`, expected a string");
  // Names are case-sensitive. The payload is valid for Timeout, so the spelling is the only reason
  // for the refusal.
  EXPECT_EQ(resolution_trigger_from_json_variant("timeout", &thirty).error().message,
            "unknown variant `timeout`, expected one of `EventType`, `Timeout`, `External`");

  // A list that isn't there is an error with its own message, while the empty list below is a
  // valid result.
  EXPECT_EQ(read_party_list(nullptr).error().message, "value is missing");
  const boost::json::value empty = parsed("[]");
  EXPECT_EQ(read_party_list(&empty), std::vector<Did>{});
  // A single string is not taken as a list of one party.
  const boost::json::value word = parsed("\"a\"");
  EXPECT_EQ(read_party_list(&word).error().message, "invalid type: string \"a\", expected a sequence");
  // Given out of alphabetical order, so a reader that sorted the parties would fail.
  const boost::json::value two = parsed("[\"b\", \"a\"]");
  EXPECT_EQ(read_party_list(&two), (std::vector<Did>{Did("b"), Did("a")}));
}

// An array of terms can be wrong in two ways at once. These cases fix which is reported: elements
// are read from the left, and the length matters only once they have been read without an error.
TEST(SliceModeJson, LoanTermsReadElementsBeforeLength) {
  // A bad element is reported before the array's wrong length.
  EXPECT_EQ(loan_terms_from_json(parsed("[null, 1]")).error().message,
            "invalid type: integer `1`, expected struct Duration");
  // The third element should be a boolean and there is also a fourth. The bad element wins; with a
  // valid third one, the message would be about too many elements.
  EXPECT_EQ(loan_terms_from_json(parsed("[null, null, 1, 2]")).error().message,
            "invalid type: integer `1`, expected a boolean");
  // With no element to fail on, the length itself is reported, together with the three that were
  // expected.
  EXPECT_EQ(loan_terms_from_json(parsed("[]")).error().message,
            "invalid length 0, expected struct LoanTerms with 3 elements");
  EXPECT_EQ(loan_terms_from_json(parsed("\"t\"")).error().message,
            "invalid type: string \"t\", expected struct LoanTerms");
}

}  // namespace slice_mode_test
}  // namespace dravolumen::core
