/*
 * Pins the exact text that debug_text gives for events, identifiers, metadata, vertices, lookup
 * results and errors, in a one-line form and an indented multi-line form. Most tests are tables of
 * a value and its full expected string, run through the helpers compact and multi_line, which
 * differ only in the flag they pass. The tables build up from single kinds and quoted strings to
 * whole vertices and results wrapping them, so a fault in a small piece also shows in the larger
 * texts. Two tests use the appending functions directly, which add to a string the caller already
 * holds.
 */
#include "core/model/forms/debug_text.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <boost/uuid/string_generator.hpp>
#include <gtest/gtest.h>

#include "unit/core/test_support.hpp"

namespace dravolumen::core {
namespace debug_text_test {

using testing::id_filled;
using testing::vertex_id_from_hex;

constexpr std::string_view kSliceUuid = "0191c4de-7b2a-7f3e-9a41-5c2d8e6f0a1b";
constexpr std::string_view kSessionUuid = "01234567-89ab-7def-8123-456789abcdef";
// Short forms print the first eight bytes, here 0123456789abcdef. The following bytes differ from
// them, so a text taken from another part of the id would not match.
const VertexId kId =
    vertex_id_from_hex("0123456789abcdef00112233445566778899aabbccddeeff0011223344556677");

// The generator is given a std::string because the constants are views. It reads upper and lower
// case digits alike and throws on malformed text, which would fail the test that called it.
SliceId slice(std::string_view text) {
  return {boost::uuids::string_generator()(std::string(text))};
}
SessionId session(std::string_view text) {
  return {boost::uuids::string_generator()(std::string(text))};
}

// Leaves out the second argument, so these cases also pin that the one-line form is the default.
template <class T>
std::string compact(const T& value) {
  return debug_text(value);
}
template <class T>
std::string multi_line(const T& value) {
  return debug_text(value, true);
}

// Has nothing set beyond its kind and a zero timestamp, and no id computed. Tests fill in just the
// fields whose text they check.
Vertex bare_vertex() {
  return Vertex::make(event::SessionStart{}, {}, std::nullopt, std::nullopt, {}, Timestamp{0});
}

// A kind without fields prints its bare name, one with fields prints them by name in braces, and a
// nested alternative follows the same rules inside its field.
TEST(DebugTextEventType, EveryKindCompact) {
  const Did anonymous{std::string(kAnonymousAgent)};
  const Did b{"did:key:b"};
  // Some rows come in pairs that must stay distinct: a missing schema is None while an empty one
  // is Some(""), and a role with an unnamed value uses parentheses, Custom("alpha"), where Failure
  // names its field in braces. Identifiers are printed without quotes, plain texts with them. The
  // slice id given in upper case comes out in lower case, since the text is made from the stored
  // bytes. Raw literals spare the escaping of quotes, and adjacent literals join into one string.
  const std::pair<EventType, std::string_view> cases[] = {
      {event::SessionStart{}, "SessionStart"},
      {event::SessionEnd{outcome::Success{}}, "SessionEnd { outcome: Success }"},
      {event::SessionEnd{outcome::Failure{"timed out"}},
       R"(SessionEnd { outcome: Failure { reason: "timed out" } })"},
      {event::SessionEnd{outcome::Timeout{}}, "SessionEnd { outcome: Timeout }"},
      {event::SessionEnd{outcome::Cancelled{}}, "SessionEnd { outcome: Cancelled }"},
      {event::SessionEnd{outcome::Rollback{}}, "SessionEnd { outcome: Rollback }"},
      {event::AgentJoin{role::Custom{"alpha"}}, R"(AgentJoin { role: Custom("alpha") })"},
      {event::AgentJoin{role::Owner{}}, "AgentJoin { role: Owner }"},
      {event::AgentJoin{role::Participant{}}, "AgentJoin { role: Participant }"},
      {event::AgentJoin{role::Observer{}}, "AgentJoin { role: Observer }"},
      {event::AgentLeave{leave::Normal{}}, "AgentLeave { reason: Normal }"},
      {event::AgentLeave{leave::Kicked{}}, "AgentLeave { reason: Kicked }"},
      {event::AgentLeave{leave::Disconnected{}}, "AgentLeave { reason: Disconnected }"},
      {event::AgentLeave{leave::Timeout{}}, "AgentLeave { reason: Timeout }"},
      {event::AgentAction{"click"}, R"(AgentAction { action: "click" })"},
      {event::DataCreate{std::nullopt}, "DataCreate { schema: None }"},
      {event::DataCreate{"ledger"}, R"(DataCreate { schema: Some("ledger") })"},
      {event::DataCreate{""}, R"(DataCreate { schema: Some("") })"},
      {event::DataModify{"patch"}, R"(DataModify { delta_type: "patch" })"},
      {event::DataDelete{}, "DataDelete"},
      {event::DataTransfer{anonymous}, "DataTransfer { to: Did(did:key:anonymous) }"},
      {event::SliceCheckout{slice(kSliceUuid), slice_mode::Escrow{2}},
       "SliceCheckout { slice_id: SliceId(0191c4de-7b2a-7f3e-9a41-5c2d8e6f0a1b), mode: Escrow { "
       "required_confirmations: 2 } }"},
      {event::SliceCheckout{slice("0190A8C2-7B3E-7C00-8000-00000000ABCD"), slice_mode::Copy{true}},
       "SliceCheckout { slice_id: SliceId(0190a8c2-7b3e-7c00-8000-00000000abcd), mode: Copy { "
       "allow_recopy: true } }"},
      {event::SliceOperation{slice(kSliceUuid), "split"},
       R"(SliceOperation { slice_id: SliceId(0191c4de-7b2a-7f3e-9a41-5c2d8e6f0a1b), operation: "split" })"},
      {event::SliceResolve{slice(kSliceUuid), resolution::RouteToSpine{"spine-2"}},
       "SliceResolve { slice_id: SliceId(0191c4de-7b2a-7f3e-9a41-5c2d8e6f0a1b), resolution: "
       R"(RouteToSpine { target_spine: "spine-2" } })"},
      {event::SliceResolve{slice(kSliceUuid), resolution::Consumed{}},
       "SliceResolve { slice_id: SliceId(0191c4de-7b2a-7f3e-9a41-5c2d8e6f0a1b), resolution: "
       "Consumed }"},
      {event::GameEvent{"chess", "move"}, R"(GameEvent { game_type: "chess", event_name: "move" })"},
      {event::ItemLoot{"sword"}, R"(ItemLoot { item_type: "sword" })"},
      {event::ItemDrop{}, "ItemDrop"},
      {event::ItemTransfer{b}, "ItemTransfer { to: Did(did:key:b) }"},
      {event::Combat{b, "win"}, R"(Combat { target: Did(did:key:b), outcome: "win" })"},
      {event::Extraction{true}, "Extraction { success: true }"},
      {event::Extraction{false}, "Extraction { success: false }"},
      {event::ExperimentStart{"p1"}, R"(ExperimentStart { protocol: "p1" })"},
      {event::Observation{"scope"}, R"(Observation { instrument: "scope" })"},
      {event::Analysis{"fft"}, R"(Analysis { method: "fft" })"},
      {event::Result{255}, "Result { confidence_percent: 255 }"},
      {event::Result{0}, "Result { confidence_percent: 0 }"},
      {event::DocumentEdit{"insert"}, R"(DocumentEdit { operation: "insert" })"},
      {event::CommentAdd{}, "CommentAdd"},
      {event::ApprovalGrant{}, "ApprovalGrant"},
      {event::ApprovalRevoke{}, "ApprovalRevoke"},
      {event::TrustIssuerRegistered{"fp", "gate-1"},
       R"(TrustIssuerRegistered { issuer_fingerprint: "fp", registering_gate: "gate-1" })"},
      {event::KeyExchangeCompleted{"a", "b", "x25519"},
       R"(KeyExchangeCompleted { local_gate: "a", remote_gate: "b", method: "x25519" })"},
      {event::FamilyEnrollment{"alpha", "main", 0},
       R"(FamilyEnrollment { family_id: "alpha", gate: "main", tarvel_count: 0 })"},
      {event::FamilyEnrollment{"alpha", "main", 4294967295},
       R"(FamilyEnrollment { family_id: "alpha", gate: "main", tarvel_count: 4294967295 })"},
      {event::MeshJoin{"main", "alpha"}, R"(MeshJoin { gate: "main", mesh_id: "alpha" })"},
      {event::MeshLeave{"main", "alpha", mesh_leave::TrustRevoked{}},
       R"(MeshLeave { gate: "main", mesh_id: "alpha", reason: TrustRevoked })"},
      {event::MeshLeave{"main", "alpha", mesh_leave::Disconnected{}},
       R"(MeshLeave { gate: "main", mesh_id: "alpha", reason: Disconnected })"},
      {event::Custom{"d", "e"}, R"(Custom { domain: "d", event_name: "e" })"},
  };
  for (const auto& [event, text] : cases) EXPECT_EQ(compact(event), text);
}

TEST(DebugTextEventType, UnitKindsAreTheirNameInBothForms) {
  const std::pair<EventType, std::string_view> cases[] = {
      {event::SessionStart{}, "SessionStart"}, {event::DataDelete{}, "DataDelete"},
      {event::ItemDrop{}, "ItemDrop"},         {event::CommentAdd{}, "CommentAdd"},
      {event::ApprovalGrant{}, "ApprovalGrant"}, {event::ApprovalRevoke{}, "ApprovalRevoke"},
  };
  // Without fields there is nothing to put on lines of its own, so the multi-line flag must make
  // no difference.
  for (const auto& [event, text] : cases) {
    EXPECT_EQ(compact(event), text);
    EXPECT_EQ(multi_line(event), text);
  }
}

TEST(DebugTextEventType, MultiLine) {
  // Each level indents by four spaces and each item ends with a comma, the last one too. In the
  // Failure case the reason is two levels down, at eight spaces; the inner brace closes with a
  // comma because it ends a field, the outer one without. An unnamed value such as "alpha" also
  // gets its own line, while identifiers like SliceId(...) and the bare None stay on the line of
  // their field.
  const std::pair<EventType, std::string_view> cases[] = {
      {event::SessionEnd{outcome::Success{}}, "SessionEnd {\n    outcome: Success,\n}"},
      {event::SessionEnd{outcome::Failure{"timed out"}},
       "SessionEnd {\n"
       "    outcome: Failure {\n"
       "        reason: \"timed out\",\n"
       "    },\n"
       "}"},
      {event::AgentJoin{role::Custom{"alpha"}},
       "AgentJoin {\n"
       "    role: Custom(\n"
       "        \"alpha\",\n"
       "    ),\n"
       "}"},
      {event::DataCreate{"ledger"},
       "DataCreate {\n"
       "    schema: Some(\n"
       "        \"ledger\",\n"
       "    ),\n"
       "}"},
      {event::DataCreate{std::nullopt}, "DataCreate {\n    schema: None,\n}"},
      {event::SliceCheckout{slice(kSliceUuid), slice_mode::Consignment{Did{"did:key:c"}}},
       "SliceCheckout {\n"
       "    slice_id: SliceId(0191c4de-7b2a-7f3e-9a41-5c2d8e6f0a1b),\n"
       "    mode: Consignment {\n"
       "        consignee: Did(did:key:c),\n"
       "    },\n"
       "}"},
      {event::MeshLeave{"main", "alpha", mesh_leave::Graceful{}},
       "MeshLeave {\n"
       "    gate: \"main\",\n"
       "    mesh_id: \"alpha\",\n"
       "    reason: Graceful,\n"
       "}"},
  };
  for (const auto& [event, text] : cases) EXPECT_EQ(multi_line(event), text);
}

// Printed alone, a nested value starts at indentation zero and does not name its enclosing type:
// the Timeout of an outcome and the Timeout of a leave reason give the same text.
TEST(DebugTextEventType, NestedEnumsStandAlone) {
  EXPECT_EQ(compact(SessionOutcome{outcome::Failure{"x"}}), R"(Failure { reason: "x" })");
  EXPECT_EQ(compact(SessionOutcome{outcome::Timeout{}}), "Timeout");
  EXPECT_EQ(compact(LeaveReason{leave::Timeout{}}), "Timeout");
  EXPECT_EQ(compact(MeshLeaveReason{mesh_leave::Evicted{}}), "Evicted");
  // The quote inside the role is escaped, so the closing quote stays unambiguous.
  EXPECT_EQ(compact(AgentRole{role::Custom{"a\"b"}}), R"(Custom("a\"b"))");
  EXPECT_EQ(multi_line(AgentRole{role::Custom{"alpha"}}), "Custom(\n    \"alpha\",\n)");
  EXPECT_EQ(multi_line(AgentRole{role::Observer{}}), "Observer");
  EXPECT_EQ(compact(ResolutionType{resolution::ReturnToOrigin{}}), "ReturnToOrigin");
  EXPECT_EQ(compact(ResolutionType{resolution::CommitToOrigin{}}), "CommitToOrigin");
  EXPECT_EQ(multi_line(ResolutionType{resolution::RouteToSpine{"s"}}),
            "RouteToSpine {\n    target_spine: \"s\",\n}");

  // Covers the six modes by themselves, so the event tables need only a few of them.
  const std::pair<EventSliceMode, std::string_view> modes[] = {
      {slice_mode::Copy{true}, "Copy { allow_recopy: true }"},
      {slice_mode::Loan{false}, "Loan { allow_subloan: false }"},
      {slice_mode::Consignment{Did{"did:key:c"}}, "Consignment { consignee: Did(did:key:c) }"},
      {slice_mode::Escrow{2}, "Escrow { required_confirmations: 2 }"},
      {slice_mode::Waypoint{"w"}, R"(Waypoint { waypoint_spine: "w" })"},
      {slice_mode::Transfer{Did{"did:key:t"}}, "Transfer { new_owner: Did(did:key:t) }"},
  };
  for (const auto& [mode, text] : modes) EXPECT_EQ(compact(mode), text);
}

// Three treatments are told apart: printable characters are kept, characters that are invisible,
// unassigned or would combine with their neighbour become an escape, and bytes that are not valid
// UTF-8 are shown one by one.
TEST(DebugTextQuoted, EscapesByCharacter) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"\"a\n", R"("\"a\n")"},
      {"it's", R"("it's")"},
      {"\a", R"("\u{7}")"},
      {std::string_view("\0", 1), R"("\0")"},
      {"\t\r\\", R"("\t\r\\")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"\x7f", R"("\u{7f}")"},
      {"caf\u00e9 \u4e2d \U0001F600", "\"caf\u00e9 \u4e2d \U0001F600\""},  // printable, kept
      {"e\u0301", R"("e\u{301}")"},             // combining acute accent
      {"\u00a0|\u00ad|\u3000", R"("\u{a0}|\u{ad}|\u{3000}")"},  // separators, soft hyphen
      {"a\u200db\u2028", R"("a\u{200d}b\u{2028}")"},  // zero-width joiner, line separator
      {"\ufe0f\U000E0100", R"("\u{fe0f}\u{e0100}")"},  // variation selectors
      {"\ufeff\ue000\U0010FFFF", R"("\u{feff}\u{e000}\u{10ffff}")"},  // format, private use
      {"\u0378", R"("\u{378}")"},               // unassigned
      {"\xff", R"("\xff")"},                    // not UTF-8
      {"a\xe2\x82", R"("a\xe2\x82")"},          // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},    // encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},            // overlong
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\\n", R"("\\n")"},                      // a backslash and n, not a line feed
      {"a'b\"c\\d", R"("a'b\"c\\d")"},
      {"\r\n\x01\x1f", R"("\r\n\u{1}\u{1f}")"},
      {"\u0085", R"("\u{85}")"},                // C1 control
      {"\u0301a", R"("\u{301}a")"},             // combining mark at the start
      {"\u0300\u02ff", "\"\\u{300}\u02ff\""},  // first escaped mark; modifier letter kept
      {"\u05d0\u05b0", "\"\u05d0\\u{5b0}\""},  // Hebrew letter kept, its point escaped
      {"\u0915\u093f", "\"\u0915\u093f\""},    // spacing vowel sign: printable, kept
      {"\u200c\u202e\u2029", R"("\u{200c}\u{202e}\u{2029}")"},  // ZWNJ, bidi override, PS
      {"\U0001F1FA\u00df\u0416", "\"\U0001F1FA\u00df\u0416\""},  // printable beyond ASCII
  };
  // The expected text is also streamed, to identify the failing row.
  for (const auto& [text, quoted] : cases) EXPECT_EQ(quote_debug(text), quoted) << quoted;
}

TEST(DebugTextQuoted, AppendsToExistingText) {
  std::string out = "string ";
  // Appends behind what is there and quotes just the new part. The tab in the input comes out as a
  // backslash and a t.
  append_quoted_debug(out, "a\tb");
  EXPECT_EQ(out, R"(string "a\tb")");
}

// These types print as a single unit, so the multi-line flag leaves them unchanged; an optional
// around one of them does break into lines.
TEST(DebugTextIds, OneLineInBothForms) {
  PayloadRef payload{kId.bytes, 42};
  PayloadRef max_payload;
  // Bytes of 0xff must give ff each, with no sign extension if a byte passes through a signed
  // type.
  max_payload.hash.fill(0xff);
  max_payload.size = 1024;
  Bytes counting(32);
  // Bytes 0, 1, 2 and so on show both the order and the leading zeros: the first eight print as
  // 0001020304050607.
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
  VertexId counted;
  // Fills the id from the vector, which has to match its 32 bytes exactly: fewer would leave a
  // part unset, more would write past the end.
  std::copy(counting.begin(), counting.end(), counted.bytes.begin());

  // The first member is a std::string rather than a view because the texts are temporaries that
  // must be stored to outlive this initialiser. An id shows eight bytes in hex, a payload
  // reference adds "..." and its size, and a signature shows just its length, not its bytes. A Did
  // is copied as it stands, so a quote, a backslash or a combining accent goes through unescaped.
  const std::pair<std::string, std::string_view> cases[] = {
      {compact(kId), "VertexId(0123456789abcdef)"},
      {compact(counted), "VertexId(0001020304050607)"},
      {compact(Timestamp{0}), "Timestamp(0ns)"},
      {compact(Timestamp{std::numeric_limits<std::uint64_t>::max()}),
       "Timestamp(18446744073709551615ns)"},
      {compact(payload), "PayloadRef(0123456789abcdef..., 42 bytes)"},
      {compact(max_payload), "PayloadRef(ffffffffffffffff..., 1024 bytes)"},
      {compact(Did{"did:key:anonymous"}), "Did(did:key:anonymous)"},
      {compact(Did{"a\"b"}), "Did(a\"b)"},  // neither quoted nor escaped
      {compact(Did{"\\\t\u0301"}), "Did(\\\t\u0301)"},
      {compact(Did{""}), "Did()"},
      {compact(Signature{Bytes(64)}), "Signature(64 bytes)"},
      {compact(Signature{}), "Signature(0 bytes)"},
      {compact(session(kSessionUuid)), "SessionId(01234567-89ab-7def-8123-456789abcdef)"},
      {compact(slice(kSliceUuid)), "SliceId(0191c4de-7b2a-7f3e-9a41-5c2d8e6f0a1b)"},
      {multi_line(kId), "VertexId(0123456789abcdef)"},
      {multi_line(payload), "PayloadRef(0123456789abcdef..., 42 bytes)"},
      {multi_line(Timestamp{7}), "Timestamp(7ns)"},
      {compact(std::optional<PayloadRef>(payload)),
       "Some(PayloadRef(0123456789abcdef..., 42 bytes))"},
      {compact(std::optional<VertexId>()), "None"},
      {multi_line(std::optional<VertexId>(kId)), "Some(\n    VertexId(0123456789abcdef),\n)"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(text, expected);
}

TEST(DebugTextIds, DidListAndLineFeedsInIdentifiers) {
  const std::vector<Did> agents{Did{"did:key:a"}, Did{"did:key:b"}};
  // The list has no type name around it, just brackets, and an empty one stays "[]" even in the
  // multi-line form.
  EXPECT_EQ(compact(agents), "[Did(did:key:a), Did(did:key:b)]");
  EXPECT_EQ(multi_line(agents), "[\n    Did(did:key:a),\n    Did(did:key:b),\n]");
  EXPECT_EQ(compact(std::vector<Did>{}), "[]");
  EXPECT_EQ(multi_line(std::vector<Did>{}), "[]");
  // An identifier is not escaped: the indentation follows its line feed too.
  EXPECT_EQ(multi_line(std::vector<Did>{Did{"a\nb"}}), "[\n    Did(a\n    b),\n]");
  // The compact form adds no indentation, so the line feed inside the identifier goes through
  // unchanged.
  EXPECT_EQ(compact(std::optional<Did>(Did{"a\nb"})), "Some(Did(a\nb))");
}

// Plain decimals are used from 1e-4 up to just below 1e16, and for zero; beyond either end the
// text switches to an exponent.
TEST(DebugTextMetadata, FloatText) {
  // Both borders are tested from each side: 9999999999999998.0 is plain and 1e16 is not, 0.0001 is
  // plain and 9.999999999999999e-5 is not. Digits are the fewest that read back to the same
  // double, so 0.1 stays short, 0.30000000000000004 keeps its tail and 123456789012345678.0 is
  // shown as 1.2345678901234568e17. Whole numbers in plain form keep ".0", which the exponent form
  // omits. Negative zero and negative infinity keep their sign, NaN loses it.
  const std::pair<double, std::string_view> cases[] = {
      {1.0, "Float(1.0)"},
      {0.1, "Float(0.1)"},
      {1e16, "Float(1e16)"},
      {0.000015, "Float(1.5e-5)"},
      {0.0001, "Float(0.0001)"},
      {1e15, "Float(1000000000000000.0)"},
      {9999999999999998.0, "Float(9999999999999998.0)"},
      {-2.5, "Float(-2.5)"},
      {-0.0, "Float(-0.0)"},
      {0.0, "Float(0.0)"},
      {1.7976931348623157e308, "Float(1.7976931348623157e308)"},
      {5e-324, "Float(5e-324)"},
      {-1.25e-7, "Float(-1.25e-7)"},
      {1e-5, "Float(1e-5)"},
      {9.999999999999999e-5, "Float(9.999999999999999e-5)"},  // just below 1e-4
      {-1e16, "Float(-1e16)"},
      {123456789012345678.0, "Float(1.2345678901234568e17)"},
      {1e100, "Float(1e100)"},
      {100.0, "Float(100.0)"},
      {0.30000000000000004, "Float(0.30000000000000004)"},
      {2.2250738585072014e-308, "Float(2.2250738585072014e-308)"},  // smallest normal
      {2.225073858507201e-308, "Float(2.225073858507201e-308)"},    // largest subnormal
      {-std::numeric_limits<double>::quiet_NaN(), "Float(NaN)"},
      {std::numeric_limits<double>::quiet_NaN(), "Float(NaN)"},
      {std::numeric_limits<double>::infinity(), "Float(inf)"},
      {-std::numeric_limits<double>::infinity(), "Float(-inf)"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(compact(MetadataValue(value)), text) << value;
}

TEST(DebugTextMetadata, CompactByVariant) {
  const std::pair<MetadataValue, std::string_view> cases[] = {
      {MetadataNull{}, "Null"},
      {true, "Bool(true)"},
      {false, "Bool(false)"},
      {std::int64_t{-5}, "Int(-5)"},
      {std::numeric_limits<std::int64_t>::min(), "Int(-9223372036854775808)"},
      {"a\"b", R"(String("a\"b"))"},
      {Bytes{0, 65, 10, 34, 92, 255}, R"(Bytes(b"\0A\n\"\\\xff"))"},
      {Bytes{9, 13, 1, 31, 32, 126, 127, 128}, R"(Bytes(b"\t\r\x01\x1f ~\x7f\x80"))"},
      {Bytes{}, R"(Bytes(b""))"},
      {MetadataArray{}, "Array([])"},
      {MetadataObject{}, "Object({})"},
      {MetadataArray{std::int64_t{1}, MetadataNull{}}, "Array([Int(1), Null])"},
      {MetadataObject{{"k", MetadataNull{}}}, R"(Object({"k": Null}))"},
      {MetadataObject{{"a\nb", true}, {"c", MetadataArray{MetadataObject{}}}},
       R"(Object({"a\nb": Bool(true), "c": Array([Object({})])}))"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(compact(value), text);
}

TEST(DebugTextMetadata, MultiLine) {
  // The name of the variant and its container are separate levels, so an empty array still takes
  // three lines: Array( at the margin, [] at four spaces, then the closing parenthesis. For the
  // array holding 1, the bracket is at 4, Int( at 8 and the number at 12. In an object the value
  // starts on the line of its key, and its content goes one level below the key.
  const std::pair<MetadataValue, std::string_view> cases[] = {
      {MetadataNull{}, "Null"},
      {MetadataArray{}, "Array(\n    [],\n)"},
      {MetadataObject{}, "Object(\n    {},\n)"},
      {MetadataArray{std::int64_t{1}, MetadataNull{}},
       "Array(\n"
       "    [\n"
       "        Int(\n"
       "            1,\n"
       "        ),\n"
       "        Null,\n"
       "    ],\n"
       ")"},
      {MetadataObject{{"k", "v"}},
       "Object(\n"
       "    {\n"
       "        \"k\": String(\n"
       "            \"v\",\n"
       "        ),\n"
       "    },\n"
       ")"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(multi_line(value), text);
}

TEST(DebugTextVertex, NewVertexCompact) {
  // Pins the order of the fields and the text of each when empty. The id and the canonical bytes
  // are None because nothing has computed them yet.
  Vertex v = bare_vertex();
  EXPECT_EQ(compact(v),
            "Vertex { id: None, canonical_bytes: None, parents: [], timestamp: Timestamp(0ns), "
            "agent: None, signature: None, event_type: SessionStart, payload: None, metadata: {} }");

  v.agent = Did{"did:key:anonymous"};
  v.signature = Signature{Bytes(64)};
  v.payload = PayloadRef{kId.bytes, 42};
  // The same id twice: the list prints what it holds and does not merge duplicates.
  v.parents = {kId, kId};
  // The vertex's own metadata prints as a bare map in braces, without the Object(...) that
  // surrounds a map stored as a metadata value.
  v.metadata = {{"k", std::int64_t{1}}, {"s", "x"}};
  EXPECT_EQ(compact(v),
            "Vertex { id: None, canonical_bytes: None, parents: [VertexId(0123456789abcdef), "
            "VertexId(0123456789abcdef)], timestamp: Timestamp(0ns), agent: "
            "Some(Did(did:key:anonymous)), signature: Some(Signature(64 bytes)), event_type: "
            "SessionStart, payload: Some(PayloadRef(0123456789abcdef..., 42 bytes)), metadata: "
            R"({"k": Int(1), "s": String("x")} })");

  // An empty signature is still present, so it must print as Some with zero bytes rather than
  // None.
  v.signature = Signature{};
  EXPECT_NE(compact(v).find("signature: Some(Signature(0 bytes)),"), std::string::npos);
}

TEST(DebugTextVertex, CachesPrintAsTheyStand) {
  Vertex v = bare_vertex();
  // One call fills both caches, the id and the encoded bytes. Printing reads what is cached and
  // does not start the computation itself, as the tests on a bare vertex show.
  ASSERT_TRUE(v.compute_id().has_value());
  const std::string text = compact(v);
  // Map of six entries (a6), then "parents" (67 'g') and its empty array (80), and so on: the
  // whole canonical encoding.
  const std::string expected_bytes =
      R"(canonical_bytes: Some(b"\xa6gparents\x80itimestamp\0eagent\xf6jevent_type)"
      R"(lSessionStartgpayload\xf6hmetadata\xa0"), )";
  EXPECT_NE(text.find(expected_bytes), std::string::npos) << text;
  // Searching backwards from position 0 can match only at the start, so a result of 0 means that
  // the text begins with this prefix. The id is taken from the cache instead of being written out
  // as a constant.
  EXPECT_EQ(text.rfind("Vertex { id: Some(VertexId(" + v.cached_id()->short_hex() + ")), ", 0), 0u)
      << text;

  Vertex stored = bare_vertex();
  // Sets the id alone: the bytes stay None, so the two caches must be printed independently.
  stored.set_stored_id(kId);
  EXPECT_EQ(compact(stored).rfind(
                "Vertex { id: Some(VertexId(0123456789abcdef)), canonical_bytes: None, ", 0),
            0u);
}

TEST(DebugTextVertex, MultiLine) {
  // One parent, one metadata entry and a stored id give each kind of container a filled case,
  // while the remaining optional fields show how None looks.
  Vertex v = Vertex::make(event::SessionStart{}, {kId}, std::nullopt, std::nullopt,
                          {{"k", std::int64_t{1}}}, Timestamp{0});
  v.set_stored_id(kId);
  // Each Some opens a level of its own, so the id is at eight spaces, the same depth as an entry
  // of the parents list.
  EXPECT_EQ(multi_line(v),
            "Vertex {\n"
            "    id: Some(\n"
            "        VertexId(0123456789abcdef),\n"
            "    ),\n"
            "    canonical_bytes: None,\n"
            "    parents: [\n"
            "        VertexId(0123456789abcdef),\n"
            "    ],\n"
            "    timestamp: Timestamp(0ns),\n"
            "    agent: None,\n"
            "    signature: None,\n"
            "    event_type: SessionStart,\n"
            "    payload: None,\n"
            "    metadata: {\n"
            "        \"k\": Int(\n"
            "            1,\n"
            "        ),\n"
            "    },\n"
            "}");
}

TEST(DebugTextVertex, MultiLineNestsEveryLevel) {
  // An object inside an array inside the metadata, beside empty containers, to show that
  // indentation adds up and returns correctly.
  MetadataObject inner{{"inner", "x"}};
  Metadata metadata{
      {"list", MetadataArray{std::int64_t{1}, inner, MetadataArray{}}},
      {"obj", MetadataObject{}},
  };
  Vertex v = Vertex::make(event::SliceCheckout{slice(kSliceUuid), slice_mode::Escrow{2}}, {},
                          Did{"did:\nkey"}, std::nullopt, std::move(metadata), Timestamp{5});
  v.signature = Signature{Bytes(3)};
  // The deepest text here is "x" at 28 spaces, seven levels of four: metadata, list, the bracket,
  // Object, the brace, inner and the value. Each closing mark returns to the column of the line
  // that opened it. The empty array and object keep their [] and {} together at their own level.
  EXPECT_EQ(multi_line(v),
            "Vertex {\n"
            "    id: None,\n"
            "    canonical_bytes: None,\n"
            "    parents: [],\n"
            "    timestamp: Timestamp(5ns),\n"
            "    agent: Some(\n"
            "        Did(did:\n"
            "        key),\n"
            "    ),\n"
            "    signature: Some(\n"
            "        Signature(3 bytes),\n"
            "    ),\n"
            "    event_type: SliceCheckout {\n"
            "        slice_id: SliceId(0191c4de-7b2a-7f3e-9a41-5c2d8e6f0a1b),\n"
            "        mode: Escrow {\n"
            "            required_confirmations: 2,\n"
            "        },\n"
            "    },\n"
            "    payload: None,\n"
            "    metadata: {\n"
            "        \"list\": Array(\n"
            "            [\n"
            "                Int(\n"
            "                    1,\n"
            "                ),\n"
            "                Object(\n"
            "                    {\n"
            "                        \"inner\": String(\n"
            "                            \"x\",\n"
            "                        ),\n"
            "                    },\n"
            "                ),\n"
            "                Array(\n"
            "                    [],\n"
            "                ),\n"
            "            ],\n"
            "        ),\n"
            "        \"obj\": Object(\n"
            "            {},\n"
            "        ),\n"
            "    },\n"
            "}");
}

TEST(DebugTextVertex, ComputedCachesMultiLine) {
  Vertex v = bare_vertex();
  ASSERT_TRUE(v.compute_id().has_value());
  // Compares the whole text, with the computed id spliced in from the cache. The encoded bytes
  // stay on one line whatever their length. Their part is a raw literal, so its escapes are
  // literal backslashes, and the real line feed has to follow in an ordinary literal.
  EXPECT_EQ(multi_line(v),
            "Vertex {\n"
            "    id: Some(\n"
            "        VertexId(" + v.cached_id()->short_hex() + "),\n"
            "    ),\n"
            "    canonical_bytes: Some(\n"
            R"(        b"\xa6gparents\x80itimestamp\0eagent\xf6jevent_type)"
            R"(lSessionStartgpayload\xf6hmetadata\xa0",)" "\n"
            "    ),\n"
            "    parents: [],\n"
            "    timestamp: Timestamp(0ns),\n"
            "    agent: None,\n"
            "    signature: None,\n"
            "    event_type: SessionStart,\n"
            "    payload: None,\n"
            "    metadata: {},\n"
            "}");
}

// Escapes in keys, texts and bytes, empty containers at several depths, and a nested enum in
// the event kind, in both forms.
TEST(DebugTextVertex, NestedEscapesInBothForms) {
  // The keys are listed in ascending order, the order in which they are printed. The apostrophe
  // among the bytes is kept as it is, and the accent after the e is escaped in text although the e
  // is not.
  Metadata metadata{
      {"", MetadataArray{}},
      {"k\"ey\n",
       MetadataArray{MetadataObject{{"x", Bytes{0, 0xff, '\''}}, {"y", MetadataObject{}}}, -0.0,
                     "e\u0301", MetadataArray{MetadataArray{std::int64_t{-1}}}}},
      {"z", MetadataObject{{"n", MetadataNull{}}}},
  };
  // The second parent is filled with 0x0a, which must appear as hex digits and not as line feeds.
  // The payload has size 0 and the timestamp is the largest possible.
  Vertex v = Vertex::make(event::SessionEnd{outcome::Failure{"a\"b\nc"}}, {kId, id_filled(0x0a)},
                          Did{"did:key:\"q\""}, PayloadRef{kId.bytes, 0}, std::move(metadata),
                          Timestamp{std::numeric_limits<std::uint64_t>::max()});
  v.signature = Signature{};
  // Two rules meet in this line: the quotes in the agent's identifier stay bare, while those in
  // the failure reason and in the key carry a backslash.
  EXPECT_EQ(compact(v),
            "Vertex { id: None, canonical_bytes: None, parents: [VertexId(0123456789abcdef), "
            "VertexId(0a0a0a0a0a0a0a0a)], timestamp: Timestamp(18446744073709551615ns), agent: "
            R"(Some(Did(did:key:"q")), signature: Some(Signature(0 bytes)), event_type: )"
            R"(SessionEnd { outcome: Failure { reason: "a\"b\nc" } }, payload: )"
            "Some(PayloadRef(0123456789abcdef..., 0 bytes)), metadata: "
            R"({"": Array([]), "k\"ey\n": Array([Object({"x": Bytes(b"\0\xff'"), "y": )"
            R"(Object({})}), Float(-0.0), String("e\u{301}"), Array([Array([Int(-1)])])]), )"
            R"("z": Object({"n": Null})} })");
  // A double backslash in these literals is one backslash in the text, so the line feeds inside
  // the reason and the key are printed as \n and do not start a new line. That is the opposite of
  // an identifier, where a line feed breaks the line. The innermost -1 is at 36 spaces, nine
  // levels down.
  EXPECT_EQ(multi_line(v),
            "Vertex {\n"
            "    id: None,\n"
            "    canonical_bytes: None,\n"
            "    parents: [\n"
            "        VertexId(0123456789abcdef),\n"
            "        VertexId(0a0a0a0a0a0a0a0a),\n"
            "    ],\n"
            "    timestamp: Timestamp(18446744073709551615ns),\n"
            "    agent: Some(\n"
            "        Did(did:key:\"q\"),\n"
            "    ),\n"
            "    signature: Some(\n"
            "        Signature(0 bytes),\n"
            "    ),\n"
            "    event_type: SessionEnd {\n"
            "        outcome: Failure {\n"
            "            reason: \"a\\\"b\\nc\",\n"
            "        },\n"
            "    },\n"
            "    payload: Some(\n"
            "        PayloadRef(0123456789abcdef..., 0 bytes),\n"
            "    ),\n"
            "    metadata: {\n"
            "        \"\": Array(\n"
            "            [],\n"
            "        ),\n"
            "        \"k\\\"ey\\n\": Array(\n"
            "            [\n"
            "                Object(\n"
            "                    {\n"
            "                        \"x\": Bytes(\n"
            "                            b\"\\0\\xff'\",\n"
            "                        ),\n"
            "                        \"y\": Object(\n"
            "                            {},\n"
            "                        ),\n"
            "                    },\n"
            "                ),\n"
            "                Float(\n"
            "                    -0.0,\n"
            "                ),\n"
            "                String(\n"
            "                    \"e\\u{301}\",\n"
            "                ),\n"
            "                Array(\n"
            "                    [\n"
            "                        Array(\n"
            "                            [\n"
            "                                Int(\n"
            "                                    -1,\n"
            "                                ),\n"
            "                            ],\n"
            "                        ),\n"
            "                    ],\n"
            "                ),\n"
            "            ],\n"
            "        ),\n"
            "        \"z\": Object(\n"
            "            {\n"
            "                \"n\": Null,\n"
            "            },\n"
            "        ),\n"
            "    },\n"
            "}");
}

TEST(DebugTextVertex, LookupOutcome) {
  // A lookup result prints as Ok or Err around the text of what it holds, in both forms.
  const std::expected<Vertex, CoreError> found = bare_vertex();
  const std::string vertex_compact = compact(*found);
  EXPECT_EQ(compact(found), "Ok(" + vertex_compact + ")");

  // The vertex's own lines, each four spaces further in, then "," and ")" alone.
  std::string indented = "Ok(\n";
  const std::string vertex_lines = multi_line(*found);
  std::size_t start = 0;
  // Splits the text at line feeds. For the last line find gives npos, which min turns into the
  // size, so that line gets the comma and start moves past the end. With "a\nb", of size 3, the
  // first turn ends at 1 and adds a line feed; the second ends at 3, adds ",\n" and sets start to
  // 4, which stops the loop.
  while (start <= vertex_lines.size()) {
    const std::size_t end = std::min(vertex_lines.find('\n', start), vertex_lines.size());
    indented += "    " + vertex_lines.substr(start, end - start);
    indented += end == vertex_lines.size() ? ",\n" : "\n";
    start = end + 1;
  }
  indented += ")";
  // The expected text is built from the vertex's own output, so this checks the wrapping and
  // leaves the field layout to the vertex tests.
  EXPECT_EQ(multi_line(found), indented);

  const std::expected<Vertex, CoreError> missing =
      std::unexpected(CoreError(error::VertexNotFound{kId}));
  EXPECT_EQ(compact(missing), "Err(VertexNotFound(VertexId(0123456789abcdef)))");
  EXPECT_EQ(multi_line(missing),
            "Err(\n"
            "    VertexNotFound(\n"
            "        VertexId(0123456789abcdef),\n"
            "    ),\n"
            ")");

  const std::expected<Vertex, CoreError> refused =
      std::unexpected(CoreError(error::Ipc{ipc_phase::JsonRpcError{-32601}, "a\nb"}));
  EXPECT_EQ(compact(refused), R"(Err(Ipc { phase: JsonRpcError(-32601), message: "a\nb" }))");
  EXPECT_EQ(multi_line(refused),
            "Err(\n"
            "    Ipc {\n"
            "        phase: JsonRpcError(\n"
            "            -32601,\n"
            "        ),\n"
            "        message: \"a\\nb\",\n"
            "    },\n"
            ")");
}

TEST(DebugTextCoreError, Compact) {
  const SessionId sid = session(kSessionUuid);
  // The shape belongs to the kind of error: one unnamed value goes into parentheses, named fields
  // go into braces, and Cancelled stands bare. SliceExpired carries its slice as text and prints
  // it quoted, while SliceNotFound carries an id and prints it as one. The InvalidProof row needs
  // the raw literal delimiter x, because its message has a closing parenthesis directly before a
  // quote, which would end a plain raw literal early.
  const std::pair<CoreError, std::string_view> cases[] = {
      {error::Config{"bad"}, R"(Config("bad"))"},
      {error::InvalidConfig{"port", "not a number"},
       R"(InvalidConfig { key: "port", reason: "not a number" })"},
      {error::SessionNotFound{sid}, "SessionNotFound(SessionId(01234567-89ab-7def-8123-456789abcdef))"},
      {error::SessionExists{sid}, "SessionExists(SessionId(01234567-89ab-7def-8123-456789abcdef))"},
      {error::SessionNotActive{sid, "Resolved"},
       R"(SessionNotActive { session_id: SessionId(01234567-89ab-7def-8123-456789abcdef), state: "Resolved" })"},
      {error::SessionLimitExceeded{sid, "L", 7},
       "SessionLimitExceeded { session_id: SessionId(01234567-89ab-7def-8123-456789abcdef), "
       R"(limit: "L", value: 7 })"},
      {error::VertexNotFound{id_filled(0xab)}, "VertexNotFound(VertexId(abababababababab))"},
      {error::ParentNotFound{kId}, "ParentNotFound(VertexId(0123456789abcdef))"},
      {error::HashMismatch{"a", "b"}, R"(HashMismatch { expected: "a", actual: "b" })"},
      {error::SignatureRequired{"SessionEnd"}, R"(SignatureRequired("SessionEnd"))"},
      {error::InvalidProof{"position 3 out of bounds (len: 2)"},
       R"x(InvalidProof("position 3 out of bounds (len: 2)"))x"},
      {error::RootMismatch{"x", "y"}, R"(RootMismatch { expected: "x", actual: "y" })"},
      {error::SliceNotFound{slice(kSliceUuid)},
       "SliceNotFound(SliceId(0191c4de-7b2a-7f3e-9a41-5c2d8e6f0a1b))"},
      {error::SliceAlreadyResolved{slice(kSliceUuid)},
       "SliceAlreadyResolved(SliceId(0191c4de-7b2a-7f3e-9a41-5c2d8e6f0a1b))"},
      {error::SliceExpired{"s-1"}, R"(SliceExpired { slice_id: "s-1" })"},
      {error::SliceModeNotAllowed{"Loan", "reslice"},
       R"(SliceModeNotAllowed { mode: "Loan", operation: "reslice" })"},
      {error::MissingAttestation{"notary"}, R"(MissingAttestation { attester: "notary" })"},
      {error::CapabilityProvider{"crypto", "down"},
       R"(CapabilityProvider { capability: "crypto", message: "down" })"},
      {error::Ipc{ipc_phase::JsonRpcError{-32601}, "Method not found"},
       R"(Ipc { phase: JsonRpcError(-32601), message: "Method not found" })"},
      {error::Ipc{ipc_phase::HttpStatus{404}, "not found"},
       R"(Ipc { phase: HttpStatus(404), message: "not found" })"},
      {error::Ipc{ipc_phase::InvalidJson{}, ""}, R"(Ipc { phase: InvalidJson, message: "" })"},
      {error::Internal{"Failed to deserialize vertex: \"x\""},
       R"(Internal("Failed to deserialize vertex: \"x\""))"},
      {error::Timeout{5000}, "Timeout(5000)"},
      {error::Cancelled{}, "Cancelled"},
      {error::StoreLimitExceeded{2, 1}, "StoreLimitExceeded { bytes: 2, limit: 1 }"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(compact(error), text);
}

TEST(DebugTextCoreError, MultiLine) {
  // A single number or text in parentheses moves to its own line too, so Timeout takes three lines
  // where Cancelled stays on one. The two Ipc rows differ in the phase: JsonRpcError has a value
  // and opens a level, Connect has none and stays beside its field name.
  const std::pair<CoreError, std::string_view> cases[] = {
      {error::Cancelled{}, "Cancelled"},
      {error::Timeout{5000}, "Timeout(\n    5000,\n)"},
      {error::Storage{"disk"}, "Storage(\n    \"disk\",\n)"},
      {error::InvalidConfig{"port", "nan"},
       "InvalidConfig {\n    key: \"port\",\n    reason: \"nan\",\n}"},
      {error::Ipc{ipc_phase::JsonRpcError{-32601}, "Method not found"},
       "Ipc {\n"
       "    phase: JsonRpcError(\n"
       "        -32601,\n"
       "    ),\n"
       "    message: \"Method not found\",\n"
       "}"},
      {error::Ipc{ipc_phase::Connect{}, "refused"},
       "Ipc {\n    phase: Connect,\n    message: \"refused\",\n}"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(multi_line(error), text);
}

TEST(DebugTextCoreError, IpcPhase) {
  // The phases that carry a number show it in parentheses, sign included; the rest are bare names.
  // They print the same here as inside an Ipc error.
  const std::pair<IpcPhase, std::string_view> cases[] = {
      {ipc_phase::Connect{}, "Connect"},          {ipc_phase::Write{}, "Write"},
      {ipc_phase::Read{}, "Read"},                {ipc_phase::InvalidJson{}, "InvalidJson"},
      {ipc_phase::HttpStatus{502}, "HttpStatus(502)"}, {ipc_phase::NoResult{}, "NoResult"},
      {ipc_phase::JsonRpcError{-32000}, "JsonRpcError(-32000)"},
  };
  for (const auto& [phase, text] : cases) EXPECT_EQ(compact(phase), text);
  EXPECT_EQ(multi_line(IpcPhase{ipc_phase::HttpStatus{502}}), "HttpStatus(\n    502,\n)");
}

TEST(DebugTextWriter, AppendsAfterExistingText) {
  std::string line = "get_vertex result: ";
  // The writer is built over the string and its output appears there without a further step, so
  // the string has to outlive the writer. Existing text is kept, which lets a caller put a label
  // in front.
  DebugWriter w{line, false};
  write_debug(w, CoreError(error::Cancelled{}));
  EXPECT_EQ(line, "get_vertex result: Cancelled");
}

}  // namespace debug_text_test
}  // namespace dravolumen::core
