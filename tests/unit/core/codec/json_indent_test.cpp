/*
 * Checks that indent_json_text lays out JSON text at two spaces a level and leaves the members in
 * their order.
 */
#include "core/codec/json_indent.hpp"

#include <gtest/gtest.h>

namespace dravolumen::core::json {
namespace json_indent_test {

TEST(IndentJsonText, KeepsMemberOrderAndStrings) {
  // Brackets, commas and escaped quotes inside a string must not break the line, while a quote
  // after an escaped backslash does end it.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"[]", "[]"},
      {"{}", "{}"},
      {"1", "1"},
      {R"({"b":1,"a":[]})", "{\n  \"b\": 1,\n  \"a\": []\n}"},
      {R"([{"x":{"y":[1,2]}},null])", "[\n  {\n    \"x\": {\n      \"y\": [\n        1,\n        2\n      ]\n    }\n  },\n  null\n]"},
      {R"({"k":"a,b:{[\"]}"})", "{\n  \"k\": \"a,b:{[\\\"]}\"\n}"},
      {R"({"k":"\\"})", "{\n  \"k\": \"\\\\\"\n}"},
      {"{ \"a\" : [ ] }", "{\n  \"a\": []\n}"},
  };
  for (auto [compact, indented] : cases) EXPECT_EQ(indent_json_text(compact), indented) << compact;
}

}  // namespace json_indent_test
}  // namespace dravolumen::core::json
