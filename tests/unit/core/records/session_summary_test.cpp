/*
 * Checks the two JSON forms of a session summary against each other and against literal text. The
 * writer form comes from commit_session_params, keeps declaration order and wraps the summary in
 * an object; the value form is built as a JSON value and serializes with sorted keys. Fixtures
 * supply an empty and a full summary, and short placeholders in the expected text are expanded
 * into the long hash arrays. The helpers that name a role and summarize an agent are tested at the
 * end.
 */
#include "core/records/session_summary.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/model/forms/event_type_json.hpp"
#include "core/codec/json.hpp"
#include "core/base/uuid.hpp"
#include "unit/core/test_support.hpp"

namespace dravolumen::core {
namespace session_summary_test {

using testing::id_filled;
using testing::parsed;

Hash32 filled(std::uint8_t byte) {
  Hash32 h;
  h.fill(byte);
  return h;
}

// The id form of a hash filled with `byte`: [b,b,...] with 32 elements.
std::string hash_json(std::uint8_t byte) { return testing::repeated(32, std::to_string(byte)); }

// `text` with each "#n#" replaced by the id form of a hash filled with n (n below 10).
std::string expand(std::string text) {
  // For example, "#3#" turns into an array of 32 threes. The two marks around the digit keep the
  // token from matching ordinary digits in the text.
  for (char n = '0'; n <= '9'; ++n) {
    const std::string token = std::string("#") + n + "#";
    // The search restarts from the beginning after each replacement. It still ends, because the
    // inserted array contains no "#" and every pass removes one token.
    for (std::size_t pos; (pos = text.find(token)) != std::string::npos;) {
      text.replace(pos, token.size(), hash_json(static_cast<std::uint8_t>(n - '0')));
    }
  }
  return text;
}

// The result includes the outer "summary" object, which value_text below does not have;
// comparisons between the two must unwrap it first.
std::string writer_text(const SessionSummary& summary) { return commit_session_params(summary); }
std::string value_text(const SessionSummary& summary) { return json::serialize(summary.to_json_value()); }

// Leaves results, agents and attestations empty, so a test can add the single entry it is about
// and search for its text.
SessionSummary empty_summary() {
  SessionSummary s;
  s.session_id = SessionId{*parse_uuid("0190f3a2-7c41-7d2e-9a61-3b5c0e8f1d24")};
  s.session_type = "\"General\"";
  s.created_at = Timestamp{1000};
  s.resolved_at = Timestamp{2000};
  s.outcome = outcome::Success{};
  s.merkle_root = filled(1);
  s.vertex_count = 0;
  s.payload_bytes = 0;
  return s;
}

// Pairs each optional with its opposite: one result has a payload reference and the other none,
// one agent has left and the other has not. Both the null and the filled form are thus expected in
// the same text.
SessionSummary full_summary() {
  SessionSummary s = empty_summary();
  s.vertex_count = 2;
  s.payload_bytes = 512;
  // The key is a shortened id, 16 hex digits standing for 8 of the 32 bytes. This event has no
  // fields, so its value is a plain string, while the join event below becomes an object around
  // its role.
  s.results.push_back(SummaryResult{
      .result_type = "session_start",
      .key = id_filled(2).short_hex(),
      .value = event_type_to_json_value(event::SessionStart{}),
      .source_vertex = id_filled(2),
      .payload_ref = PayloadRef{filled(3), 7},
  });
  s.results.push_back(SummaryResult{
      .result_type = "agent_join",
      .key = id_filled(5).short_hex(),
      .value = event_type_to_json_value(event::AgentJoin{role::Owner{}}),
      .source_vertex = id_filled(5),
      .payload_ref = std::nullopt,
  });
  // An absent leaving time is written as "left_at":null in both forms here, unlike in the
  // dehydration summary, where the member is left out.
  s.agents.push_back(SummaryAgent{
      .agent = Did("did:key:a"), .joined_at = Timestamp{1000}, .left_at = std::nullopt, .event_count = 3, .role = "owner"});
  s.agents.push_back(SummaryAgent{
      .agent = Did("did:key:b"), .joined_at = Timestamp{1100}, .left_at = Timestamp{1900}, .event_count = 0, .role = "Auditor"});
  s.attestations.push_back(Attestation{
      .attester = Did("did:key:signer"),
      .statement = attestation_statement::Custom{"audit", filled(4)},
      .signature = Signature(Bytes{1, 2}),
      .witnessed_at = Timestamp{3000},
      .verified = true,
  });
  return s;
}

TEST(SessionSummary, WriterFormKeepsDeclarationOrderInsideTheSummaryWrapper) {
  // Order is what tells this text from the sorted one: session_id opens the summary, and
  // statement_type stands before data.
  const std::string expected = expand(
      R"({"summary":{"session_id":"0190f3a2-7c41-7d2e-9a61-3b5c0e8f1d24","session_type":"\"General\"",)"
      R"("created_at":1000,"resolved_at":2000,"outcome":"Success","merkle_root":#1#,"vertex_count":2,)"
      R"("payload_bytes":512,"results":[)"
      R"({"result_type":"session_start","key":"0202020202020202","value":"SessionStart","source_vertex":#2#,)"
      R"("payload_ref":{"hash":#3#,"size":7}},)"
      R"({"result_type":"agent_join","key":"0505050505050505","value":{"AgentJoin":{"role":"Owner"}},)"
      R"("source_vertex":#5#,"payload_ref":null}],)"
      R"("agents":[{"agent":"did:key:a","joined_at":1000,"left_at":null,"event_count":3,"role":"owner"},)"
      R"({"agent":"did:key:b","joined_at":1100,"left_at":1900,"event_count":0,"role":"Auditor"}],)"
      R"("attestations":[{"attester":"did:key:signer","statement":{"Custom":{"statement_type":"audit","data":#4#}},)"
      R"("signature":[1,2],"witnessed_at":3000,"verified":true}]}})");
  EXPECT_EQ(writer_text(full_summary()), expected);
}

TEST(SessionSummary, ValueFormSortsEveryObjectByKey) {
  // Sorting reaches nested objects too, so data now comes before statement_type. Arrays keep their
  // order, and agent a still precedes agent b.
  const std::string expected = expand(
      R"({"agents":[{"agent":"did:key:a","event_count":3,"joined_at":1000,"left_at":null,"role":"owner"},)"
      R"({"agent":"did:key:b","event_count":0,"joined_at":1100,"left_at":1900,"role":"Auditor"}],)"
      R"("attestations":[{"attester":"did:key:signer","signature":[1,2],)"
      R"("statement":{"Custom":{"data":#4#,"statement_type":"audit"}},"verified":true,"witnessed_at":3000}],)"
      R"("created_at":1000,"merkle_root":#1#,"outcome":"Success","payload_bytes":512,"resolved_at":2000,)"
      R"("results":[{"key":"0202020202020202","payload_ref":{"hash":#3#,"size":7},"result_type":"session_start",)"
      R"("source_vertex":#2#,"value":"SessionStart"},)"
      R"({"key":"0505050505050505","payload_ref":null,"result_type":"agent_join","source_vertex":#5#,)"
      R"("value":{"AgentJoin":{"role":"Owner"}}}],)"
      R"("session_id":"0190f3a2-7c41-7d2e-9a61-3b5c0e8f1d24","session_type":"\"General\"","vertex_count":2})");
  EXPECT_EQ(value_text(full_summary()), expected);
}

TEST(SessionSummary, BothFormsParseToTheSameValue) {
  // Adds values that are easy to damage on the way through JSON: quotes inside the reason, bytes
  // of 0xff, and the largest 64-bit time, which does not fit a signed integer.
  SessionSummary failure = full_summary();
  failure.outcome = outcome::Failure{"disk \"full\""};
  failure.attestations.push_back(Attestation{
      .attester = Did("did:key:x"),
      .statement = attestation_statement::Result{"k", filled(9)},
      .signature = Signature(Bytes(64, 0xff)),
      .witnessed_at = Timestamp{UINT64_MAX},
      .verified = false,
  });
  for (const SessionSummary& s : {empty_summary(), full_summary(), failure}) {
    const boost::json::value writer = parsed(writer_text(s));
    ASSERT_TRUE(writer.is_object());
    // The size check makes sure that nothing else is sent next to the summary.
    ASSERT_EQ(writer.as_object().size(), 1u);
    // Equality of JSON objects ignores member order, so this compares content alone and leaves the
    // order to the text check below.
    EXPECT_EQ(writer.as_object().at("summary"), parsed(value_text(s)));
    // Sorting the writer form's members gives exactly the value form's text.
    EXPECT_EQ(json::serialize(writer.as_object().at("summary")), value_text(s));
  }
}

TEST(SessionSummary, EmptyListsAreWrittenAsEmptyArraysInBothForms) {
  const std::string writer = writer_text(empty_summary());
  // The two closing braces end the summary and its wrapper, so attestations must be the last
  // member.
  EXPECT_TRUE(writer.ends_with(R"("results":[],"agents":[],"attestations":[]}})")) << writer;
  const std::string value = value_text(empty_summary());
  // In key order agents and attestations come first, and results falls in the middle, so it is
  // searched for separately.
  EXPECT_TRUE(value.starts_with(R"({"agents":[],"attestations":[],)")) << value;
  EXPECT_NE(value.find(R"("results":[],)"), std::string::npos) << value;
}

TEST(SessionSummary, OutcomeIsANameOrAFailureObject) {
  // A failure is a nested object here, not the debug text used in the dehydration summary. One
  // expected string serves both forms, because neither object has more than one member to sort.
  const std::pair<SessionOutcome, std::string_view> cases[] = {
      {outcome::Success{}, R"("outcome":"Success")"},
      {outcome::Failure{"disk full"}, R"("outcome":{"Failure":{"reason":"disk full"}})"},
      {outcome::Failure{"a\"b"}, R"("outcome":{"Failure":{"reason":"a\"b"}})"},
      {outcome::Timeout{}, R"("outcome":"Timeout")"},
      {outcome::Cancelled{}, R"("outcome":"Cancelled")"},
      {outcome::Rollback{}, R"("outcome":"Rollback")"},
  };
  for (const auto& [outcome, member] : cases) {
    SessionSummary s = empty_summary();
    s.outcome = outcome;
    EXPECT_NE(writer_text(s).find(member), std::string::npos) << member;
    EXPECT_NE(value_text(s).find(member), std::string::npos) << member;
  }
}

TEST(SessionSummary, StatementsInBothForms) {
  // Keeps a separate text per form, though they differ only for Custom. The other statements have
  // a single member or, like key and value_hash, are already in sorted order.
  struct Case {
    AttestationStatement statement;
    std::string writer;
    std::string value;
  };
  const Case cases[] = {
      {attestation_statement::SessionSummary{filled(6)}, R"({"SessionSummary":{"summary_hash":#6#}})",
       R"({"SessionSummary":{"summary_hash":#6#}})"},
      {attestation_statement::MerkleRoot{filled(7)}, R"({"MerkleRoot":{"root":#7#}})",
       R"({"MerkleRoot":{"root":#7#}})"},
      {attestation_statement::Result{"r1", filled(8)}, R"({"Result":{"key":"r1","value_hash":#8#}})",
       R"({"Result":{"key":"r1","value_hash":#8#}})"},
      {attestation_statement::Custom{"t", filled(0)}, R"({"Custom":{"statement_type":"t","data":#0#}})",
       R"({"Custom":{"data":#0#,"statement_type":"t"}})"},
  };
  for (const Case& c : cases) {
    SessionSummary s = empty_summary();
    s.attestations.push_back(Attestation{Did("did:key:s"), c.statement, Signature(), Timestamp{5}, true});
    // In declaration order the signature directly follows the statement, and an empty one is
    // written as [].
    EXPECT_NE(writer_text(s).find(R"("statement":)" + expand(c.writer) + R"(,"signature":[],)"), std::string::npos)
        << c.writer;
    // In sorted order the signature comes before the statement, so only a comma can be expected
    // after it.
    EXPECT_NE(value_text(s).find(R"("statement":)" + expand(c.value) + ","), std::string::npos) << c.value;
    // The standalone conversion must give the same text as the statement embedded in a summary.
    EXPECT_EQ(json::serialize(attestation_statement_to_json_value(c.statement)), expand(c.value));
  }
}

TEST(SessionSummary, SignatureIsOneIntegerPerByte) {
  SessionSummary s = empty_summary();
  // The byte 200 is above 127, so reading it as a signed value would show up as -56.
  s.attestations.push_back(
      Attestation{Did("did:key:s"), attestation_statement::MerkleRoot{}, Signature(Bytes(64, 200)), Timestamp{}, true});
  const std::string signature = R"("signature":)" + testing::repeated(64, "200");
  EXPECT_NE(writer_text(s).find(signature + ","), std::string::npos);
  EXPECT_NE(value_text(s).find(signature + ","), std::string::npos);
}

TEST(SessionSummary, GeneralSessionTypeIsAnEscapedQuotedWord) {
  // Nine characters of text: the word between two double quotes.
  ASSERT_EQ(empty_summary().session_type.size(), 9u);
  EXPECT_NE(writer_text(empty_summary()).find(R"("session_type":"\"General\"")"), std::string::npos);
  SessionSummary gaming = empty_summary();
  // The session type is itself JSON text carried as a string, so its quotes are escaped and it
  // does not become a nested object.
  gaming.session_type = R"({"Gaming":{"game_id":"g1"}})";
  EXPECT_NE(writer_text(gaming).find(R"("session_type":"{\"Gaming\":{\"game_id\":\"g1\"}}")"), std::string::npos);
}

TEST(AgentRoleName, LowerCaseNamesAndCustomTextUnchanged) {
  // The mapping cannot be reversed: the built-in owner and a custom role called "owner" give the
  // same name. An empty custom name stays empty and gets no substitute.
  const std::pair<AgentRole, std::string_view> cases[] = {
      {role::Owner{}, "owner"},
      {role::Participant{}, "participant"},
      {role::Observer{}, "observer"},
      {role::Custom{"Auditor"}, "Auditor"},
      {role::Custom{"owner"}, "owner"},
      {role::Custom{""}, ""},
  };
  for (const auto& [role, name] : cases) EXPECT_EQ(agent_role_name(role), name);
}

TEST(SummarizeAgent, MissingJoinTimeIsTheSessionsCreationTime) {
  const Did agent("did:key:z");
  const Timestamp created{42};
  // With no join time recorded, the creation time 42 is used. The missing leaving time has no such
  // fallback and stays absent.
  EXPECT_EQ(summarize_agent(agent, AgentTally{std::nullopt, std::nullopt, 4, role::Custom{"Judge"}}, created),
            (SummaryAgent{agent, created, std::nullopt, 4, "Judge"}));
  // A recorded join time of 50 takes precedence over the creation time.
  EXPECT_EQ(summarize_agent(agent, AgentTally{Timestamp{50}, Timestamp{60}, 1, role::Observer{}}, created),
            (SummaryAgent{agent, Timestamp{50}, Timestamp{60}, 1, "observer"}));
}

}  // namespace session_summary_test
}  // namespace dravolumen::core
