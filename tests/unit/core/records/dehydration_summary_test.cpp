/*
 * Pins the exact JSON text of a dehydration summary and the way its fields are derived from a
 * finished session. A shared session fixture goes through build_dehydration_summary, a test may
 * then add witnesses, and text_of serializes the result for comparison with a literal. Object
 * members come out sorted by key, and optional members that hold nothing are left out instead of
 * being written as null. The two witness builders are also compared on their own, field by field.
 */
#include "core/records/dehydration_summary.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "core/codec/json.hpp"
#include "core/base/uuid.hpp"

namespace dravolumen::core {
namespace dehydration_summary_test {

constexpr std::string_view kSession = "0190f3a2-7c41-7d2e-9a61-3b5c0e8f1d24";
const std::string kRootHex(64, '1');  // a root of 0x11 bytes

// created_at comes out as session_start (1000) and resolved_at as dehydrated_at (2000), so the
// distinct values expose a swap. The outcome is not set here; the expected text shows that its
// default is Success.
SessionSummary session_summary() {
  SessionSummary s;
  s.session_id = SessionId{*parse_uuid(kSession)};
  s.session_type = "\"General\"";
  s.created_at = Timestamp{1000};
  s.resolved_at = Timestamp{2000};
  s.merkle_root.fill(0x11);
  s.vertex_count = 4;
  s.payload_bytes = 512;
  return s;
}

// Tests compare this text literally, so a change in key order, escaping or number format makes
// them fail.
std::string text_of(const DehydrationSummary& d) { return json::serialize(d.to_json_value()); }

TEST(DehydrationSummary, SessionWithoutAgentsOrWitnessesLeavesTheOptionalMembersOut) {
  // The agents array is written even when empty, while agent_summaries and witnesses disappear
  // altogether.
  EXPECT_EQ(text_of(build_dehydration_summary(session_summary())),
            R"({"agents":[],"branch_count":0,"dehydrated_at":2000,"merkle_root":")" + kRootHex +
                R"(","outcome":"Success","payload_bytes":512,"session_id":"0190f3a2-7c41-7d2e-9a61-3b5c0e8f1d24",)"
                R"("session_start":1000,"session_type":"\"General\"","source_tarvel":"dravoLumen","vertex_count":4})");
}

TEST(DehydrationSummary, BuiltFromAFinishedDehydration) {
  SessionSummary s = session_summary();
  // The results reach the summary only as a count: three default-valued entries give a
  // branch_count of 3.
  s.results.resize(3);
  // An agent shows up twice, as a bare id in agents and as an object in agent_summaries. With no
  // leaving time, this object has no left_at member.
  s.agents.push_back(SummaryAgent{Did("did:key:a"), Timestamp{1000}, std::nullopt, 3, "owner"});
  s.agents.push_back(SummaryAgent{Did("did:key:b"), Timestamp{1100}, Timestamp{1900}, 0, "Auditor"});
  // The signature bytes 0x01 0xab become the evidence "01ab", and the attestation's own time
  // becomes witnessed_at.
  s.attestations.push_back(Attestation{Did("did:key:signer"), attestation_statement::SessionSummary{},
                                       Signature(Bytes{0x01, 0xab}), Timestamp{3000}, true});
  DehydrationSummary d = build_dehydration_summary(s);
  // The dehydration appends one witness per federated gate after the signatures.
  d.witnesses.push_back(federation_witness("gate-a", 5, Timestamp{900}));
  d.witnesses.push_back(federation_witness("gate-b", 1, Timestamp{950}));

  EXPECT_EQ(text_of(d),
            R"({"agent_summaries":[{"agent":"did:key:a","event_count":3,"joined_at":1000,"role":"owner"},)"
            R"({"agent":"did:key:b","event_count":0,"joined_at":1100,"left_at":1900,"role":"Auditor"}],)"
            R"("agents":["did:key:a","did:key:b"],"branch_count":3,"dehydrated_at":2000,"merkle_root":")" +
                kRootHex +
                R"(","outcome":"Success","payload_bytes":512,"session_id":"0190f3a2-7c41-7d2e-9a61-3b5c0e8f1d24",)"
                R"("session_start":1000,"session_type":"\"General\"","source_tarvel":"dravoLumen","vertex_count":4,)"
                R"("witnesses":[{"agent":"did:key:signer","algorithm":"ed25519","encoding":"hex","evidence":"01ab",)"
                R"("kind":"signature","tier":"local","witnessed_at":3000},)"
                R"({"agent":"gate-a","context":"federated:gate-a","encoding":"utf8","evidence":"5 vertices",)"
                R"("kind":"federation","tier":"gateway","witnessed_at":900},)"
                R"({"agent":"gate-b","context":"federated:gate-b","encoding":"utf8","evidence":"1 vertices",)"
                R"("kind":"federation","tier":"gateway","witnessed_at":950}]})");
}

TEST(DehydrationSummary, OutcomeIsItsDebugText) {
  // The reason is quoted and escaped inside the outcome text. The case with control characters
  // passes an explicit length of 11, because a plain literal would end at the embedded NUL and
  // lose the final "f".
  const std::pair<SessionOutcome, std::string_view> cases[] = {
      {outcome::Success{}, "Success"},
      {outcome::Timeout{}, "Timeout"},
      {outcome::Cancelled{}, "Cancelled"},
      {outcome::Rollback{}, "Rollback"},
      {outcome::Failure{"disk full"}, R"(Failure { reason: "disk full" })"},
      {outcome::Failure{"say \"no\""}, R"(Failure { reason: "say \"no\"" })"},
      {outcome::Failure{std::string("a\\b\tc\nd\re\0f", 11)}, R"(Failure { reason: "a\\b\tc\nd\re\0f" })"},
      {outcome::Failure{""}, R"(Failure { reason: "" })"},
  };
  for (const auto& [outcome, text] : cases) {
    SessionSummary s = session_summary();
    s.outcome = outcome;
    EXPECT_EQ(build_dehydration_summary(s).outcome, text);
  }
  // In the JSON text the debug text is an ordinary escaped string.
  SessionSummary s = session_summary();
  s.outcome = outcome::Failure{"disk full"};
  // Escaping happens twice: the debug text already has quotes around the reason, and JSON then
  // puts a backslash before each of them.
  EXPECT_NE(text_of(build_dehydration_summary(s)).find(R"("outcome":"Failure { reason: \"disk full\" }")"),
            std::string::npos);
}

TEST(DehydrationSummary, MembersTheDehydrationNeverSetsAreWrittenWhenSet) {
  // Starts from a default-constructed summary, so the expected text also fixes the defaults: empty
  // strings and zeros are written, not omitted.
  DehydrationSummary d;
  d.source_tarvel = "t";
  d.operations.push_back(OperationRecord{"put", "ab", "did:key:a", 5, "first"});
  d.operations.push_back(OperationRecord{"del", "cd", "did:key:b", 6, std::nullopt});
  d.frontier = {"f1", "f2"};
  d.niche = "science";
  d.compression_ratio = 0.5;
  // The three empty optionals are algorithm, tier and context, and none of them appears in the
  // witness object.
  d.witnesses.push_back(WitnessRecord{"w", "k", "e", 1, "utf8", std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(text_of(d),
            R"({"agents":[],"branch_count":0,"compression_ratio":0.5,"dehydrated_at":0,"frontier":["f1","f2"],)"
            R"("merkle_root":"","niche":"science","operations":[)"
            R"({"agent":"did:key:a","content_hash":"ab","description":"first","op_type":"put","timestamp":5},)"
            R"({"agent":"did:key:b","content_hash":"cd","op_type":"del","timestamp":6}],)"
            R"("outcome":"","payload_bytes":0,"session_id":"","session_start":0,"session_type":"",)"
            R"("source_tarvel":"t","vertex_count":0,)"
            R"("witnesses":[{"agent":"w","encoding":"utf8","evidence":"e","kind":"k","witnessed_at":1}]})");
}

TEST(DehydrationSummary, NonFiniteCompressionRatioIsNull) {
  // JSON has no NaN or infinity, so these become null, which differs from an unset ratio, whose
  // member is absent. A ratio of 0.0 counts as set, and whole numbers keep their ".0".
  const std::pair<double, std::string_view> cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), R"("compression_ratio":null)"},
      {std::numeric_limits<double>::infinity(), R"("compression_ratio":null)"},
      {-std::numeric_limits<double>::infinity(), R"("compression_ratio":null)"},
      {2.0, R"("compression_ratio":2.0)"},
      {0.0, R"("compression_ratio":0.0)"},
  };
  for (const auto& [ratio, member] : cases) {
    DehydrationSummary d;
    d.compression_ratio = ratio;
    EXPECT_NE(text_of(d).find(member), std::string::npos) << ratio;
  }
}

TEST(WitnessRecord, SignatureAndFederationWitnesses) {
  // An empty signature gives empty evidence, yet the encoding and algorithm are still filled in.
  const Attestation empty_signature{Did("did:key:s"), attestation_statement::MerkleRoot{}, Signature(),
                                    Timestamp{7}, true};
  EXPECT_EQ(signature_witness(empty_signature),
            (WitnessRecord{"did:key:s", "signature", "", 7, "hex", "ed25519", "local", std::nullopt}));
  // The count is put before a fixed word, so 0 gives "0 vertices" just as 1 gives "1 vertices"
  // above.
  EXPECT_EQ(federation_witness("g", 0, Timestamp{}),
            (WitnessRecord{"g", "federation", "0 vertices", 0, "utf8", std::nullopt, "gateway", "federated:g"}));
}

}  // namespace dehydration_summary_test
}  // namespace dravolumen::core
