#include "core/codec/json_cursor.hpp"

#include <gtest/gtest.h>

#include "core/codec/json.hpp"

namespace dravolumen::core::json {
namespace {

// An integer is taken only where its digits are what the writer writes for the value the
// parser reads; everything else is left in place for the parser.
TEST(JsonCursorTest, IntegersAreTakenOnlyInTheirCanonicalForm) {
  const std::string_view taken[] = {"0", "7", "-7", "123456789012345678", "-123456789012345678", " \t\r\n42"};
  for (std::string_view text : taken) {
    JsonCursor cursor(text);
    auto read = cursor.plain_integer();
    ASSERT_TRUE(read) << text;
    const auto parsed = *parse(text);
    ASSERT_TRUE(parsed.is_int64()) << text;
    EXPECT_EQ(read->value, parsed.as_int64()) << text;
    EXPECT_EQ(read->text, serialize(parsed)) << text;
    EXPECT_TRUE(cursor.at_end()) << text;
  }
  const std::string_view refused[] = {"-0", "01", "-01", "1.0", "1e3", "1E3", "1234567890123456789", "-", "",
                                      "+1", "\"1\"", "- 1"};
  for (std::string_view text : refused) {
    JsonCursor cursor(text);
    EXPECT_FALSE(cursor.plain_integer()) << text;
  }
}

TEST(JsonCursorTest, StringsAreTakenOnlyWhenTheirBytesAreTheirValue) {
  JsonCursor plain(R"(  "did:key:z6Mk /x~"  )");
  EXPECT_EQ(plain.plain_string(), "did:key:z6Mk /x~");
  EXPECT_TRUE(plain.at_end());
  JsonCursor empty(R"("")");
  EXPECT_EQ(empty.plain_string(), "");
  const std::string_view refused[] = {R"("a\"b")", R"("a\u0041")", "\"a\tb\"", "\"caf\xc3\xa9\"", R"("open)", "x",
                                      "null"};
  for (std::string_view text : refused) {
    JsonCursor cursor(text);
    EXPECT_FALSE(cursor.plain_string()) << text;
    // Nothing was taken: the text is still there for whoever reads it next.
    EXPECT_FALSE(cursor.at_end()) << text;
  }
}

TEST(JsonCursorTest, ValueTextSpansOneValueWithinItsDepth) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"a":[1,{"b":"}]"}],"c":"\"{"} , 5)", R"({"a":[1,{"b":"}]"}],"c":"\"{"})"},
      {R"("x\"y",1)", R"("x\"y")"},
      {"-1.5e3]", "-1.5e3"},
      {"true}", "true"},
      {"[[]] ", "[[]]"},
  };
  for (const auto& [text, value] : cases) {
    JsonCursor cursor(text);
    EXPECT_EQ(cursor.value_text(4), value) << text;
  }
  for (std::string_view text : {"[[[[[1]]]]]", R"({"a":"open)", "[1,2", ",", ""}) {
    JsonCursor cursor(text);
    EXPECT_FALSE(cursor.value_text(4)) << text;
  }
}

TEST(JsonCursorTest, LiteralsAreTakenOnlyAsWholeTokens) {
  for (std::string_view text : {"null", " null,", "null}", "null]", "null "}) {
    JsonCursor cursor(text);
    EXPECT_TRUE(cursor.take_null()) << text;
  }
  for (std::string_view text : {"nul", "nullx", "Null", "null1"}) {
    JsonCursor cursor(text);
    EXPECT_FALSE(cursor.take_null()) << text;
  }
  JsonCursor words(" true , false");
  EXPECT_FALSE(words.take_literal("false"));
  EXPECT_TRUE(words.take_literal("true"));
  EXPECT_TRUE(words.at(','));
  EXPECT_TRUE(words.take(','));
  EXPECT_TRUE(words.take_literal("false"));
  EXPECT_TRUE(words.at_end());
}

// Long strings are scanned a word at a time: a byte that ends the string or makes it not plain
// is found wherever it falls in a word.
TEST(JsonCursorTest, EveryPlaceOfASpecialByteIsSeen) {
  for (std::size_t at = 0; at < 24; ++at) {
    std::string body(24, 'a');
    const std::string quoted = "\"" + body + "\"";
    JsonCursor whole(quoted);
    EXPECT_EQ(whole.plain_string(), body);
    for (char special : {'\\', '\x1f', '\x80'}) {
      std::string text = "\"" + body + "\"";
      text[1 + at] = special;
      JsonCursor cursor(text);
      EXPECT_FALSE(cursor.plain_string()) << at << " " << int(special);
    }
    std::string early = "\"" + body + "\"";
    early[1 + at] = '"';
    JsonCursor cursor(early);
    EXPECT_EQ(cursor.plain_string(), body.substr(0, at)) << at;
  }
}

}  // namespace
}  // namespace dravolumen::core::json
