/*
 * Checks the JSON form of EventType: what the writer produces, which texts are accepted, and the
 * exact message of each refusal. A text is parsed into a tree and read by four routes: from the
 * const tree, from a tree handed over, into a kind that already holds something, and straight from
 * the bytes. read() runs the four together with the const tree as reference, and the tables then
 * compare its result with the expected kind or message. Other tests call the writer, the nested
 * enum readers and the name lookups directly.
 */
#include "core/model/forms/event_type_json.hpp"

#include <bitset>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/codec/json.hpp"
#include "core/base/uuid.hpp"

namespace dravolumen::core {
namespace event_type_json_test {

// Lower case with hyphens is the form in which ids are written back, so the same constant serves
// as input and inside expected output.
constexpr std::string_view kSliceText = "0190f3a2-7c41-7d2e-9a61-3b5c0e8f1d24";

// The parse result is dereferenced without a check, so kSliceText has to remain a text that
// parse_uuid accepts.
SliceId slice() { return SliceId{*parse_uuid(kSliceText)}; }

// Builds the tree for inputs that are meant to be valid JSON. A text that does not parse records a
// failure and yields a null value, so the caller can go on without an empty result to dereference.
// The streamed part of the expectation is evaluated only when it fails, so error() is not touched
// on a result that holds a value. Texts that the parser should refuse go to json::parse directly.
boost::json::value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text << ": " << value.error().text();
  return value ? std::move(*value) : boost::json::value();
}

// Serves as the output under test, as the input for reading back, and as the label of a held kind
// in failure messages.
std::string written(const EventType& event) { return json::serialize(event_type_to_json_value(event)); }

// Kinds that a request reused or refilled may hold before a kind is read into it.
std::vector<EventType> held_kinds() {
  // Between them these hold two long texts, a nested enum with a text of its own, a filled
  // optional and an integer, so leftovers of each sort would show. Some inputs name the same kind
  // again: {"DataCreate":{}} read over the held schema has to end as nullopt, which fails if the
  // reader only assigns the members it finds.
  return {
      event::GameEvent{"held game type, longer than any short text", "held event name"},
      event::SessionEnd{outcome::Failure{"held reason"}},
      event::DataCreate{std::string("held schema")},
      event::FamilyEnrollment{"held family", "held gate", 7},
  };
}

// Reads `text` into a kind that held other kinds with fields of their own, as a request reused
// or refilled would: what is read must not keep anything of them.
void expect_read_in_place_agrees(std::string_view text, const boost::json::value& value,
                                 const std::expected<EventType, JsonReadError>& lent) {
  for (const EventType& before : held_kinds()) {
    // Each pass starts from its own copy, because the read overwrites it while `before` is still
    // needed for the failure message.
    EventType out = before;
    // The sense is the reverse of `lent`: an empty optional means the value was read, a filled one
    // carries the refusal. Success is therefore expected to be false here.
    const std::optional<JsonReadError> refused = event_type_from_json_value_into(value, out);
    if (lent) {
      EXPECT_FALSE(refused) << text << ": " << refused->message;
      EXPECT_EQ(out, *lent) << text << " read over " << written(before);
    } else {
      // The assertion leaves the helper before an empty optional could be dereferenced below.
      // After a refusal only the message is compared with the reference; nothing is claimed about
      // what `out` then holds.
      ASSERT_TRUE(refused) << text << " read over " << written(before);
      EXPECT_EQ(refused->message, lent.error().message) << text;
    }
  }
}

// Reads `text` straight from its bytes over each held kind: whether the plain reader took it.
// A text it takes is one the tree reader reads, to the same kind, and it ends where the text
// ends (a taken value is read whole).
bool expect_plain_read_agrees(std::string_view text, const std::expected<EventType, JsonReadError>& lent) {
  bool taken = false;
  for (const EventType& before : held_kinds()) {
    EventType out = before;
    // The read moves the cursor along the text, so each held kind gets a new one that starts at
    // the first byte.
    json::JsonCursor cursor(text);
    taken = event_type_from_plain_json(cursor, out);
    // Not taking a text is no failure at this point: the plain reader may decline what the tree
    // reader accepts, and the caller decides which answer it expects. Nothing is checked about
    // `out` or the cursor in that case.
    if (!taken) continue;
    EXPECT_TRUE(cursor.at_end()) << text;
    // A text may be declined freely but must not be taken when the tree reader refuses it, or the
    // two routes would accept different inputs. gtest's fatal assertions need a function returning
    // void, so this one is non-fatal and the comparison that needs a value has its own guard.
    EXPECT_TRUE(lent) << text << " taken, but the tree reader refuses it";
    if (lent) {
      EXPECT_EQ(out, *lent) << text << " read over " << written(before);
    }
  }
  return taken;
}

// Reads `text` every way, lent, handed over, in place and straight from its bytes, and insists
// that they agree.
std::expected<EventType, JsonReadError> read(std::string_view text) {
  // The tree stays const and alive through the whole function, since both tree routes read from it
  // and the handed-over route needs an unchanged source to copy.
  const boost::json::value value = parse(text);
  // An lvalue selects the reading that leaves the tree intact. Its outcome, kind or error, is the
  // reference for the other three routes and the value returned to the tables.
  auto lent = event_type_from_json_value(value);
  expect_read_in_place_agrees(text, value, lent);
  expect_plain_read_agrees(text, lent);
  // The rvalue route consumes its argument, so it works on a copy. Looking at the copy after the
  // move is deliberate: the node has to be null afterwards, and this is checked for refused inputs
  // as well as for accepted ones.
  boost::json::value copy = value;
  auto handed = event_type_from_json_value(std::move(copy));
  // The whole results are compared, so two refusals have to carry equal errors and a refusal can
  // never match a kind.
  EXPECT_EQ(lent, handed) << text;
  EXPECT_TRUE(copy.is_null()) << "a handed-over node is released: " << text;
  return lent;
}

// Every kind, and every variant of every nested enum, at least once.
std::vector<EventType> every_kind() {
  // Values that are easily confused stand side by side: a schema that is absent, filled and empty,
  // a failure with and without a reason. Integers appear at the ends of their ranges, 0 with 255
  // for the percentage and 0 with 4294967295 for the counts. The DocumentEdit text holds quotes, a
  // line break, a tab and a two-byte character, so its written form contains escapes and the plain
  // reader is expected to decline it.
  return {
      event::SessionStart{},
      event::SessionEnd{outcome::Success{}},
      event::SessionEnd{outcome::Failure{"aborted"}},
      event::SessionEnd{outcome::Failure{""}},
      event::SessionEnd{outcome::Timeout{}},
      event::SessionEnd{outcome::Cancelled{}},
      event::SessionEnd{outcome::Rollback{}},
      event::AgentJoin{role::Owner{}},
      event::AgentJoin{role::Participant{}},
      event::AgentJoin{role::Observer{}},
      event::AgentJoin{role::Custom{"auditor"}},
      event::AgentJoin{role::Custom{""}},
      event::AgentLeave{leave::Normal{}},
      event::AgentLeave{leave::Kicked{}},
      event::AgentLeave{leave::Disconnected{}},
      event::AgentLeave{leave::Timeout{}},
      event::AgentAction{"click"},
      event::DataCreate{std::nullopt},
      event::DataCreate{"ledger"},
      event::DataCreate{""},
      event::DataModify{"patch"},
      event::DataDelete{},
      event::DataTransfer{Did("did:key:z6Mk")},
      event::DataTransfer{Did("")},
      event::SliceCheckout{slice(), slice_mode::Copy{true}},
      event::SliceCheckout{slice(), slice_mode::Loan{false}},
      event::SliceCheckout{slice(), slice_mode::Consignment{Did("did:key:c")}},
      event::SliceCheckout{slice(), slice_mode::Escrow{0}},
      event::SliceCheckout{slice(), slice_mode::Escrow{4294967295u}},
      event::SliceCheckout{slice(), slice_mode::Waypoint{""}},
      event::SliceCheckout{SliceId{}, slice_mode::Transfer{Did("did:key:t")}},
      event::SliceOperation{slice(), "split"},
      event::SliceResolve{slice(), resolution::ReturnToOrigin{}},
      event::SliceResolve{slice(), resolution::CommitToOrigin{}},
      event::SliceResolve{slice(), resolution::RouteToSpine{"spine-7"}},
      event::SliceResolve{slice(), resolution::Consumed{}},
      event::GameEvent{"chess", "castle"},
      event::ItemLoot{"sword"},
      event::ItemDrop{},
      event::ItemTransfer{Did("did:key:b")},
      event::Combat{Did("did:key:orc"), "Failure"},
      event::Extraction{true},
      event::Extraction{false},
      event::ExperimentStart{"double-blind"},
      event::Observation{"spectrometer"},
      event::Analysis{"anova"},
      event::Result{0},
      event::Result{255},
      event::DocumentEdit{"insert \"quoted\"\n\ttext \xc3\xa9"},
      event::CommentAdd{},
      event::ApprovalGrant{},
      event::ApprovalRevoke{},
      event::TrustIssuerRegistered{"fp", "gate-a"},
      event::KeyExchangeCompleted{"local", "remote", "x25519"},
      event::FamilyEnrollment{"fam", "gate", 0},
      event::FamilyEnrollment{"fam", "gate", 4294967295u},
      event::MeshJoin{"gate", "mesh"},
      event::MeshLeave{"gate", "mesh", mesh_leave::Graceful{}},
      event::MeshLeave{"gate", "mesh", mesh_leave::Disconnected{}},
      event::MeshLeave{"gate", "mesh", mesh_leave::Evicted{}},
      event::MeshLeave{"gate", "mesh", mesh_leave::TrustRevoked{}},
      event::Custom{"billing", "invoice"},
  };
}

TEST(EventTypeJson, WritesExternallyTaggedWithSortedMembers) {
  // In the three slice kinds slice_id sorts after the other member (mode, operation or
  // resolution), so this fragment can close the expected text and needs only the two braces behind
  // it.
  const std::string slice_id = "\"slice_id\":\"" + std::string(kSliceText) + "\"";
  // Unit variants are bare strings, variants with fields a one-member object around an object, and
  // role::Custom a one-member object around the text itself. Sorting shows where it departs from
  // the order of the initializers: KeyExchangeCompleted is given as local, remote, method and
  // written as local_gate, method, remote_gate.
  const std::pair<EventType, std::string> cases[] = {
      {event::SessionEnd{outcome::Failure{"aborted"}}, R"({"SessionEnd":{"outcome":{"Failure":{"reason":"aborted"}}}})"},
      {event::SessionEnd{outcome::Timeout{}}, R"({"SessionEnd":{"outcome":"Timeout"}})"},
      {event::AgentJoin{role::Custom{"auditor"}}, R"({"AgentJoin":{"role":{"Custom":"auditor"}}})"},
      {event::AgentJoin{role::Custom{""}}, R"({"AgentJoin":{"role":{"Custom":""}}})"},
      {event::AgentJoin{role::Observer{}}, R"({"AgentJoin":{"role":"Observer"}})"},
      {event::AgentLeave{leave::Timeout{}}, R"({"AgentLeave":{"reason":"Timeout"}})"},
      {event::SliceResolve{slice(), resolution::Consumed{}}, R"({"SliceResolve":{"resolution":"Consumed",)" + slice_id + "}}"},
      {event::SliceResolve{slice(), resolution::RouteToSpine{"s"}},
       R"({"SliceResolve":{"resolution":{"RouteToSpine":{"target_spine":"s"}},)" + slice_id + "}}"},
      {event::SliceCheckout{slice(), slice_mode::Escrow{2}},
       R"({"SliceCheckout":{"mode":{"Escrow":{"required_confirmations":2}},)" + slice_id + "}}"},
      {event::SliceCheckout{slice(), slice_mode::Copy{true}},
       R"({"SliceCheckout":{"mode":{"Copy":{"allow_recopy":true}},)" + slice_id + "}}"},
      {event::SliceCheckout{slice(), slice_mode::Transfer{Did("did:x")}},
       R"({"SliceCheckout":{"mode":{"Transfer":{"new_owner":"did:x"}},)" + slice_id + "}}"},
      {event::SliceOperation{slice(), "split"}, R"({"SliceOperation":{"operation":"split",)" + slice_id + "}}"},
      {event::DataCreate{std::nullopt}, R"({"DataCreate":{"schema":null}})"},
      {event::DataCreate{"ledger"}, R"({"DataCreate":{"schema":"ledger"}})"},
      {event::DataTransfer{Did("did:key:anonymous")}, R"({"DataTransfer":{"to":"did:key:anonymous"}})"},
      {event::Combat{Did("did:t"), "won"}, R"({"Combat":{"outcome":"won","target":"did:t"}})"},
      {event::GameEvent{"chess", "mate"}, R"({"GameEvent":{"event_name":"mate","game_type":"chess"}})"},
      {event::KeyExchangeCompleted{"l", "r", "m"}, R"({"KeyExchangeCompleted":{"local_gate":"l","method":"m","remote_gate":"r"}})"},
      {event::FamilyEnrollment{"f", "g", 4294967295u}, R"({"FamilyEnrollment":{"family_id":"f","gate":"g","tarvel_count":4294967295}})"},
      {event::MeshLeave{"g", "m", mesh_leave::TrustRevoked{}}, R"({"MeshLeave":{"gate":"g","mesh_id":"m","reason":"TrustRevoked"}})"},
      {event::Result{255}, R"({"Result":{"confidence_percent":255}})"},
      {event::Extraction{false}, R"({"Extraction":{"success":false}})"},
      {event::Custom{"d", "e"}, R"({"Custom":{"domain":"d","event_name":"e"}})"},
      {event::SessionStart{}, R"("SessionStart")"},
      {event::DataDelete{}, R"("DataDelete")"},
      {event::ItemDrop{}, R"("ItemDrop")"},
      {event::CommentAdd{}, R"("CommentAdd")"},
      {event::ApprovalGrant{}, R"("ApprovalGrant")"},
      {event::ApprovalRevoke{}, R"("ApprovalRevoke")"},
  };
  for (const auto& [event, text] : cases) EXPECT_EQ(written(event), text) << event_type_variant_name(event);
}

TEST(EventTypeJson, WritesNestedEnumsOnTheirOwn) {
  // The nested writers return the enum alone, without the member name that the enclosing kind puts
  // before it: "Success" here, against {"SessionEnd":{"outcome":"Success"}} within a kind.
  EXPECT_EQ(json::serialize(session_outcome_to_json_value(outcome::Success{})), R"("Success")");
  EXPECT_EQ(json::serialize(session_outcome_to_json_value(outcome::Failure{"x"})), R"({"Failure":{"reason":"x"}})");
  EXPECT_EQ(json::serialize(mesh_leave_reason_to_json_value(mesh_leave::Evicted{})), R"("Evicted")");
}

TEST(EventTypeJson, EveryKindReadsBackEqual) {
  // One bit for each alternative of the variant. A kind added to EventType without a sample in
  // every_kind() leaves its bit clear and fails the check after the loop, which prints the bits;
  // the rightmost digit is index 0.
  std::bitset<std::variant_size_v<EventType>> kinds;
  for (const EventType& event : every_kind()) {
    kinds.set(event.index());
    // The tree is read exactly as the writer built it, without a trip through text, so integers
    // keep whatever kind the writer chose for them.
    const boost::json::value tree = event_type_to_json_value(event);
    EXPECT_EQ(event_type_from_json_value(tree), event) << written(event);
    // And through text, where the parser, not the writer, decides the integer kinds.
    EXPECT_EQ(read(written(event)), event) << written(event);
  }
  EXPECT_TRUE(kinds.all()) << "kinds missing from the samples: " << kinds.to_string();
}

TEST(EventTypeJson, AcceptsTheDocumentedExtraForms) {
  // Parsed from upper case and compared by value, so one constant serves the rows in upper and
  // lower case, with and without hyphens, in braces and with the urn:uuid: prefix.
  const SliceId upper_slice = SliceId{*parse_uuid("0190A8C2-7B3E-7C00-8000-00000000ABCD")};
  // Lenient forms the readers must go on accepting: null as the content of a unit variant, a
  // missing or null schema as nullopt, and unknown members with any content. Repeated keys
  // collapse in the tree before the reader sees them, so SessionStart given twice still counts as
  // a map with a single key. An empty schema stays an empty text and does not become nullopt.
  const std::pair<std::string_view, EventType> cases[] = {
      {R"("SessionStart")", event::SessionStart{}},
      {R"({"SessionStart":null})", event::SessionStart{}},
      {R"({"ApprovalRevoke":null})", event::ApprovalRevoke{}},
      {R"({"SessionStart":null,"SessionStart":null})", event::SessionStart{}},
      {R"({"DataCreate":{}})", event::DataCreate{std::nullopt}},
      {R"({"DataCreate":{"schema":null}})", event::DataCreate{std::nullopt}},
      {R"({"DataCreate":{"schema":""}})", event::DataCreate{""}},
      {R"({"AgentAction":{"action":"","extra":[1,2]}})", event::AgentAction{""}},
      // The last of repeated keys wins.
      {R"({"AgentAction":{"action":1,"action":"kept"}})", event::AgentAction{"kept"}},
      {R"({"SessionEnd":{"outcome":"Success","zzz":{"anything":[]}}})", event::SessionEnd{outcome::Success{}}},
      {R"({"SessionEnd":{"outcome":{"Success":null}}})", event::SessionEnd{outcome::Success{}}},
      {R"({"SessionEnd":{"outcome":{"Failure":{"code":5,"reason":"x"}}}})", event::SessionEnd{outcome::Failure{"x"}}},
      {R"({"AgentJoin":{"role":"Owner"}})", event::AgentJoin{role::Owner{}}},
      {R"({"AgentJoin":{"role":{"Owner":null}}})", event::AgentJoin{role::Owner{}}},
      {R"({"AgentJoin":{"role":{"Custom":"x"}}})", event::AgentJoin{role::Custom{"x"}}},
      {R"({"AgentLeave":{"reason":{"Kicked":null}}})", event::AgentLeave{leave::Kicked{}}},
      {R"({"MeshLeave":{"gate":"g","mesh_id":"m","reason":"Evicted"}})", event::MeshLeave{"g", "m", mesh_leave::Evicted{}}},
      {R"({"MeshLeave":{"Gate":"x","gate":"g","mesh_id":"m","reason":{"Evicted":null}}})",
       event::MeshLeave{"g", "m", mesh_leave::Evicted{}}},
      {R"({"SliceResolve":{"resolution":{"Consumed":null},"slice_id":"0190a8c2-7b3e-7c00-8000-00000000abcd"}})",
       event::SliceResolve{upper_slice, resolution::Consumed{}}},
      {R"({"SliceOperation":{"operation":"o","slice_id":"0190A8C2-7B3E-7C00-8000-00000000ABCD"}})",
       event::SliceOperation{upper_slice, "o"}},
      {R"({"SliceOperation":{"operation":"o","slice_id":"0190a8c27b3e7c00800000000000abcd"}})",
       event::SliceOperation{upper_slice, "o"}},
      {R"({"SliceOperation":{"operation":"o","slice_id":"{0190a8c2-7b3e-7c00-8000-00000000abcd}"}})",
       event::SliceOperation{upper_slice, "o"}},
      {R"({"SliceOperation":{"operation":"o","slice_id":"urn:uuid:0190a8c2-7b3e-7c00-8000-00000000abcd"}})",
       event::SliceOperation{upper_slice, "o"}},
      {R"({"SliceOperation":{"operation":"o","slice_id":"00000000-0000-0000-0000-000000000000"}})",
       event::SliceOperation{SliceId{}, "o"}},
      {R"({"Result":{"confidence_percent":255}})", event::Result{255}},
      {R"({"Result":{"confidence_percent":0}})", event::Result{0}},
      {R"({"FamilyEnrollment":{"family_id":"f","gate":"g","tarvel_count":4294967295,"x":null}})",
       event::FamilyEnrollment{"f", "g", 4294967295u}},
      {R"({"SliceCheckout":{"mode":{"Escrow":{"required_confirmations":4294967295}},"slice_id":"0190a8c2-7b3e-7c00-8000-00000000abcd"}})",
       event::SliceCheckout{upper_slice, slice_mode::Escrow{4294967295u}}},
      {R"({"Result":{"confidence_percent":1}})", event::Result{1}},
      {R"({"SliceOperation":{"operation":"o","slice_id":"{0190A8C2-7B3E-7C00-8000-00000000ABCD}"}})",
       event::SliceOperation{upper_slice, "o"}},
      {R"({"SliceOperation":{"operation":"o","slice_id":"urn:uuid:0190A8C2-7B3E-7C00-8000-00000000ABCD"}})",
       event::SliceOperation{upper_slice, "o"}},
      {R"({"SliceOperation":{"operation":"o","slice_id":"0190A8C27B3E7C00800000000000ABCD"}})",
       event::SliceOperation{upper_slice, "o"}},
      {R"({"Combat":{"outcome":"Failure","target":""}})", event::Combat{Did(""), "Failure"}},
      {R"({"ItemTransfer":{"to":""}})", event::ItemTransfer{Did("")}},
  };
  // Going through read() means that each lenient form is also tried in place, handed over and
  // against the plain reader, not just on the const tree.
  for (const auto& [text, event] : cases) EXPECT_EQ(read(text), event) << text;
  // Written back, an id read in upper case is lower case.
  EXPECT_EQ(written(event::SliceOperation{upper_slice, "o"}),
            R"({"SliceOperation":{"operation":"o","slice_id":"0190a8c2-7b3e-7c00-8000-00000000abcd"}})");
}

// The plain reader takes every kind written in its plain form (texts without escapes), with
// white space anywhere and members in any order, and leaves every other text to the tree
// reader (the agreement of what it takes is checked by read() in every table of this file).
TEST(EventTypeJson, PlainFormIsReadStraightFromItsBytes) {
  // Reports whether the plain reader took the text, with the tree reader's result supplied as the
  // reference. A taken text is thereby checked for agreement as well, so the expectations below
  // only have to state taken or not taken.
  const auto taken = [](std::string_view text) {
    const boost::json::value value = parse(text);
    return expect_plain_read_agrees(text, event_type_from_json_value(value));
  };
  for (const EventType& event : every_kind()) {
    const std::string text = written(event);
    // The plain form is recognised by two bytes: a backslash means an escape, and \xc3 is the lead
    // byte of the one non-ASCII character in the samples. A new sample with another non-ASCII
    // character would need this test widened, since its lead byte may differ.
    const bool plain = text.find('\\') == std::string::npos && text.find('\xc3') == std::string::npos;
    EXPECT_EQ(taken(text), plain) << text;
  }
  // These differ from the writer's own output in ways the plain reader still has to handle: white
  // space between tokens, members out of sorted order, null as the content of a unit variant, an
  // omitted schema and an id in upper case.
  const std::string_view plain[] = {
      R"( { "AgentAction" : { "action" : "move" } } )",
      R"({"GameEvent":{"event_name":"won","game_type":"arena"}})",
      R"({"MeshLeave":{"reason":{"TrustRevoked":null},"mesh_id":"m","gate":"g"}})",
      R"({"MeshLeave":{"reason":"Evicted","mesh_id":"m","gate":"g"}})",
      R"({"DataCreate":{}})",
      R"({"DataCreate":{"schema":null}})",
      R"({"SliceCheckout":{"slice_id":"0190A8C2-7B3E-7C00-8000-00000000ABCD","mode":{"Escrow":{"required_confirmations":7}}}})",
      R"({"AgentJoin":{"role":{"Custom":"auditor"}}})",
      R"({"Result":{"confidence_percent":255}})",
      R"({"SessionStart":null})",
      R"({"AgentJoin":{"role":{"Owner":null}}})",
  };
  for (std::string_view text : plain) EXPECT_TRUE(taken(text)) << text;
  // Each left to the tree reader, which reads some of them and refuses the others.
  const std::string_view other[] = {
      R"({"SessionStart":{}})",
      R"({"SessionStart":null,"SessionStart":null})",
      R"({"AgentAction":{"action":"a","extra":1}})",
      R"({"AgentAction":{"action":"a","action":"b"}})",
      R"({"AgentAction":{"action":"möve"}})",
      R"({"AgentAction":{"action":"a"},"ItemDrop":null})",
      R"({"AgentAction":{}})",
      R"({"AgentAction":{"action":5}})",
      R"("AgentAction")",
      R"({"SessionStart":{}})",
      R"({"NoSuchKind":{}})",
      R"("NoSuchKind")",
      R"({"Result":{"confidence_percent":256}})",
      R"({"Result":{"confidence_percent":-1}})",
      R"({"Result":{"confidence_percent":1.0}})",
      R"({"Extraction":{"success":"true"}})",
      R"({"SliceOperation":{"operation":"o","slice_id":"not-a-uuid"}})",
      R"({"AgentJoin":{"role":"Custom"}})",
      R"({"DataCreate":{"schema":7}})",
      R"([])",
      R"(7)",
  };
  // Declined does not mean invalid. The tree reader accepts the member `extra`, the repeated
  // action and the repeated SessionStart, while 256 for the percentage, an unknown kind or a
  // missing action get their refusal message from it. Taking one of the latter would lose that
  // message.
  for (std::string_view text : other) EXPECT_FALSE(taken(text)) << text;
}

// The tail of the message for an unknown kind, in the order of the variant's alternatives. It is
// also split at its backticks to obtain the list of names, so both the order and the quoting
// matter: a new kind goes where its index places it.
constexpr std::string_view kAllKinds =
    "one of `SessionStart`, `SessionEnd`, `AgentJoin`, `AgentLeave`, `AgentAction`, `DataCreate`, "
    "`DataModify`, `DataDelete`, `DataTransfer`, `SliceCheckout`, `SliceOperation`, `SliceResolve`, "
    "`GameEvent`, `ItemLoot`, `ItemDrop`, `ItemTransfer`, `Combat`, `Extraction`, `ExperimentStart`, "
    "`Observation`, `Analysis`, `Result`, `DocumentEdit`, `CommentAdd`, `ApprovalGrant`, "
    "`ApprovalRevoke`, `TrustIssuerRegistered`, `KeyExchangeCompleted`, `FamilyEnrollment`, "
    "`MeshJoin`, `MeshLeave`, `Custom`";

// Both members own their text, because many rows are built by joining a prefix and a remainder.
// Views would point into temporaries that are gone once the list has been built.
struct Refusal {
  std::string input;
  std::string message;
};

// Runs each input through read(), so a refusal must come out alike on the tree routes and must not
// be taken by the plain reader, before its message is compared with the table.
void expect_refusals(const std::vector<Refusal>& cases) {
  for (const auto& [input, message] : cases) {
    const auto event = read(input);
    // An accepted input ends the helper here, because there is no error to look at below. A wrong
    // message is non-fatal, so the remaining rows still run.
    ASSERT_FALSE(event) << input;
    EXPECT_EQ(event.error().message, message) << input;
  }
}

TEST(EventTypeJson, RefusesTheNodeAndTheKindName) {
  // Quotes the name as it was found, with no escaping: Foo followed by a quote and a line break
  // appears in the message with exactly those characters.
  const auto unknown = [](std::string_view name) {
    return "unknown variant `" + std::string(name) + "`, expected " + std::string(kAllKinds);
  };
  // The rows show the order of the checks: the node must be a string or a map, a map must have one
  // key, then the name must be known, and only then is the content examined.
  // {"Nope":null,"Other":1} therefore fails on the key count and not on the name. A bare name of a
  // kind with fields is reported as a unit variant, whereas null under that name is reported as
  // null. The Foo row spells out the list, so it does not depend on kAllKinds.
  expect_refusals({
      {"null", "invalid type: null, expected string or map"},
      {"5", "invalid type: integer `5`, expected string or map"},
      {"-5", "invalid type: integer `-5`, expected string or map"},
      {"2.5", "invalid type: floating point `2.5`, expected string or map"},
      {"true", "invalid type: boolean `true`, expected string or map"},
      {"[]", "invalid type: sequence, expected string or map"},
      {R"(["SessionStart"])", "invalid type: sequence, expected string or map"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"SessionStart":null,"ItemDrop":null})", "invalid value: map, expected map with a single key"},
      {R"({"Nope":null,"Other":1})", "invalid value: map, expected map with a single key"},
      {R"("Foo")",
       "unknown variant `Foo`, expected one of `SessionStart`, `SessionEnd`, `AgentJoin`, `AgentLeave`, "
       "`AgentAction`, `DataCreate`, `DataModify`, `DataDelete`, `DataTransfer`, `SliceCheckout`, "
       "`SliceOperation`, `SliceResolve`, `GameEvent`, `ItemLoot`, `ItemDrop`, `ItemTransfer`, `Combat`, "
       "`Extraction`, `ExperimentStart`, `Observation`, `Analysis`, `Result`, `DocumentEdit`, "
       "`CommentAdd`, `ApprovalGrant`, `ApprovalRevoke`, `TrustIssuerRegistered`, "
       "`KeyExchangeCompleted`, `FamilyEnrollment`, `MeshJoin`, `MeshLeave`, `Custom`"},
      {R"("sessionStart")", unknown("sessionStart")},
      {R"("session_start")", unknown("session_start")},
      {R"("sessionstart")", unknown("sessionstart")},
      {R"("")", unknown("")},
      {R"(" SessionStart")", unknown(" SessionStart")},
      // The data of an unknown name is not looked at.
      {R"({"session_start":{"outcome":5}})", unknown("session_start")},
      {R"({"Foo\"\n":[1]})", unknown("Foo\"\n")},
      // Kinds without fields.
      {R"({"SessionStart":{}})", "invalid type: map, expected unit"},
      {R"({"SessionStart":0})", "invalid type: integer `0`, expected unit"},
      {R"({"DataDelete":false})", "invalid type: boolean `false`, expected unit"},
      {R"({"ItemDrop":"x"})", R"(invalid type: string "x", expected unit)"},
      // Kinds with fields.
      {R"("SessionEnd")", "invalid type: unit variant, expected struct variant"},
      {R"("SliceCheckout")", "invalid type: unit variant, expected struct variant"},
      {R"({"SessionEnd":null})", "invalid type: null, expected struct variant"},
      {R"({"SessionEnd":[]})", "invalid type: sequence, expected struct variant"},
      {R"({"SessionEnd":["Success"]})", "invalid type: sequence, expected struct variant"},
      {R"({"SessionEnd":"Success"})", R"(invalid type: string "Success", expected struct variant)"},
      {R"("Result")", "invalid type: unit variant, expected struct variant"},
      {R"("DataCreate")", "invalid type: unit variant, expected struct variant"},
      {R"({"DataCreate":null})", "invalid type: null, expected struct variant"},
      {R"({"GameEvent":1.5})", "invalid type: floating point `1.5`, expected struct variant"},
  });
}

TEST(EventTypeJson, RefusedValueBeforeMissingFieldInKeyOrder) {
  // Missing fields are reported only after the present members have been read, and then in
  // declared order: KeyExchangeCompleted with just a method names local_gate, and with local_gate
  // added it names remote_gate. GameEvent with event_name 3 also lacks game_type, yet the integer
  // is what gets reported. Names match exactly, so Outcome does not fill outcome and counts as an
  // unknown member.
  expect_refusals({
      {R"({"SessionEnd":{}})", "missing field `outcome`"},
      {R"({"SessionEnd":{"Outcome":"Success"}})", "missing field `outcome`"},
      {R"({"GameEvent":{"event_name":3}})", "invalid type: integer `3`, expected a string"},
      {R"({"GameEvent":{}})", "missing field `game_type`"},
      {R"({"GameEvent":{"event_name":"e"}})", "missing field `game_type`"},
      {R"({"Custom":{}})", "missing field `domain`"},
      {R"({"KeyExchangeCompleted":{"method":"m"}})", "missing field `local_gate`"},
      {R"({"KeyExchangeCompleted":{"local_gate":"l","method":"m"}})", "missing field `remote_gate`"},
      {R"({"KeyExchangeCompleted":{"remote_gate":1,"method":2}})", "invalid type: integer `2`, expected a string"},
      {R"({"FamilyEnrollment":{"family_id":"f","tarvel_count":1,"x":0}})", "missing field `gate`"},
      {R"({"MeshLeave":{"Gate":"g","mesh_id":"m","reason":"Evicted"}})", "missing field `gate`"},
      {R"({"TrustIssuerRegistered":{"registering_gate":"g"}})", "missing field `issuer_fingerprint`"},
      // Members are taken in byte order of their names, not in the order of the text.
      {R"({"Combat":{"target":1,"outcome":2}})", "invalid type: integer `2`, expected a string"},
      {R"({"SliceOperation":{"slice_id":7,"operation":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"SliceCheckout":{"slice_id":"not a uuid","mode":5}})", "invalid type: integer `5`, expected string or map"},
      {R"({"SliceResolve":{"slice_id":5,"resolution":"bad"}})",
       "unknown variant `bad`, expected one of `ReturnToOrigin`, `CommitToOrigin`, `RouteToSpine`, `Consumed`"},
      {R"({"SliceCheckout":{"mode":{"Copy":{"allow_recopy":true}}}})", "missing field `slice_id`"},
      {R"({"SliceCheckout":{"slice_id":"0190f3a2-7c41-7d2e-9a61-3b5c0e8f1d24"}})", "missing field `mode`"},
      // A refused value wins over missing fields declared before it.
      {R"({"FamilyEnrollment":{"tarvel_count":1.0}})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"FamilyEnrollment":{"gate":1,"family_id":2}})", "invalid type: integer `2`, expected a string"},
      {R"({"MeshLeave":{"reason":"evicted"}})",
       "unknown variant `evicted`, expected one of `Graceful`, `Disconnected`, `Evicted`, `TrustRevoked`"},
      {R"({"SliceResolve":{"slice_id":"0190f3a2-7c41-7d2e-9a61-3b5c0e8f1d2g"}})",
       "UUID parsing failed: invalid character: found `g` at 35"},
      // The last of repeated keys wins, also when that one is refused.
      {R"({"AgentAction":{"action":"ok","action":1}})", "invalid type: integer `1`, expected a string"},
  });
}

TEST(EventTypeJson, RefusesFieldValuesByTheirType) {
  // A double is refused for an integer field even when it is whole, and its message shows the
  // value and not the spelling: 5e1 appears as 50.0. Positions in the id messages count from zero,
  // so `g` at 35 is the last of 36 characters and group 4 is the fifth. A trailing hyphen opens a
  // sixth group. Without hyphens the total length is judged, as for 0190f3a2 with 8, but after
  // urn:uuid: the groups are counted, so 32 plain digits are one group.
  expect_refusals({
      // Texts and identifiers.
      {R"({"AgentAction":{"action":null}})", "invalid type: null, expected a string"},
      {R"({"AgentAction":{"action":["a"]}})", "invalid type: sequence, expected a string"},
      {R"({"DataTransfer":{"to":{}}})", "invalid type: map, expected a string"},
      {R"({"Combat":{"outcome":"o","target":false}})", "invalid type: boolean `false`, expected a string"},
      {R"({"DataCreate":{"schema":7}})", "invalid type: integer `7`, expected a string"},
      {R"({"DataCreate":{"schema":false}})", "invalid type: boolean `false`, expected a string"},
      // Booleans.
      {R"({"Extraction":{"success":1}})", "invalid type: integer `1`, expected a boolean"},
      {R"({"Extraction":{"success":"true"}})", R"(invalid type: string "true", expected a boolean)"},
      {R"({"Extraction":{"success":null}})", "invalid type: null, expected a boolean"},
      // Unsigned integers: out of range is a value error, anything but an integer a type error.
      {R"({"Result":{"confidence_percent":256}})", "invalid value: integer `256`, expected u8"},
      {R"({"Result":{"confidence_percent":-1}})", "invalid value: integer `-1`, expected u8"},
      {R"({"Result":{"confidence_percent":18446744073709551615}})",
       "invalid value: integer `18446744073709551615`, expected u8"},
      {R"({"Result":{"confidence_percent":-9223372036854775808}})",
       "invalid value: integer `-9223372036854775808`, expected u8"},
      {R"({"Result":{"confidence_percent":50.0}})", "invalid type: floating point `50.0`, expected u8"},
      {R"({"Result":{"confidence_percent":2.5}})", "invalid type: floating point `2.5`, expected u8"},
      {R"({"Result":{"confidence_percent":5e1}})", "invalid type: floating point `50.0`, expected u8"},
      {R"({"Result":{"confidence_percent":"50"}})", R"(invalid type: string "50", expected u8)"},
      {R"({"Result":{"confidence_percent":null}})", "invalid type: null, expected u8"},
      {R"({"Result":{"confidence_percent":1.0}})", "invalid type: floating point `1.0`, expected u8"},
      {R"({"Result":{"confidence_percent":-0.0}})", "invalid type: floating point `-0.0`, expected u8"},
      {R"({"Result":{"confidence_percent":true}})", "invalid type: boolean `true`, expected u8"},
      // Beyond the 64-bit range an integer literal is held as a double.
      {R"({"Result":{"confidence_percent":18446744073709551616}})",
       "invalid type: floating point `1.8446744073709552e19`, expected u8"},
      {R"({"FamilyEnrollment":{"family_id":"f","gate":"g","tarvel_count":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"FamilyEnrollment":{"family_id":"f","gate":"g","tarvel_count":-1}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"FamilyEnrollment":{"family_id":"f","gate":"g","tarvel_count":1e3}})",
       "invalid type: floating point `1000.0`, expected u32"},
      {R"({"FamilyEnrollment":{"family_id":"f","gate":"g","tarvel_count":[]}})", "invalid type: sequence, expected u32"},
      // Slice ids.
      {R"({"SliceOperation":{"operation":"o","slice_id":12}})", "invalid type: integer `12`, expected a formatted UUID string"},
      {R"({"SliceOperation":{"operation":"o","slice_id":null}})", "invalid type: null, expected a formatted UUID string"},
      {R"({"SliceOperation":{"operation":"o","slice_id":"0190f3a2-7c41-7d2e-9a61-3b5c0e8f1d2g"}})",
       "UUID parsing failed: invalid character: found `g` at 35"},
      {R"({"SliceOperation":{"operation":"o","slice_id":"0190f3a2-7c41-7d2e-9a61-3b5c0e8f1d2"}})",
       "UUID parsing failed: invalid group length in group 4: expected 12, found 11"},
      {R"({"SliceOperation":{"operation":"o","slice_id":""}})", "UUID parsing failed: invalid length: found 0"},
      {R"({"SliceOperation":{"operation":"o","slice_id":"0190f3a2"}})", "UUID parsing failed: invalid length: found 8"},
      {R"({"SliceOperation":{"operation":"o","slice_id":"0190f3a2-7c41-7d2e-9a61"}})",
       "UUID parsing failed: invalid group count: expected 5, found 4"},
      {R"({"SliceOperation":{"operation":"o","slice_id":"urn:uuid:0190f3a27c417d2e9a613b5c0e8f1d24"}})",
       "UUID parsing failed: invalid group count: expected 5, found 1"},
      {R"({"SliceOperation":{"operation":"o","slice_id":"0190f3a2-7c41-7d2e-9a61-3b5c0e8f1d24-"}})",
       "UUID parsing failed: invalid group count: expected 5, found 6"},
      {R"({"SliceOperation":{"operation":"o","slice_id":["0190f3a2-7c41-7d2e-9a61-3b5c0e8f1d24"]}})",
       "invalid type: sequence, expected a formatted UUID string"},
      // Strings found are quoted with debug escapes.
      {R"({"Result":{"confidence_percent":"a\"b\\c\n\t\u0000\u0007\u00e9"}})",
       "invalid type: string \"a\\\"b\\\\c\\n\\t\\0\\u{7}\xc3\xa9\", expected u8"},
  });
}

TEST(EventTypeJson, RefusesNestedEnums) {
  // Only the list after "expected" is shared; each row still writes the name that was found, so
  // the quoting of that name is checked every time.
  const std::string outcomes = "one of `Success`, `Failure`, `Timeout`, `Cancelled`, `Rollback`";
  // This and the prefixes below stop right before the nested value with two braces open. Each row
  // supplies the value and then closes those two, after the braces of its own.
  const std::string end = R"({"SessionEnd":{"outcome":)";
  const std::string join = R"({"AgentJoin":{"role":)";
  const std::string leave = R"({"AgentLeave":{"reason":)";
  // The other two members are present and valid, so a refusal can only come from the reason.
  const std::string mesh = R"({"MeshLeave":{"gate":"g","mesh_id":"m","reason":)";
  // A valid slice_id is included so that a broken mode is the only thing wrong. The mode is read
  // first in any case, as its name sorts before slice_id.
  const std::string mode = R"({"SliceCheckout":{"slice_id":"0190f3a2-7c41-7d2e-9a61-3b5c0e8f1d24","mode":)";
  const std::string resolve = R"({"SliceResolve":{"slice_id":"0190f3a2-7c41-7d2e-9a61-3b5c0e8f1d24","resolution":)";
  // The nested enums go through the same steps as the kind itself: node type, single key, name,
  // content. For {"success":{"reason":1}} the name is refused and the integer inside is never
  // reported. A newtype variant passes its content straight to the text reader, so {"Custom":null}
  // complains about a missing string, while bare "Custom" complains about the form of the variant.
  expect_refusals({
      // SessionOutcome: every step of the form, the name and the content.
      {end + R"("success"}})", "unknown variant `success`, expected " + outcomes},
      {end + R"({"success":{"reason":1}}}})", "unknown variant `success`, expected " + outcomes},
      {end + R"({"Success":false}}})", "invalid type: boolean `false`, expected unit"},
      {end + R"({"Success":{}}}})", "invalid type: map, expected unit"},
      {end + R"({}}})", "invalid value: map, expected map with a single key"},
      {end + R"({"Timeout":null,"Rollback":null}}})", "invalid value: map, expected map with a single key"},
      {end + R"(3}})", "invalid type: integer `3`, expected string or map"},
      {end + R"(null}})", "invalid type: null, expected string or map"},
      {end + R"([]}})", "invalid type: sequence, expected string or map"},
      {end + R"("Failure"}})", "invalid type: unit variant, expected struct variant"},
      {end + R"({"Failure":null}}})", "invalid type: null, expected struct variant"},
      {end + R"({"Failure":"aborted"}}})", R"(invalid type: string "aborted", expected struct variant)"},
      {end + R"({"Failure":{}}}})", "missing field `reason`"},
      {end + R"({"Failure":{"Reason":"x"}}}})", "missing field `reason`"},
      {end + R"({"Failure":{"reason":5}}}})", "invalid type: integer `5`, expected a string"},
      // AgentRole and its newtype variant.
      {join + R"("owner"}})", "unknown variant `owner`, expected one of `Owner`, `Participant`, `Observer`, `Custom`"},
      {join + R"("Custom"}})", "invalid type: unit variant, expected newtype variant"},
      {join + R"({"Custom":null}}})", "invalid type: null, expected a string"},
      {join + R"({"Custom":1}}})", "invalid type: integer `1`, expected a string"},
      {join + R"({"Custom":{"name":"x"}}}})", "invalid type: map, expected a string"},
      {join + R"({"Owner":1}}})", "invalid type: integer `1`, expected unit"},
      {join + R"({}}})", "invalid value: map, expected map with a single key"},
      // LeaveReason and MeshLeaveReason.
      {leave + R"("kicked"}})", "unknown variant `kicked`, expected one of `Normal`, `Kicked`, `Disconnected`, `Timeout`"},
      {leave + R"({"Kicked":[]}}})", "invalid type: sequence, expected unit"},
      {leave + R"(true}})", "invalid type: boolean `true`, expected string or map"},
      {mesh + R"("evicted"}})",
       "unknown variant `evicted`, expected one of `Graceful`, `Disconnected`, `Evicted`, `TrustRevoked`"},
      {mesh + R"({"Graceful":0}}})", "invalid type: integer `0`, expected unit"},
      // EventSliceMode: never a bare name.
      {mode + R"("Copy"}})", "invalid type: unit variant, expected struct variant"},
      {mode + R"({"Copy":null}}})", "invalid type: null, expected struct variant"},
      {mode + R"({"copy":{"allow_recopy":true}}}})",
       "unknown variant `copy`, expected one of `Copy`, `Loan`, `Consignment`, `Escrow`, `Waypoint`, `Transfer`"},
      {mode + R"({"Copy":{"allow_recopy":"true"}}}})", R"(invalid type: string "true", expected a boolean)"},
      {mode + R"({"Loan":{}}}})", "missing field `allow_subloan`"},
      {mode + R"({"Consignment":{"consignee":5}}}})", "invalid type: integer `5`, expected a string"},
      {mode + R"({"Escrow":{"required_confirmations":4294967296}}}})", "invalid value: integer `4294967296`, expected u32"},
      {mode + R"({"Escrow":{"required_confirmations":-1}}}})", "invalid value: integer `-1`, expected u32"},
      {mode + R"({"Escrow":{"required_confirmations":2.0}}}})", "invalid type: floating point `2.0`, expected u32"},
      {mode + R"({"Escrow":{"required_confirmations":"2"}}}})", R"(invalid type: string "2", expected u32)"},
      {mode + R"({"Waypoint":{"spine":"s"}}}})", "missing field `waypoint_spine`"},
      {mode + R"({"Transfer":{"new_owner":null}}}})", "invalid type: null, expected a string"},
      // ResolutionType.
      {resolve + R"("consumed"}})",
       "unknown variant `consumed`, expected one of `ReturnToOrigin`, `CommitToOrigin`, `RouteToSpine`, `Consumed`"},
      {resolve + R"("RouteToSpine"}})", "invalid type: unit variant, expected struct variant"},
      {resolve + R"({"RouteToSpine":{}}}})", "missing field `target_spine`"},
      {resolve + R"({"RouteToSpine":{"target_spine":[]}}}})", "invalid type: sequence, expected a string"},
      {resolve + R"({"Consumed":{}}}})", "invalid type: map, expected unit"},
  });
}

// A number too large for a double never reaches the reader: the parser refuses the text.
TEST(EventTypeJson, NumberBeyondDoubleIsRefusedByTheParser) {
  // json::parse is called directly because the local parse() would record the expected refusal as
  // a failure. The message names the member, as no reader of kinds is involved that could add it.
  const auto tree = json::parse(R"({"Result":{"confidence_percent":1e400}})");
  // Has to be fatal, since error() may only be used on a result without a value.
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error().message, "number out of range in member `confidence_percent`");
}

TEST(EventTypeJson, NestedEnumEntryPoints) {
  const boost::json::value evicted = parse(R"({"Evicted":null})");
  // The reader of a reason field takes the node itself, without the kind or member name around it,
  // and accepts the same forms as inside a kind, here the map with null.
  EXPECT_EQ(deserialize_mesh_leave_reason_field(evicted), MeshLeaveReason{mesh_leave::Evicted{}});
  EXPECT_EQ(deserialize_mesh_leave_reason_field(parse("[]")).error().message,
            "invalid type: sequence, expected string or map");

  // The tree gets a name of its own and outlives the call that reads from it.
  const boost::json::value failure = parse(R"({"Failure":{"reason":"r"}})");
  EXPECT_EQ(session_outcome_from_json_value(failure), SessionOutcome{outcome::Failure{"r"}});

  // The name is identified before the content is looked at, whatever the content.
  const boost::json::value junk = parse("[1]");
  // The second argument is the content found under the name. A null pointer stands for a bare
  // name, which is enough for a unit variant such as Observer.
  EXPECT_EQ(deserialize_agent_role_json("Observer", nullptr), AgentRole{role::Observer{}});
  // The array would be refused as content too, but the unknown name comes first and is the only
  // thing reported.
  EXPECT_EQ(deserialize_agent_role_json("observer", &junk).error().message,
            "unknown variant `observer`, expected one of `Owner`, `Participant`, `Observer`, `Custom`");
  // Escrow has a field, so a bare name is not enough: the null pointer is reported as a unit
  // variant.
  EXPECT_EQ(deserialize_event_slice_mode_json("Escrow", nullptr).error().message,
            "invalid type: unit variant, expected struct variant");
  // With a known unit name the content does count: only null or no content fits, and the array is
  // refused as a sequence.
  EXPECT_EQ(deserialize_resolution_type_json("Consumed", &junk).error().message,
            "invalid type: sequence, expected unit");
  EXPECT_EQ(deserialize_leave_reason_json("Timeout", nullptr), LeaveReason{leave::Timeout{}});
  EXPECT_EQ(deserialize_session_outcome_json("Timeout", nullptr), SessionOutcome{outcome::Timeout{}});
  EXPECT_EQ(deserialize_mesh_leave_reason_json("Disconnected", nullptr), MeshLeaveReason{mesh_leave::Disconnected{}});

  // Prefix and capitals are both accepted, and the value equals slice(), which was parsed from the
  // lower-case constant.
  EXPECT_EQ(deserialize_slice_id_field(parse(R"("urn:uuid:0190F3A2-7C41-7D2E-9A61-3B5C0E8F1D24")")), slice());
  EXPECT_EQ(deserialize_slice_id_field(parse("5")).error().message,
            "invalid type: integer `5`, expected a formatted UUID string");
}

// Every kind's name finds its position; a name that differs only inside (same length, same
// first and last byte, so the same place of the name table) or only by a byte more or less is
// refused with the full list.
TEST(EventTypeJson, EveryKindNameAndItsNearMisses) {
  std::vector<std::string> names;
  // `at` stands on an opening backtick and `end` on the closing one. For the first name they are 7
  // and 20, so the text from 8 with length 20 - 7 - 1 = 12 is SessionStart. Moving `at` to the
  // closing backtick before the next search keeps the text between two names from being taken for
  // a name.
  for (std::size_t at = kAllKinds.find('`'); at != std::string_view::npos; at = kAllKinds.find('`', at + 1)) {
    const std::size_t end = kAllKinds.find('`', at + 1);
    names.emplace_back(kAllKinds.substr(at + 1, end - at - 1));
    at = end;
  }
  // Fatal, because the loop below uses positions in this list as variant indices. A count that
  // differs from the variant would make those comparisons meaningless.
  ASSERT_EQ(names.size(), std::variant_size_v<EventType>);
  // True only if there is no index and the message is the complete one, with the name that was
  // tried and the full list. The short circuit keeps error() from being called on a result that
  // holds an index.
  const auto refused = [](const std::string& name) {
    const auto index = event_type_variant_index(name);
    return !index && index.error().message == "unknown variant `" + name + "`, expected " + std::string(kAllKinds);
  };
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(event_type_variant_index(names[i]), i) << names[i];
    // The middle character is replaced and the ends stay: Custom becomes Cus#om, with length 6,
    // first C and last m. A lookup that selects an entry by length and end bytes still has to
    // compare the rest. The shortest names have six characters, so the middle is never an end.
    std::string inside = names[i];
    inside[inside.size() / 2] = '#';
    EXPECT_TRUE(refused(inside)) << inside;
    // Repeating the last character makes the name one byte longer but leaves its first and last
    // byte alone, as in Customm.
    EXPECT_TRUE(refused(names[i] + names[i].back())) << names[i];
    // Dropping the last character leaves a proper prefix such as Custo, which a comparison limited
    // to the given length would accept.
    EXPECT_TRUE(refused(names[i].substr(0, names[i].size() - 1))) << names[i];
  }
  // The empty name has no first or last byte to look at and still must end in the ordinary
  // refusal.
  EXPECT_TRUE(refused(""));
}

TEST(EventTypeJson, NameIdentifiers) {
  // The first, an inner and the last position pin the numbering. The indices equal the variant's,
  // so inserting a kind before Result changes these numbers.
  EXPECT_EQ(event_type_variant_index("SessionStart"), 0u);
  EXPECT_EQ(event_type_variant_index("Result"), 21u);
  EXPECT_EQ(event_type_variant_index("Custom"), 31u);
  // Case matters: the lower-case spelling is unknown even though Custom is a kind.
  EXPECT_EQ(event_type_variant_index("custom").error().message, "unknown variant `custom`, expected " + std::string(kAllKinds));
  // Each nested enum has a numbering of its own. The same name can have different positions:
  // Disconnected is 2 among the leave reasons and 1 among the mesh leave reasons.
  EXPECT_EQ(session_outcome_variant_index("Rollback"), 4u);
  EXPECT_EQ(agent_role_variant_index("Custom"), 3u);
  EXPECT_EQ(leave_reason_variant_index("Disconnected"), 2u);
  EXPECT_EQ(mesh_leave_reason_variant_index("Disconnected"), 1u);
  EXPECT_EQ(slice_mode_variant_index("Transfer"), 5u);
  EXPECT_EQ(resolution_type_variant_index("RouteToSpine"), 2u);
  // Timeout is a valid leave reason, but the mesh reasons have their own list, and the refusal
  // quotes that one.
  EXPECT_EQ(mesh_leave_reason_variant_index("Timeout").error().message,
            "unknown variant `Timeout`, expected one of `Graceful`, `Disconnected`, `Evicted`, `TrustRevoked`");

  // Field lookup differs from variant lookup: an unknown name is no error but yields the number of
  // fields, 3 here, because unknown members are skipped and not refused. Known names give their
  // declared position. Capitals, an extra letter and the empty name all count as unknown.
  const std::pair<std::string_view, std::size_t> mesh_leave[] = {
      {"gate", 0}, {"mesh_id", 1}, {"reason", 2}, {"Gate", 3}, {"", 3}, {"gates", 3}};
  for (auto [name, index] : mesh_leave) EXPECT_EQ(mesh_leave_field_index(name), index) << name;
  // Positions follow the declaration and not the sorted order of the written form: method is 2
  // here although it is written before remote_gate.
  const std::pair<std::string_view, std::size_t> key_exchange[] = {
      {"local_gate", 0}, {"remote_gate", 1}, {"method", 2}, {"Method", 3}};
  for (auto [name, index] : key_exchange) EXPECT_EQ(key_exchange_completed_field_index(name), index) << name;
  // The member is spelled tarvel_count in the JSON and CBOR forms alike. The lookup knows that
  // spelling only, and travel_count gets the index for unknown names.
  const std::pair<std::string_view, std::size_t> family[] = {
      {"family_id", 0}, {"gate", 1}, {"tarvel_count", 2}, {"travel_count", 3}};
  for (auto [name, index] : family) EXPECT_EQ(family_enrollment_field_index(name), index) << name;
}

}  // namespace event_type_json_test
}  // namespace dravolumen::core
