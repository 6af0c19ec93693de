/*
 * Checks the wording of the errors that readers of JSON report. describe_json_value puts a node
 * into words, and templates such as invalid_type join such a description to what was expected. One
 * test describes parsed texts, so the spelling of a number decides its kind; another builds string
 * values directly, so raw control bytes reach the quoting code.
 */
#include "core/codec/json_read_error.hpp"

#include <gtest/gtest.h>

#include "core/codec/json.hpp"

namespace dravolumen::core {
namespace json_read_error_test {

TEST(JsonReadError, DescribesEachKindOfNode) {
  // The description is made from the value and not from its spelling, so 5e0 is shown as 5.0. A
  // point or an exponent makes a number floating point, and both 64-bit extremes are still
  // integers.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"0", "integer `0`"},
      {"-3", "integer `-3`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"2.5", "floating point `2.5`"},
      {"50.0", "floating point `50.0`"},
      {"5e0", "floating point `5.0`"},
      {"-0.0", "floating point `-0.0`"},
      {"1e300", "floating point `1e300`"},
      {"[]", "sequence"},
      {"[1]", "sequence"},
      {"{}", "map"},
      {R"({"a":1})", "map"},
      {R"("")", R"(string "")"},
      {R"("50")", R"(string "50")"},
  };
  for (auto [text, description] : cases) {
    const auto value = json::parse(text);
    ASSERT_TRUE(value) << text;
    EXPECT_EQ(describe_json_value(*value), description) << text;
  }
}

// A text found is quoted as debug texts quote it, not as JSON writes it.
TEST(JsonReadError, QuotesStringsWithDebugEscapes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"say \"hi\"\\", R"(string "say \"hi\"\\")"},
      {"a\tb\nc\rd", R"(string "a\tb\nc\rd")"},
      {std::string_view("\0", 1), R"(string "\0")"},
      {"\x07\x1f\x7f", R"(string "\u{7}\u{1f}\u{7f}")"},
      {"it's / fine", R"(string "it's / fine")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "string \"caf\xc3\xa9 \xe2\x82\xac\""},
      {"e\xcc\x81", R"(string "e\u{301}")"},                  // combining acute accent
      {"\xe2\x80\xa8", R"(string "\u{2028}")"},               // line separator
      {"\xc2\xa0", R"(string "\u{a0}")"},                     // no-break space
  };
  for (auto [text, description] : cases) {
    EXPECT_EQ(describe_json_value(boost::json::value(text)), description) << text;
  }
}

TEST(JsonReadError, MessageTemplates) {
  // Names are listed in the order given, a single name still follows "one of", and an empty list
  // reads "expected nothing".
  const std::string_view names[] = {"Normal", "Kicked"};
  const std::string_view one[] = {"Only"};
  const std::pair<JsonReadError, std::string_view> cases[] = {
      {invalid_type("null", "a string"), "invalid type: null, expected a string"},
      {invalid_value("integer `256`", "u8"), "invalid value: integer `256`, expected u8"},
      {invalid_length(2, "struct Vertex with 7 elements"), "invalid length 2, expected struct Vertex with 7 elements"},
      {unknown_variant("kicked", names), "unknown variant `kicked`, expected one of `Normal`, `Kicked`"},
      {unknown_variant("", one), "unknown variant ``, expected one of `Only`"},
      {unknown_variant("x", {}), "unknown variant `x`, expected nothing"},
      {missing_field("reason"), "missing field `reason`"},
      {duplicate_field("reason"), "duplicate field `reason`"},
  };
  for (const auto& [error, message] : cases) EXPECT_EQ(error.message, message);
}

}  // namespace json_read_error_test
}  // namespace dravolumen::core
