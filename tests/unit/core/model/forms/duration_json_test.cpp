/*
 * Checks reading and writing a Duration as JSON, including the exact wording of refusals. Each
 * text goes through the test parser into a tree, which the reader turns into a Duration or an
 * error with a message. The writer is checked on its serialized text, and once by reading its own
 * tree back.
 */
#include "core/model/forms/duration_json.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/codec/json.hpp"
#include "unit/core/test_support.hpp"

namespace dravolumen::core {
namespace duration_json_test {

using testing::parsed;

TEST(DurationJson, ReadsObjectsAndArraysAndCarriesNanoseconds) {
  // Nanoseconds of a whole second or more are carried into the seconds: 1 s with 1500000000 ns
  // reads as 2 s with 500000000 ns. The largest u64 of seconds still reads as long as nothing is
  // carried.
  const std::pair<std::string_view, Duration> cases[] = {
      {R"({"secs": 1, "nanos": 1500000000})", {2, 500000000}},
      {R"({"nanos": 7, "secs": 0})", {0, 7}},
      {"[5, 0]", {5, 0}},
      {"[0, 4294967295]", {4, 294967295}},
      {R"({"secs": 18446744073709551615, "nanos": 999999999})", {18446744073709551615ULL, 999999999}},
  };
  for (const auto& [text, duration] : cases) {
    auto read = duration_from_json(parsed(text));
    ASSERT_TRUE(read) << text << ": " << read.error().message;
    EXPECT_EQ(*read, duration) << text;
  }
}

TEST(DurationJson, Refusals) {
  // Here the carry overflows the largest u64 of seconds. Array elements are read before surplus
  // ones are counted, so a text in first place is refused for its type although three elements are
  // too many.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"secs": 1})", "missing field `nanos`"},
      {R"({"nanos": 1})", "missing field `secs`"},
      {"{}", "missing field `secs`"},
      {R"({"secs": 1, "nanos": 0, "millis": 3})", "unknown field `millis`, expected `secs` or `nanos`"},
      {R"({"secs": 18446744073709551615, "nanos": 1000000000})", "overflow deserializing Duration"},
      {R"({"secs": -1, "nanos": 0})", "invalid value: integer `-1`, expected u64"},
      {R"({"secs": 1.5, "nanos": 0})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"secs": 1, "nanos": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {"[1]", "invalid length 1, expected struct Duration"},
      {"[]", "invalid length 0, expected struct Duration"},
      {"[1, 2, 3]", "invalid length 3, expected fewer elements in array"},
      {"[\"1\", 2, 3]", "invalid type: string \"1\", expected u64"},
      {"30", "invalid type: integer `30`, expected struct Duration"},
      {"null", "invalid type: null, expected struct Duration"},
  };
  for (const auto& [text, message] : cases) {
    auto read = duration_from_json(parsed(text));
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().message, message) << text;
  }
}

TEST(DurationJson, WritesSortedMembersAndNullWhenAbsent) {
  EXPECT_EQ(json::serialize(duration_to_json(Duration{90, 0})), R"({"nanos":0,"secs":90})");
  // An absent value becomes null, which duration_from_json itself refuses, so this pair does not
  // round-trip.
  EXPECT_EQ(json::serialize(optional_duration_to_json(std::nullopt)), "null");
  EXPECT_EQ(duration_from_json(duration_to_json(Duration{3, 4})), (Duration{3, 4}));
}

}  // namespace duration_json_test
}  // namespace dravolumen::core
