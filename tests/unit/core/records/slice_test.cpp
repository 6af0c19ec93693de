/*
 * Checks how a slice is made from a checkout request and how slices, their modes, routes and
 * states are written as JSON and debug text. Slice::make copies the request and adds an id, a time
 * and the Active state; checked_out then overwrites the id and time so that whole outputs can be
 * compared. The JSON here is the value form, with keys sorted at every level. Routes can contain
 * other routes, so they get tests of their own for nesting and for copies that must not share
 * data.
 */
#include "core/records/slice.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/codec/json.hpp"
#include "core/records/forms/record_debug_text.hpp"
#include "core/records/forms/slice_json.hpp"
#include "core/base/uuid.hpp"
#include "unit/core/test_support.hpp"

namespace dravolumen::core {
namespace slice_test {

using testing::id_filled;

// The slice and session ids differ, so output that mixes up the two members fails.
constexpr std::string_view kSliceText = "0190f3a2-7c41-7d2e-9a61-3b5c0e8f1d24";
constexpr std::string_view kSessionText = "01234567-89ab-7def-8123-456789abcdef";

// JSON text of 32 equal bytes, for hashes and vertex ids alike: bytes_json(1) is an array of 32
// ones without spaces. It pairs with filled, which builds the hash for the same byte.
std::string bytes_json(std::uint8_t byte) {
  std::string out = "[";
  for (int i = 0; i < 32; ++i) out += (i ? "," : "") + std::to_string(byte);
  return out + "]";
}

// The local starts out uninitialized or zeroed depending on its type, so fill sets every byte
// before it is returned.
Hash32 filled(std::uint8_t byte) {
  Hash32 hash;
  hash.fill(byte);
  return hash;
}

// Leaves certificate_id, expires_at, resolution_route and constraints at their defaults. The fresh
// checkout test depends on this: it expects null, null, ReturnToOrigin and empty constraints for
// them.
SliceCheckoutRequest checkout_request() {
  SliceCheckoutRequest request;
  request.spine_id = "spine";
  request.entry_hash = filled(0);
  request.entry_index = 7;
  request.owner = Did("did:key:o");
  request.holder = Did("did:key:h");
  request.session_id = SessionId{*parse_uuid(kSessionText)};
  request.checkout_vertex = id_filled(0);
  request.mode = slice_mode_kind::Copy{false};
  return request;
}

// A slice as the service checks it out, with a fixed id and time so its text is known.
Slice checked_out() {
  Slice slice = Slice::make(checkout_request());
  // make gives a new id and the current time on each call, so both are replaced after it has run.
  slice.id = SliceId{*parse_uuid(kSliceText)};
  slice.checked_out_at = Timestamp{11};
  return slice;
}

std::string text(const boost::json::value& value) { return json::serialize(value); }

TEST(Slice, MakeTakesTheRequestAndAddsIdTimeAndState) {
  // Sets the members that checkout_request leaves alone to values other than their defaults, so
  // one that make forgets to copy is noticed.
  SliceCheckoutRequest request = checkout_request();
  request.certificate_id = "cert";
  request.expires_at = Timestamp{99};
  request.mode = slice_mode_kind::Transfer{Did("did:key:n")};
  request.resolution_route = resolution_route::RouteToSpine{"other"};
  request.constraints.allow_reslice = true;
  // A copy taken before make, so its text address can be compared with the addresses inside the
  // slice.
  const Did owner = request.owner;
  const Timestamp before = Timestamp::now();
  // Two slices from one request must differ in id. The request also has to be unchanged
  // afterwards, since the checks below compare against it.
  const Slice a = Slice::make(request);
  const Slice b = Slice::make(request);

  EXPECT_NE(a.id, b.id);
  // The version is in the high four bits of byte 6, so 0x7d shifted right by four gives 7.
  EXPECT_EQ(a.id.uuid.data[6] >> 4, 7) << "version 7";
  EXPECT_GE(a.checked_out_at, before);
  EXPECT_EQ(a.state, SliceState(slice_state::Active{}));
  // The origin gathers where the slice came from: spine, entry hash, entry index, certificate and
  // owner. The owner is stored here and on the slice itself.
  EXPECT_EQ(a.origin, (SliceOrigin{"spine", filled(0), 7, "cert", owner}));
  // Pointer comparison: copying a Did must share its characters, so the request, the slice and the
  // origin all refer to one text.
  EXPECT_EQ(a.owner.view().data(), a.origin.owner.view().data()) << "one shared text";
  EXPECT_EQ(a.owner.view().data(), owner.view().data());
  EXPECT_EQ(a.holder, Did("did:key:h"));
  EXPECT_EQ(a.mode, request.mode);
  EXPECT_EQ(a.resolution_route, request.resolution_route);
  EXPECT_EQ(a.expires_at, Timestamp{99});
  EXPECT_EQ(a.constraints, request.constraints);
  EXPECT_EQ(a.session_id, request.session_id);
  EXPECT_EQ(a.checkout_vertex, request.checkout_vertex);
}

TEST(SliceJson, FreshCheckoutWritesEveryMemberSorted) {
  // Members without a value are written as null and not left out, so a reader finds the same keys
  // in every slice. The owner appears twice, once at the top and once inside origin.
  EXPECT_EQ(text(slice_to_json_value(checked_out())),
            "{\"checked_out_at\":11,\"checkout_vertex\":" + bytes_json(0) +
                ",\"constraints\":{\"allow_reslice\":false,\"forbidden_operations\":[],\"max_duration\":null,"
                "\"max_reslice_depth\":null},\"expires_at\":null,\"holder\":\"did:key:h\",\"id\":\"" +
                std::string(kSliceText) + "\",\"mode\":{\"Copy\":{\"allow_recopy\":false}},\"origin\":{"
                "\"certificate_id\":null,\"entry_hash\":" + bytes_json(0) +
                ",\"entry_index\":7,\"owner\":\"did:key:o\",\"spine_id\":\"spine\"},\"owner\":\"did:key:o\","
                "\"resolution_route\":\"ReturnToOrigin\",\"session_id\":\"" + std::string(kSessionText) +
                "\",\"state\":\"Active\"}");
  const Slice two[] = {checked_out(), checked_out()};
  // The expected list is put together from single slices, whose form the check above has already
  // fixed.
  EXPECT_EQ(text(slice_list_to_json_value(two)),
            "[" + text(slice_to_json_value(two[0])) + "," + text(slice_to_json_value(two[1])) + "]");
}

TEST(SliceJson, OptionalsAndConstraintsWhenSet) {
  Slice slice = checked_out();
  slice.origin.certificate_id = "c";
  slice.expires_at = Timestamp{12};
  // The members in order are max_duration, allow_reslice, max_reslice_depth and
  // forbidden_operations.
  slice.constraints = SliceConstraints{Duration{60, 5}, true, 3, {"delete", "move"}};
  // Stored as an object of its own because the value returned by the writer is a temporary that
  // ends with this statement.
  const boost::json::object object = slice_to_json_value(slice).as_object();
  EXPECT_EQ(text(object.at("expires_at")), "12");
  EXPECT_EQ(text(object.at("origin").as_object().at("certificate_id")), "\"c\"");
  // Sorting applies inside nested objects as well, so nanos comes before secs. The forbidden
  // operations are an array and keep their given order.
  EXPECT_EQ(text(object.at("constraints")),
            "{\"allow_reslice\":true,\"forbidden_operations\":[\"delete\",\"move\"],\"max_duration\":"
            "{\"nanos\":5,\"secs\":60},\"max_reslice_depth\":3}");
}

TEST(SliceJson, ModesInTheirValueForms) {
  // Modes wrap named members, while triggers wrap their payload directly: External{"bell"} becomes
  // {"External":"bell"} with no member name. A duration of 5.5 seconds is split into secs 5 and
  // nanos 500000000. Sorting moves Escrow's confirmations ahead of parties, although the struct
  // declares parties first.
  const std::pair<SliceMode, std::string> cases[] = {
      {slice_mode_kind::Copy{true}, "{\"Copy\":{\"allow_recopy\":true}}"},
      {slice_mode_kind::Loan{LoanTerms{Duration{90, 0}, std::nullopt, true}, false},
       "{\"Loan\":{\"allow_subloan\":false,\"terms\":{\"auto_return\":true,\"grace_period\":null,"
       "\"max_duration\":{\"nanos\":0,\"secs\":90}}}}"},
      {slice_mode_kind::Consignment{Did("did:key:c"),
                                    {resolution_trigger::Timeout{Duration{5, 500000000}},
                                     resolution_trigger::External{"bell"},
                                     resolution_trigger::EventType{"SessionEnd"}}},
       "{\"Consignment\":{\"consignee\":\"did:key:c\",\"resolution_triggers\":[{\"Timeout\":{\"nanos\":"
       "500000000,\"secs\":5}},{\"External\":\"bell\"},{\"EventType\":\"SessionEnd\"}]}}"},
      {slice_mode_kind::Escrow{{Did("did:key:a"), Did("did:key:b")}, 2, {Did("did:key:b")}},
       "{\"Escrow\":{\"confirmations\":[\"did:key:b\"],\"parties\":[\"did:key:a\",\"did:key:b\"],"
       "\"required_confirmations\":2}}"},
      {slice_mode_kind::Waypoint{"w"}, "{\"Waypoint\":{\"waypoint_spine\":\"w\"}}"},
      {slice_mode_kind::Transfer{Did("did:key:n")}, "{\"Transfer\":{\"new_owner\":\"did:key:n\"}}"},
  };
  for (const auto& [mode, expected] : cases) {
    EXPECT_EQ(text(slice_mode_to_json_value(mode)), expected);
    Slice slice = checked_out();
    slice.mode = mode;
    // The same mode is written again as part of a slice, so the slice writer can't use a different
    // form from the standalone one.
    EXPECT_EQ(text(slice_to_json_value(slice).as_object().at("mode")), expected);
  }
}

TEST(SliceJson, RoutesNestThroughConditionsAndDefault) {
  // A conditional route with no conditions is valid. It becomes the default of the route below,
  // which gives two levels of nesting.
  const ResolutionRoute inner = resolution_route::Conditional{{}, resolution_route::WaypointReturn{"w"}};
  const ResolutionRoute route = resolution_route::Conditional{
      {ConditionalRoute{route_condition::EventOccurred{"SessionEnd"}, resolution_route::CommitToOrigin{true}},
       ConditionalRoute{route_condition::ExternalTrigger{"t"}, resolution_route::RouteToSpine{"s"}},
       ConditionalRoute{route_condition::SessionSuccess{}, resolution_route::ReturnToOrigin{}}},
      inner};
  // Checked first because the next expectation uses the writer's own output for inner as part of
  // its text.
  EXPECT_EQ(text(resolution_route_to_json_value(inner)),
            "{\"Conditional\":{\"conditions\":[],\"default\":{\"WaypointReturn\":{\"waypoint_spine\":\"w\"}}}}");
  // Conditions are written in the order given. Each is an object with a condition and a route, and
  // either one is a plain string when its variant has no members, as in the third entry.
  EXPECT_EQ(text(resolution_route_to_json_value(route)),
            "{\"Conditional\":{\"conditions\":["
            "{\"condition\":{\"EventOccurred\":{\"event_type\":\"SessionEnd\"}},\"route\":{\"CommitToOrigin\":"
            "{\"include_summary\":true}}},"
            "{\"condition\":{\"ExternalTrigger\":{\"trigger_id\":\"t\"}},\"route\":{\"RouteToSpine\":"
            "{\"target_spine\":\"s\"}}},"
            "{\"condition\":\"SessionSuccess\",\"route\":\"ReturnToOrigin\"}],"
            "\"default\":" + text(resolution_route_to_json_value(inner)) + "}}");

  // The conditions without members; SessionSuccess, the other one, is covered above.
  const std::pair<RouteCondition, std::string_view> units[] = {
      {route_condition::SessionRollback{}, "SessionRollback"}, {route_condition::SessionTimeout{}, "SessionTimeout"},
      {route_condition::AllPartiesConfirmed{}, "AllPartiesConfirmed"}, {route_condition::LoanExpired{}, "LoanExpired"},
      {route_condition::OwnerRecall{}, "OwnerRecall"}};
  for (const auto& [condition, name] : units) {
    // Each condition is checked through a route that contains it. Both empty braces stand for a
    // default route, which is why ReturnToOrigin appears twice in the expected text.
    const ResolutionRoute one = resolution_route::Conditional{{ConditionalRoute{condition, {}}}, {}};
    EXPECT_EQ(text(resolution_route_to_json_value(one)),
              "{\"Conditional\":{\"conditions\":[{\"condition\":\"" + std::string(name) +
                  "\",\"route\":\"ReturnToOrigin\"}],\"default\":\"ReturnToOrigin\"}}");
  }
}

TEST(SliceJson, StatesAndOutcomes) {
  // Anchored exists both as a state and as an outcome with different key names: anchor_entry for
  // the state, waypoint_entry for the outcome. The hashes are filled with 1 to 4 in turn, so an
  // entry taken from the wrong row can't match.
  const std::pair<SliceState, std::string> cases[] = {
      {slice_state::Active{}, "\"Active\""},
      {slice_state::Anchored{"w", filled(1)},
       "{\"Anchored\":{\"anchor_entry\":" + bytes_json(1) + ",\"waypoint_spine\":\"w\"}}"},
      {slice_state::Resolving{Timestamp{4}}, "{\"Resolving\":{\"started_at\":4}}"},
      {slice_state::Resolved{resolution_outcome::ReturnedUnchanged{}, Timestamp{5}},
       "{\"Resolved\":{\"outcome\":\"ReturnedUnchanged\",\"resolved_at\":5}}"},
      {slice_state::Resolved{resolution_outcome::Committed{filled(2)}, Timestamp{5}},
       "{\"Resolved\":{\"outcome\":{\"Committed\":{\"new_entry\":" + bytes_json(2) + "}},\"resolved_at\":5}}"},
      {slice_state::Resolved{resolution_outcome::Transferred{"ns", filled(3), Did("did:key:n")}, Timestamp{5}},
       "{\"Resolved\":{\"outcome\":{\"Transferred\":{\"new_entry\":" + bytes_json(3) +
           ",\"new_owner\":\"did:key:n\",\"new_spine\":\"ns\"}},\"resolved_at\":5}}"},
      {slice_state::Resolved{resolution_outcome::Anchored{"w", filled(4)}, Timestamp{5}},
       "{\"Resolved\":{\"outcome\":{\"Anchored\":{\"waypoint_entry\":" + bytes_json(4) +
           ",\"waypoint_spine\":\"w\"}},\"resolved_at\":5}}"},
      {slice_state::Resolved{resolution_outcome::Consumed{}, Timestamp{5}},
       "{\"Resolved\":{\"outcome\":\"Consumed\",\"resolved_at\":5}}"},
  };
  for (const auto& [state, expected] : cases) EXPECT_EQ(text(slice_state_to_json_value(state)), expected);
}

// A conditional route reaches its inner routes through a dereference, so copying must duplicate
// what lies behind it. Equality has to compare the routes themselves, not their addresses.
TEST(SliceRoute, CopiesAreDeepAndCompareByValue) {
  ResolutionRoute original = resolution_route::Conditional{
      {ConditionalRoute{route_condition::LoanExpired{}, resolution_route::RouteToSpine{"a"}}},
      resolution_route::CommitToOrigin{false}};
  // Equal at first although nothing is shared; comparing addresses would already fail here.
  ResolutionRoute copy = original;
  EXPECT_EQ(copy, original);
  // A reference into the copy, not a second copy, so the assignment below changes the copy's inner
  // route from "a" to "b".
  auto& conditional = std::get<resolution_route::Conditional>(copy);
  *conditional.conditions[0].route = resolution_route::RouteToSpine{"b"};
  EXPECT_NE(copy, original);
  // The original must still say "a". If the two shared the inner route, this would read "b" and
  // the inequality above would fail as well.
  EXPECT_EQ(std::get<resolution_route::RouteToSpine>(
                *std::get<resolution_route::Conditional>(original).conditions[0].route).target_spine,
            "a");
  // A default-constructed route returns to the origin, which is what the empty braces in other
  // tests rely on.
  EXPECT_EQ(ResolutionRoute{}, ResolutionRoute(resolution_route::ReturnToOrigin{}));
  EXPECT_EQ(resolution_route_name(original), "Conditional");
}

TEST(SliceDebug, StructuralForms) {
  Slice slice = checked_out();
  slice.mode = slice_mode_kind::Consignment{Did("did:key:c"), {resolution_trigger::Timeout{Duration{5, 500000000}},
                                                               resolution_trigger::External{"x"}}};
  // Searches for fragments of the output, so these checks fix the parts named here and leave the
  // rest of the slice's text open.
  const std::string debug = debug_text(slice);
  // A Timeout prints its duration as decimal seconds: 5 seconds and 500000000 nanoseconds become
  // 5.5s. Triggers use parentheses because their payload has no member name, while the mode uses
  // braces.
  EXPECT_NE(debug.find("mode: Consignment { consignee: Did(did:key:c), resolution_triggers: [Timeout(5.5s), "
                       "External(\"x\")] }"),
            std::string::npos)
      << debug;
  EXPECT_NE(debug.find("resolution_route: ReturnToOrigin, checked_out_at: Timestamp(11ns), expires_at: None"),
            std::string::npos)
      << debug;
  // The default route is printed inline as its own variant, with no sign of the indirection that
  // holds it.
  EXPECT_EQ(debug_text(ResolutionRoute(resolution_route::Conditional{{}, resolution_route::RouteToSpine{"s"}})),
            "Conditional { conditions: [], default: RouteToSpine { target_spine: \"s\" } }");
  // Debug text follows declaration order, so max_duration comes first here, while the sorted JSON
  // starts with allow_reslice.
  EXPECT_EQ(debug_text(SliceConstraints{}),
            "SliceConstraints { max_duration: None, allow_reslice: false, max_reslice_depth: None, "
            "forbidden_operations: [] }");
}

}  // namespace slice_test
}  // namespace dravolumen::core
