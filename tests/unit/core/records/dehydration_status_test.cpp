/*
 * These tests fix the JSON and debug forms of the states a dehydration can be in. A state's name
 * is always part of the output, and its fields, if it has any, are nested under or after that
 * name.
 */
#include "core/records/dehydration_status.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/codec/json.hpp"
#include "core/records/forms/record_debug_text.hpp"

namespace dravolumen::core {
namespace dehydration_status_test {

// States without fields become a bare string, while those with fields become an object whose
// single member is the state's name. A consumer has to handle both shapes. Completed holds the
// reference in its usual JSON form, with sorted members.
TEST(DehydrationStatusJson, ExternallyTaggedByName) {
  Hash32 hash{};
  hash[0] = 1;
  std::string entry = "[1";
  for (int i = 1; i < 32; ++i) entry += ",0";
  entry += "]";
  const std::pair<DehydrationStatus, std::string> cases[] = {
      {dehydration_status::Pending{}, "\"Pending\""},
      {dehydration_status::ComputingRoot{}, "\"ComputingRoot\""},
      {dehydration_status::GeneratingSummary{}, "\"GeneratingSummary\""},
      {dehydration_status::CollectingAttestations{2, 3}, "{\"CollectingAttestations\":{\"collected\":2,\"required\":3}}"},
      {dehydration_status::Committing{}, "\"Committing\""},
      {dehydration_status::Completed{CommitRef{"local-x", hash, 0}},
       "{\"Completed\":{\"commit_ref\":{\"entry_hash\":" + entry + ",\"index\":0,\"spine_id\":\"local-x\"}}}"},
      {dehydration_status::Failed{"boom"}, "{\"Failed\":{\"error\":\"boom\"}}"},
  };
  for (const auto& [status, text] : cases) {
    EXPECT_EQ(json::serialize(dehydration_status_to_json(status)), text);
  }
}

// A state without fields prints as its name with no braces. Passing true selects the indented
// form, which adds a comma after the last field.
TEST(DehydrationStatusDebug, StructuralForm) {
  EXPECT_EQ(debug_text(DehydrationStatus(dehydration_status::Pending{})), "Pending");
  EXPECT_EQ(debug_text(DehydrationStatus(dehydration_status::CollectingAttestations{1, 2})),
            "CollectingAttestations { collected: 1, required: 2 }");
  EXPECT_EQ(debug_text(DehydrationStatus(dehydration_status::Failed{"e"}), true), "Failed {\n    error: \"e\",\n}");
}

}  // namespace dehydration_status_test
}  // namespace dravolumen::core
