/*
 * These tests fix how a commit reference is written as JSON, read back from JSON text and printed
 * for debugging. Reading takes either an object or an array of the fields in order, and a failed
 * read returns a message with its line and column. The commit response is a wrapper with one field
 * around the same reference, so errors inside the reference come through it unchanged. The exact
 * message texts are part of what is tested, so rewording one in the reader breaks these cases.
 */
#include "core/records/commit_ref.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/codec/json.hpp"
#include "core/records/forms/record_debug_text.hpp"
#include "core/base/uuid.hpp"
#include "unit/core/test_support.hpp"

namespace dravolumen::core {
namespace commit_ref_test {

// Builds the text of a JSON array with the same element repeated. The element goes in as raw text,
// so callers can also ask for entries that no byte can hold, such as 256, -1 or 1.0.
std::string numbers(std::size_t count, std::string_view each = "7") {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += each;
  }
  return out + "]";
}

// Gives 0, 8, 16 up to 248, the largest multiple that 31 * 8 reaches and still within a byte. As
// all the bytes differ, a swapped or shifted hash shows up in a comparison.
Hash32 counting() {
  Hash32 hash;
  for (int i = 0; i < 32; ++i) hash[i] = static_cast<std::uint8_t>(i * 8);
  return hash;
}

// The members come out sorted by name, not in the order of the struct. The index is the largest
// 64-bit value, which would lose digits if it passed through a double.
TEST(CommitRefJson, ValueFormHasThreeSortedMembers) {
  const CommitRef ref{"spine-1", counting(), 18446744073709551615ULL};
  std::string hash = "[";
  for (int i = 0; i < 32; ++i) hash += (i ? "," : "") + std::to_string(i * 8);
  hash += "]";
  EXPECT_EQ(json::serialize(commit_ref_to_json(ref)),
            "{\"entry_hash\":" + hash + ",\"index\":18446744073709551615,\"spine_id\":\"spine-1\"}");
}

// A local reference is named after the session's UUID with the prefix "local-", and its index is
// 0.
TEST(CommitRef, LocalOnlyReference) {
  const SessionId session{*parse_uuid("01234567-89ab-7def-8123-456789abcdef")};
  const CommitRef ref = CommitRef::local_only(session, counting());
  EXPECT_EQ(ref, (CommitRef{"local-01234567-89ab-7def-8123-456789abcdef", counting(), 0}));
}

TEST(CommitRefRead, AcceptedForms) {
  const std::string hash = numbers(32);
  Hash32 sevens;
  sevens.fill(7);
  const std::pair<std::string, CommitRef> cases[] = {
      {"{\"spine_id\":\"s\",\"entry_hash\":" + hash + ",\"index\":3}", {"s", sevens, 3}},
      {" \n{\"index\":18446744073709551615,\"extra\":{\"a\":[1,{\"spine_id\":2}]},\"entry_hash\":" + hash +
           ",\"spine_id\":\"s\\u0041\"} \t",
       {"sA", sevens, 18446744073709551615ULL}},
      {"[\"s\"," + hash + ",0]", {"s", sevens, 0}},
  };
  for (const auto& [text, ref] : cases) {
    auto read = read_commit_ref(text);
    ASSERT_TRUE(read) << text << ": " << read.error().text();
    EXPECT_EQ(*read, ref) << text;
  }
}

// The message depends on where reading stops. A hash of 31 numbers is reported by its length, but
// with 33 the reader already has its 32 and finds trailing characters. A repeated field is refused
// as soon as it is met, before missing fields are looked for, and of several missing fields the
// first in struct order is named.
TEST(CommitRefRead, RefusalsCarryTheirTexts) {
  const std::string hash = numbers(32);
  const std::pair<std::string, std::string> cases[] = {
      {"{\"spine_id\":\"s\",\"entry_hash\":\"" + std::string(64, 'a') + "\",\"index\":1}",
       "invalid type: string \"" + std::string(64, 'a') + "\", expected an array of length 32"},
      {"{\"spine_id\":\"s\",\"entry_hash\":" + numbers(31) + ",\"index\":1}",
       "invalid length 31, expected an array of length 32"},
      {"{\"spine_id\":\"s\",\"entry_hash\":" + numbers(33) + ",\"index\":1}", "trailing characters"},
      {"{\"spine_id\":\"s\",\"entry_hash\":" + numbers(32, "256") + ",\"index\":1}",
       "invalid value: integer `256`, expected u8"},
      {"{\"spine_id\":\"s\",\"entry_hash\":" + numbers(32, "-1") + ",\"index\":1}",
       "invalid value: integer `-1`, expected u8"},
      {"{\"spine_id\":\"s\",\"entry_hash\":" + numbers(32, "1.0") + ",\"index\":1}",
       "invalid type: floating point `1.0`, expected u8"},
      {"{\"spine_id\":\"s\",\"entry_hash\":" + hash + ",\"index\":-1}", "invalid value: integer `-1`, expected u64"},
      {"{\"spine_id\":\"s\",\"entry_hash\":" + hash + ",\"index\":1.0}",
       "invalid type: floating point `1.0`, expected u64"},
      {"{\"spine_id\":\"s\",\"entry_hash\":" + hash + ",\"index\":\"1\"}",
       "invalid type: string \"1\", expected u64"},
      {"{\"spine_id\":1,\"entry_hash\":" + hash + ",\"index\":1}", "invalid type: integer `1`, expected a string"},
      {"{\"spine_id\":\"s\"}", "missing field `entry_hash`"},
      {"{\"entry_hash\":" + hash + ",\"index\":1}", "missing field `spine_id`"},
      {"{\"spine_id\":\"s\",\"entry_hash\":" + hash + "}", "missing field `index`"},
      {"{\"spine_id\":\"s\",\"spine_id\":\"t\"}", "duplicate field `spine_id`"},
      {"[\"s\"," + hash + "]", "invalid length 2, expected struct CommitRef with 3 elements"},
      {"[\"s\"," + hash + ",1,2]", "trailing characters"},
      {"[\"s\"," + hash + ",1,]", "trailing comma"},
      {"\"s\"", "invalid type: string \"s\", expected struct CommitRef"},
      {"null", "invalid type: null, expected struct CommitRef"},
      {"", "EOF while parsing a value"},
      {"{\"spine_id\":\"s\",\"entry_hash\":" + hash + ",\"index\":1} x", "trailing characters"},
      {"{\"spine_id\":\"s\",", "EOF while parsing an object"},
  };
  for (const auto& [text, message] : cases) {
    auto read = read_commit_ref(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().message, message) << text;
    // Lines count from 1, so this shows that each refusal carries a place, even the one for empty
    // text.
    EXPECT_GT(read.error().line, 0u) << text;
  }
}

TEST(CommitRefRead, NestingBeyondTheLimitIsRefused) {
  // The object and 128 arrays make 129 levels. The brackets balance and "x" is an unknown member,
  // so the limit also holds for values that are only skipped, and it is reported ahead of the
  // missing fields.
  const std::string deep = "{\"x\":" + std::string(128, '[') + std::string(128, ']') + "}";
  auto read = read_commit_ref(deep);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "recursion limit exceeded");
}

TEST(CommitRefRead, ErrorsPointAtTheirPlace) {
  auto read = read_commit_ref("{\n  \"spine_id\": 12\n}");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().line, 2u);
  // The digits of 12 stand in columns 15 and 16 of the second line; the reported column is the one
  // just after them.
  EXPECT_EQ(read.error().text(), "invalid type: integer `12`, expected a string at line 2 column 17");
  EXPECT_EQ((CommitReadError{"m", 0, 0}.text()), "m");
}

// The wrapper follows the same rules as the reference: an object with unknown members skipped, or
// an array of exactly one element, with white space allowed around either.
TEST(CommitResponseRead, WrapperForms) {
  const std::string ref = "{\"spine_id\":\"s\",\"entry_hash\":" + numbers(32) + ",\"index\":2}";
  Hash32 sevens;
  sevens.fill(7);
  const CommitResponse expected{CommitRef{"s", sevens, 2}};
  for (const std::string& text : {"{\"commit_ref\":" + ref + "}", "{\"a\":1,\"commit_ref\":" + ref + ",\"b\":[{}]}",
                                  "[" + ref + "]", " [" + ref + "] \n"}) {
    auto read = read_commit_response(text);
    ASSERT_TRUE(read) << text << ": " << read.error().text();
    EXPECT_EQ(*read, expected);
  }
  // A second commit_ref is refused even when it equals the first. In the last case the wrapper
  // itself is sound, so the message names CommitRef, the inner type.
  const std::pair<std::string, std::string_view> refused[] = {
      {"{}", "missing field `commit_ref`"},
      {"{\"commit_ref\":" + ref + ",\"commit_ref\":" + ref + "}", "duplicate field `commit_ref`"},
      {"[]", "invalid length 0, expected struct CommitResponse with 1 element"},
      {"[" + ref + "," + ref + "]", "trailing characters"},
      {"7", "invalid type: integer `7`, expected struct CommitResponse"},
      {"{\"commit_ref\":" + ref + "}x", "trailing characters"},
      {"{\"commit_ref\":\"s\"}", "invalid type: string \"s\", expected struct CommitRef"},
  };
  for (const auto& [text, message] : refused) {
    auto read = read_commit_response(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().message, message) << text;
  }
}

TEST(CommitRefDebug, PlainAndPretty) {
  Hash32 hash{};
  // The values 0, 17 and 255 have one, two and three digits, which shows that bytes print as
  // unpadded decimal numbers.
  hash[1] = 17;
  hash[2] = 255;
  const CommitRef ref{"s\"1", hash, 3};
  std::string bytes = "[0, 17, 255";
  for (int i = 3; i < 32; ++i) bytes += ", 0";
  EXPECT_EQ(debug_text(ref), "CommitRef { spine_id: \"s\\\"1\", entry_hash: " + bytes + "], index: 3 }");
  // The pretty form indents by four spaces a level, puts each hash byte on its own line and ends
  // the last item with a comma too; the plain form has no such comma. Both escape the quote in the
  // id.
  std::string pretty = "CommitRef {\n    spine_id: \"s\\\"1\",\n    entry_hash: [\n        0,\n        17,\n        255,\n";
  for (int i = 3; i < 32; ++i) pretty += "        0,\n";
  pretty += "    ],\n    index: 3,\n}";
  EXPECT_EQ(debug_text(ref, true), pretty);
}

}  // namespace commit_ref_test
}  // namespace dravolumen::core
