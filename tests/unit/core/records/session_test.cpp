/*
 * Checks how session records are built, flattened into a view and written as JSON and debug text.
 * Session::make turns a config into a live session, SessionInfo::from_session copies that into a
 * flat view, and the writers take the view or one of its variant members. Two JSON forms are
 * compared: the value form, whose keys come out sorted, and the direct text form, which keeps
 * declaration order. Expected output is spelled out in full, so a change of key order, spacing or
 * number format fails a test. The tests share constants and builder functions but no mutable
 * state, so they can run in any order.
 */
#include "core/records/session.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/codec/json.hpp"
#include "core/records/forms/record_debug_text.hpp"
#include "core/records/forms/session_json.hpp"
#include "core/base/uuid.hpp"
#include "unit/core/test_support.hpp"

namespace dravolumen::core {
namespace session_test {

using testing::id_filled;
using testing::parsed;

// Serves both as parser input and as expected output, so it must stay in the form the writers
// produce: lower case, with hyphens.
constexpr std::string_view kSessionText = "01234567-89ab-7def-8123-456789abcdef";

// The parse result is dereferenced without a check, so kSessionText has to remain a valid UUID.
SessionId session_id() { return SessionId{*parse_uuid(kSessionText)}; }

// Gives the JSON text of a 32-byte id whose bytes all equal the argument: ids_json(2) is an array
// of 32 twos with no spaces, matching the compact style of the serializer.
std::string ids_json(std::uint8_t byte) {
  std::string out = "[";
  // The comma goes in front of every number but the first, which avoids a trailing one.
  // std::to_string promotes the byte to int, so it is written as a decimal number and not as a
  // character.
  for (int i = 0; i < 32; ++i) out += (i ? "," : "") + std::to_string(byte);
  return out + "]";
}

// A view that carries something in every member.
SessionInfo example_info() {
  // Genesis is filled with ones and frontier with twos, so output that swaps the two lists can't
  // pass. C++ requires designated initializers to follow declaration order, which is the order the
  // direct JSON text and the debug text must show. Tests that need another value change one member
  // of the returned copy.
  return SessionInfo{
      .id = session_id(),
      .session_type = session_type::Gaming{"g1"},
      .state = session_state::Paused{"lunch"},
      .vertex_count = 3,
      .created_at = Timestamp{5},
      .description = "d",
      .agents = {Did("did:key:a")},
      .genesis = {id_filled(1)},
      .frontier = {id_filled(2)},
  };
}

// All checks read the copy, so a member lost or changed in copying fails here just as a wrong
// default would.
TEST(SessionConfig, MakeGivesTheDefaultsAndCopiesKeepThem) {
  const SessionConfig config = SessionConfig::make(session_type::Experiment{"p"});
  const SessionConfig copy = config;  // NOLINT: the copy is what is checked
  EXPECT_EQ(copy.session_type, SessionType(session_type::Experiment{"p"}));
  EXPECT_EQ(copy.description, std::nullopt);
  // Duration takes seconds first and nanoseconds second, so the default lifetime is one hour.
  EXPECT_EQ(copy.ttl, (Duration{3600, 0}));
  EXPECT_EQ(copy.max_vertices, 100000u);
  EXPECT_EQ(copy.max_payload_bytes, 1073741824u);
  EXPECT_TRUE(copy.tags.empty());
  EXPECT_EQ(copy.owner.view(), "did:key:anonymous");
  // No list at all is a different value from an empty list: an optional holding an empty list
  // would fail this comparison.
  EXPECT_EQ(copy.allowed_agents, std::nullopt);
  EXPECT_FALSE(copy.require_signatures);
  EXPECT_TRUE(copy.track_provenance);
}

// Compares addresses, not characters. Two configs made separately must point at the same owner
// text, so equal but separately stored strings would fail.
TEST(SessionConfig, DefaultAgentIsOneSharedText) {
  const SessionConfig a = SessionConfig::make(session_type::General{});
  const SessionConfig b = SessionConfig::make(session_type::General{});
  EXPECT_EQ(a.owner.view().data(), b.owner.view().data());
  // Taking the address twice shows that default_agent returns a reference to one lasting object
  // and doesn't build a new one for each call.
  EXPECT_EQ(&SessionConfig::default_agent(), &SessionConfig::default_agent());
}

TEST(Session, MakeStartsActiveAndEmptyWithAFreshV7Id) {
  SessionConfig config = SessionConfig::make(session_type::General{});
  // A value that differs from the default lets the later config comparison show that make keeps
  // the caller's config.
  config.description = "x";
  // Read before make runs, so it is a lower bound for created_at. The check below allows equality
  // because two clock readings in a row may be the same.
  const Timestamp before = Timestamp::now();
  const Session a = Session::make(config);
  const Session b = Session::make(config);
  // Both sessions come from the same config, so the difference has to come from the id that make
  // generates.
  EXPECT_NE(a.id, b.id);
  // A UUID keeps its version in the high four bits of byte 6. The shift drops the low four bits: a
  // byte of 0x7d gives 7.
  EXPECT_EQ(a.id.uuid.data[6] >> 4, 7) << "version 7";
  EXPECT_GE(a.created_at, before);
  EXPECT_EQ(a.state, SessionState(session_state::Active{}));
  EXPECT_EQ(a.config, config);
  EXPECT_TRUE(a.agents.empty());
  EXPECT_TRUE(a.genesis.empty());
  EXPECT_TRUE(a.frontier.empty());
  EXPECT_EQ(a.vertex_count, 0u);
  EXPECT_EQ(a.payload_bytes, 0u);
}

// The view is flat: session_type and description come out of the session's config, while the id,
// state, counts and sets come from the session itself.
TEST(SessionInfo, FromSessionCopiesTheViewAndKeepsSetOrder) {
  Session session = Session::make(SessionConfig::make(session_type::Custom{"mesh"}));
  session.config.description = "desc";
  session.state = session_state::Resolving{Timestamp{9}};
  session.vertex_count = 4;
  // Inserted out of alphabetical order on purpose. A container that sorts would put "did:key:a"
  // first, and the vector comparison below would fail.
  session.agents.insert(Did("did:key:z"));
  session.agents.insert(Did("did:key:a"));
  session.genesis.insert(id_filled(9));
  session.frontier.insert(id_filled(7));
  // The same check for vertex ids: 7 goes in before 3, and the view must list them that way round.
  session.frontier.insert(id_filled(3));

  const SessionInfo info = SessionInfo::from_session(session);
  EXPECT_EQ(info.id, session.id);
  EXPECT_EQ(info.session_type, SessionType(session_type::Custom{"mesh"}));
  EXPECT_EQ(info.state, session.state);
  EXPECT_EQ(info.vertex_count, 4u);
  EXPECT_EQ(info.created_at, session.created_at);
  EXPECT_EQ(info.description, "desc");
  EXPECT_EQ(info.agents, (std::vector<Did>{Did("did:key:z"), Did("did:key:a")}));
  EXPECT_EQ(info.genesis, std::vector<VertexId>{id_filled(9)});
  EXPECT_EQ(info.frontier, (std::vector<VertexId>{id_filled(7), id_filled(3)}));
}

TEST(SessionInfoJson, FreshGeneralSessionListsKeysSorted) {
  Session session = Session::make(SessionConfig::make(session_type::General{}));
  // make stamps the current time, so it is replaced with a fixed number. The generated id is left
  // alone and spliced into the expected text instead.
  session.created_at = Timestamp{42};
  const std::string text = json::serialize(session_info_to_json_value(SessionInfo::from_session(session)));
  // An absent description is written as null and empty sets as [], so the key set stays the same
  // for a bare session. Variants without members, here General and Active, become plain strings.
  EXPECT_EQ(text, "{\"agents\":[],\"created_at\":42,\"description\":null,\"frontier\":[],\"genesis\":[],"
                  "\"id\":\"" + session.id.to_string() +
                      "\",\"session_type\":\"General\",\"state\":\"Active\",\"vertex_count\":0}");
}

TEST(SessionInfoJson, IdsAreArraysOfNumbersNeverHex) {
  SessionInfo info = example_info();
  // A zero-filled id must still be written as 32 numbers, neither shortened nor replaced by null.
  info.genesis = {id_filled(0)};
  const std::string text = json::serialize(session_info_to_json_value(info));
  // Variants with members become an object with one key, the variant name, whose value holds the
  // members: Gaming{"g1"} gives {"Gaming":{"game_id":"g1"}}.
  EXPECT_EQ(text,
            "{\"agents\":[\"did:key:a\"],\"created_at\":5,\"description\":\"d\",\"frontier\":[" + ids_json(2) +
                "],\"genesis\":[" + ids_json(0) + "],\"id\":\"" + std::string(kSessionText) +
                "\",\"session_type\":{\"Gaming\":{\"game_id\":\"g1\"}},\"state\":{\"Paused\":{\"reason\":"
                "\"lunch\"}},\"vertex_count\":3}");
}

TEST(SessionInfoJson, DeclarationOrderTextKeepsMemberOrder) {
  SessionInfo info = example_info();
  // The braces for the middle member of CommitRef give a zeroed hash, which is why the expected
  // text uses ids_json(0).
  info.state = session_state::Committed{CommitRef{"sp", {}, 7}, Timestamp{8}};
  const std::string zeros = ids_json(0);
  // Nested objects keep declaration order too: spine_id comes before entry_hash here, while the
  // sorted value form puts entry_hash first.
  EXPECT_EQ(session_info_json_text(info),
            "{\"id\":\"" + std::string(kSessionText) +
                "\",\"session_type\":{\"Gaming\":{\"game_id\":\"g1\"}},\"state\":{\"Committed\":{\"commit_ref\":"
                "{\"spine_id\":\"sp\",\"entry_hash\":" + zeros + ",\"index\":7},\"committed_at\":8}},"
                "\"vertex_count\":3,\"created_at\":5,\"description\":\"d\",\"agents\":[\"did:key:a\"],"
                "\"genesis\":[" + ids_json(1) + "],\"frontier\":[" + ids_json(2) + "]}");
  const SessionInfo both[] = {info, info};
  // The list text is the single texts joined by a bare comma inside brackets, so each element must
  // look exactly as it does when written alone.
  EXPECT_EQ(session_info_list_json_text(both),
            "[" + session_info_json_text(info) + "," + session_info_json_text(info) + "]");
  EXPECT_EQ(session_info_list_json_text({}), "[]");
}

TEST(SessionStateJson, EveryVariantHasItsValueForm) {
  // The texts are std::string and not std::string_view because the Committed row is concatenated
  // at run time, and a view of that temporary would dangle. The Expired row uses 2^64 - 1, which
  // must come out with all its digits: a signed conversion would make it negative and a double
  // would round it.
  const std::pair<SessionState, std::string> cases[] = {
      {session_state::Active{}, "\"Active\""},
      {session_state::Paused{"r"}, "{\"Paused\":{\"reason\":\"r\"}}"},
      {session_state::Resolving{Timestamp{1}}, "{\"Resolving\":{\"started_at\":1}}"},
      {session_state::Committed{CommitRef{"s", {}, 2}, Timestamp{3}},
       "{\"Committed\":{\"commit_ref\":{\"entry_hash\":" + ids_json(0) +
           ",\"index\":2,\"spine_id\":\"s\"},\"committed_at\":3}}"},
      {session_state::Discarded{discard_reason::LimitExceeded{"max_vertices"}, Timestamp{4}},
       "{\"Discarded\":{\"discarded_at\":4,\"reason\":{\"LimitExceeded\":{\"limit\":\"max_vertices\"}}}}"},
      {session_state::Discarded{discard_reason::Timeout{}, Timestamp{5}},
       "{\"Discarded\":{\"discarded_at\":5,\"reason\":\"Timeout\"}}"},
      {session_state::Expired{Timestamp{18446744073709551615ULL}},
       "{\"Expired\":{\"expired_at\":18446744073709551615}}"},
  };
  for (const auto& [state, text] : cases) EXPECT_EQ(json::serialize(session_state_to_json_value(state)), text);
}

TEST(SessionTypeJson, WritesEveryVariant) {
  // Each text is used in both directions, as the expected output of the writer and as input for
  // the reader, so the two can't drift apart.
  const std::pair<SessionType, std::string_view> cases[] = {
      {session_type::Gaming{"g"}, "{\"Gaming\":{\"game_id\":\"g\"}}"},
      {session_type::Experiment{"p"}, "{\"Experiment\":{\"protocol_id\":\"p\"}}"},
      {session_type::Collaboration{"w"}, "{\"Collaboration\":{\"workspace_id\":\"w\"}}"},
      {session_type::General{}, "\"General\""},
      {session_type::Custom{"d"}, "{\"Custom\":{\"domain\":\"d\"}}"},
  };
  for (const auto& [type, text] : cases) {
    EXPECT_EQ(json::serialize(session_type_to_json_value(type)), text);
    auto back = deserialize_session_type_entry(parsed(text));
    // ASSERT leaves the test on failure, so the dereference below runs only when a value is
    // present. The text in the message tells which row failed.
    ASSERT_TRUE(back) << text << ": " << back.error().message;
    EXPECT_EQ(*back, type);
  }
  // Reasons are checked in the writing direction. Only Timeout has no member and so becomes a
  // plain string.
  const std::pair<DiscardReason, std::string_view> reasons[] = {
      {discard_reason::Manual{"m"}, "{\"Manual\":{\"reason\":\"m\"}}"},
      {discard_reason::Timeout{}, "\"Timeout\""},
      {discard_reason::LimitExceeded{"l"}, "{\"LimitExceeded\":{\"limit\":\"l\"}}"},
      {discard_reason::Error{"e"}, "{\"Error\":{\"message\":\"e\"}}"},
  };
  for (const auto& [reason, text] : reasons) EXPECT_EQ(json::serialize(discard_reason_to_json_value(reason)), text);
}

TEST(SessionTypeJson, ReadingAcceptsAndRefusesExactly) {
  // Pairs an input with the exact error message it must give; an empty message marks input that
  // must be accepted. Rows cover a payload on the unit variant, a missing or mistyped payload,
  // zero or two keys, and a name in the wrong case. The last row shows that unknown keys beside
  // domain are ignored.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"{\"General\":{}}", "invalid type: map, expected unit"},
      {"{\"General\":3}", "invalid type: integer `3`, expected unit"},
      {"\"Gaming\"", "invalid type: unit variant, expected struct variant"},
      {"{\"Gaming\":{}}", "missing field `game_id`"},
      {"{\"Gaming\":{\"game_id\":5}}", "invalid type: integer `5`, expected a string"},
      {"{\"Gaming\":[\"g\"]}", "invalid type: sequence, expected struct variant"},
      {"{\"Gaming\":null}", "invalid type: null, expected struct variant"},
      {"{}", "invalid value: map, expected map with a single key"},
      {"{\"General\":null,\"Custom\":{\"domain\":\"d\"}}", "invalid value: map, expected map with a single key"},
      {"\"gaming\"",
       "unknown variant `gaming`, expected one of `Gaming`, `Experiment`, `Collaboration`, `General`, `Custom`"},
      {"null", "invalid type: null, expected string or map"},
      {"[\"General\"]", "invalid type: sequence, expected string or map"},
      {"{\"Custom\":{\"domain\":\"d\",\"x\":1,\"domain2\":[]}}", ""},
  };
  for (const auto& [text, message] : refused) {
    auto read = deserialize_session_type_entry(parsed(text));
    // The single accepted row carries extra keys, so comparing with Custom{"d"} shows that they
    // leave no trace in the result.
    if (message.empty()) {
      ASSERT_TRUE(read) << text << ": " << read.error().message;
      EXPECT_EQ(*read, SessionType(session_type::Custom{"d"}));
    } else {
      ASSERT_FALSE(read) << text;
      EXPECT_EQ(read.error().message, message) << text;
    }
  }
  // A unit variant may also be given as an object with a null payload, although the writer emits
  // the plain string. Any payload other than null, even {} or 3, is refused in the table above.
  EXPECT_EQ(deserialize_session_type_entry(parsed("{\"General\":null}")), SessionType(session_type::General{}));
  // The unknown key comes first and holds an array, so the reader has to skip a whole value and
  // still find game_id after it.
  EXPECT_EQ(deserialize_session_type_entry(parsed("{\"Gaming\":{\"note\":[1],\"game_id\":\"g\"}}")),
            SessionType(session_type::Gaming{"g"}));
  // A null pointer means that the name came without a payload, as in the plain string form.
  EXPECT_EQ(deserialize_session_type("General", nullptr), SessionType(session_type::General{}));
}

TEST(SessionDebug, InfoInBothForms) {
  const SessionInfo info = example_info();
  // The one-line form shows a VertexId as 16 hex digits, which is eight of its 32 bytes, while the
  // JSON forms write the id in full.
  EXPECT_EQ(debug_text(info),
            "SessionInfo { id: SessionId(01234567-89ab-7def-8123-456789abcdef), session_type: Gaming { game_id: "
            "\"g1\" }, state: Paused { reason: \"lunch\" }, vertex_count: 3, created_at: Timestamp(5ns), "
            "description: Some(\"d\"), agents: [Did(did:key:a)], genesis: [VertexId(0101010101010101)], "
            "frontier: [VertexId(0202020202020202)] }");
  // Passing true selects the indented form. Each level adds four spaces, every member ends with a
  // comma, and Some and non-empty lists open over several lines. Did, VertexId, SessionId and
  // Timestamp stay on one line.
  EXPECT_EQ(debug_text(info, true),
            "SessionInfo {\n"
            "    id: SessionId(01234567-89ab-7def-8123-456789abcdef),\n"
            "    session_type: Gaming {\n"
            "        game_id: \"g1\",\n"
            "    },\n"
            "    state: Paused {\n"
            "        reason: \"lunch\",\n"
            "    },\n"
            "    vertex_count: 3,\n"
            "    created_at: Timestamp(5ns),\n"
            "    description: Some(\n"
            "        \"d\",\n"
            "    ),\n"
            "    agents: [\n"
            "        Did(did:key:a),\n"
            "    ],\n"
            "    genesis: [\n"
            "        VertexId(0101010101010101),\n"
            "    ],\n"
            "    frontier: [\n"
            "        VertexId(0202020202020202),\n"
            "    ],\n"
            "}");
}

TEST(SessionDebug, StatesReasonsTypesAndLists) {
  // The hash inside CommitRef is printed as all 32 numbers, unlike the shortened VertexId. Strings
  // are quoted and escaped: the reason a "q" comes out with a backslash before each inner quote.
  const std::pair<SessionState, std::string_view> states[] = {
      {session_state::Active{}, "Active"},
      {session_state::Resolving{Timestamp{0}}, "Resolving { started_at: Timestamp(0ns) }"},
      {session_state::Committed{CommitRef{"s", {}, 1}, Timestamp{2}},
       "Committed { commit_ref: CommitRef { spine_id: \"s\", entry_hash: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
       "0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0], index: 1 }, committed_at: Timestamp(2ns) }"},
      {session_state::Discarded{discard_reason::Manual{"a \"q\""}, Timestamp{3}},
       "Discarded { reason: Manual { reason: \"a \\\"q\\\"\" }, discarded_at: Timestamp(3ns) }"},
      {session_state::Discarded{discard_reason::Timeout{}, Timestamp{3}},
       "Discarded { reason: Timeout, discarded_at: Timestamp(3ns) }"},
      {session_state::Expired{Timestamp{18446744073709551615ULL}},
       "Expired { expired_at: Timestamp(18446744073709551615ns) }"},
  };
  for (const auto& [state, text] : states) EXPECT_EQ(debug_text(state), text);
  EXPECT_EQ(debug_text(SessionType(session_type::General{})), "General");
  EXPECT_EQ(debug_text(DiscardReason(discard_reason::Error{"x"})), "Error { message: \"x\" }");

  // Starts from the full example and empties whatever can be empty, so the expected text differs
  // from the full form only in those members: None, [] and variants without braces.
  SessionInfo bare = example_info();
  bare.description.reset();
  bare.agents.clear();
  bare.genesis.clear();
  bare.frontier.clear();
  bare.session_type = session_type::General{};
  bare.state = session_state::Active{};
  const std::string one =
      "SessionInfo { id: SessionId(01234567-89ab-7def-8123-456789abcdef), session_type: General, state: Active, "
      "vertex_count: 3, created_at: Timestamp(5ns), description: None, agents: [], genesis: [], frontier: [] }";
  EXPECT_EQ(debug_text(bare), one);
  const std::vector<SessionInfo> list = {bare, bare};
  // Debug lists separate elements with a comma and a space, where the JSON list uses a comma
  // alone.
  EXPECT_EQ(debug_text(std::span<const SessionInfo>(list)), "[" + one + ", " + one + "]");
  EXPECT_EQ(debug_text(std::span<const SessionInfo>()), "[]");
  // An empty list stays on one line even in the indented form.
  EXPECT_EQ(debug_text(std::span<const SessionInfo>(), true), "[]");
}

}  // namespace session_test
}  // namespace dravolumen::core
