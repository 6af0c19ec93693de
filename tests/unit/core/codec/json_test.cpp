/*
 * Checks reading JSON text into boost::json trees and writing it back. parse returns a tree or an
 * error with a message, line and column; serialize, append and pretty write a tree with its
 * members sorted by key bytes, while ObjectWriter adds members to a string in the order of the
 * calls. Several tests send written text through the parser again, so a change on either side can
 * show up in both groups.
 */
#include "core/codec/json.hpp"

#include "unit/core/test_support.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace dravolumen::core::json {
namespace json_test {

namespace bj = boost::json;

using testing::parsed;

// Comparing bits tells -0.0 from 0.0, which == treats as equal.
std::uint64_t bits(double d) { return std::bit_cast<std::uint64_t>(d); }

// ---------------------------------------------------------------------------------------------
// Doubles: exact reading, shortest writing

TEST(JsonDouble, RandomBitPatternsRoundTripExactly) {
  // The fixed seed gives the same sequence on each run, so a failing number can be reproduced.
  std::mt19937_64 rng(20240611);
  int checked = 0;
  while (checked < 200000) {
    // Random bits spread the samples over the whole range of exponents, very small and very large
    // alike, which drawing evenly from an interval would not do.
    const double d = std::bit_cast<double>(rng());
    // Patterns whose exponent bits are all ones are NaN or infinity, which JSON cannot express.
    // They are skipped before the count, so the loop still checks 200000 finite values.
    if (!std::isfinite(d)) continue;
    ++checked;
    const std::string text = json::serialize(bj::value(d));
    auto back = parse(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().text();
    // A whole double must keep its point or exponent in the text; written as bare digits it would
    // come back as an integer.
    ASSERT_TRUE(back->is_double()) << text;
    ASSERT_EQ(bits(back->get_double()), bits(d)) << text;
  }
}

TEST(JsonDouble, ReadsTextsThatBoostAloneGetsOneUlpWrong) {
  // Shortest round-trip texts that Boost 1.81's own number reader turns into a neighbour.
  const std::string_view cases[] = {
      "9.967448324391879e-241", "1.0730581983089675e22", "-5.4883541343617675e184",
      "-7.866307415665192e-100", "2.6290767447162544e-257", "9.930597497358253e57",
      "3996823.1811585557",     "27.100106731659018",    "0.009377870712824917",
      "60492182450406.836",     "1.1611714234773727",    "1565478282.6383657",
  };
  for (std::string_view text : cases) {
    double expected = 0;
    // std::from_chars gives the double nearest to the text, which is the reference the parser has
    // to match to the last bit.
    std::from_chars(text.data(), text.data() + text.size(), expected);
    const bj::value v = parsed(text);
    ASSERT_TRUE(v.is_double()) << text;
    EXPECT_EQ(bits(v.get_double()), bits(expected)) << text;
    EXPECT_EQ(json::serialize(v), text);
  }
}

TEST(JsonDouble, WritesShortestFormWithPointOrExponent) {
  // Plain notation ends between 1e15 and 1e16 at the top and below 0.0001 at the bottom; beyond
  // that an exponent is used. So 9999999999999998.0 is written out in full and 1.5e-5 is not.
  // Whole values in plain notation get ".0" to stay doubles when read back.
  const std::pair<double, std::string_view> cases[] = {
      {1.5, "1.5"},
      {2.0, "2.0"},
      {50.0, "50.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.0001, "0.0001"},
      {0.00015, "0.00015"},
      {1.5e-5, "1.5e-5"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {1.25e17, "1.25e17"},
      {1e300, "1e300"},
      {-1e-300, "-1e-300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {123456.789, "123456.789"},
  };
  for (auto [value, text] : cases) {
    EXPECT_EQ(json::serialize(bj::value(value)), text) << value;
    EXPECT_EQ(format_double(value), text) << value;
    // Starting from a nonempty string shows that append_double adds to the text and does not
    // replace it.
    std::string out = "x";
    append_double(out, value);
    EXPECT_EQ(out, "x" + std::string(text));
  }
}

TEST(JsonDouble, NonFiniteIsNullInJsonAndNamedInMessages) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, std::string_view> cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "NaN"}, {inf, "inf"}, {-inf, "-inf"}};
  for (auto [value, message_text] : cases) {
    EXPECT_EQ(json::serialize(bj::value(value)), "null");
    // Inside an array the null keeps the element's place, so the elements after it do not shift.
    EXPECT_EQ(json::serialize(bj::array{value, 1}), "[null,1]");
    EXPECT_EQ(format_double(value), message_text);
  }
}

TEST(JsonDouble, TooLargeIsRefusedTooSmallIsZero) {
  // The message names the member holding the number, so a caller can tell which one it was.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"1e400", "number out of range"},
      {"-1e400", "number out of range"},
      {"[1,1e400]", "number out of range"},
      {"1.7976931348623159e308", "number out of range"},
      {"1e99999999999999999999", "number out of range"},
      {"{\"a\":-12e9999}", "number out of range in member `a`"},
      {"{\"x\":{\"size\":[1,2e999]}}", "number out of range in member `size`"},
      // An escaped key is read out of the parser's scratch space, which the strings after it
      // reuse: the name is still the key's.
      {"{\"s\\u0069ze\":[\"\\u0041\\u0042\\u0043\\u0044\",2e999]}", "number out of range in member `size`"},
      {"{\"\\u0061b\":\"x\",\"c\\u0064\":-1e999}", "number out of range in member `cd`"},
  };
  for (auto [text, message] : refused) {
    auto result = parse(text);
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error().message, message) << text;
  }
  // The place is one past the number: the space is column 1, the five characters of 1e400 are
  // columns 2 to 6, and reading stops at 7.
  EXPECT_EQ(parse(" 1e400").error().text(), "number out of range at line 1 column 7");

  // The smallest positive double is about 4.94e-324, so the rounding border lies near 2.47e-324:
  // 2.4e-324 falls to zero and 2.5e-324 rises to that smallest value. An underflowing negative
  // number keeps its sign as -0.0.
  const std::pair<std::string_view, double> read[] = {
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"2.4e-324", 0.0},
      {"2.5e-324", 5e-324},
  };
  for (auto [text, value] : read) {
    const bj::value v = parsed(text);
    ASSERT_TRUE(v.is_double()) << text;
    EXPECT_EQ(bits(v.get_double()), bits(value)) << text;
  }
}

// ---------------------------------------------------------------------------------------------
// Integers keep Boost's classes

TEST(JsonNumber, IntegerClassesAndExactExtremes) {
  // An integer is int64 if it fits, else uint64, else a double. A point or an exponent makes a
  // double even of a whole number, as in 1e3. As an int64, "-0" loses its sign, unlike "-0.0".
  const std::pair<std::string_view, bj::kind> cases[] = {
      {"0", bj::kind::int64},
      {"-0", bj::kind::int64},
      {"9223372036854775807", bj::kind::int64},
      {"9223372036854775808", bj::kind::uint64},
      {"18446744073709551615", bj::kind::uint64},
      {"18446744073709551616", bj::kind::double_},
      {"-9223372036854775808", bj::kind::int64},
      {"-9223372036854775809", bj::kind::double_},
      {"5.0", bj::kind::double_},
      {"1e3", bj::kind::double_},
  };
  for (auto [text, kind] : cases) EXPECT_EQ(parsed(text).kind(), kind) << text;

  // A detour through double would spoil these extremes: with 53 bits of precision, the largest
  // uint64 would round up to 2^64.
  EXPECT_EQ(parsed("18446744073709551615").get_uint64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parsed("-9223372036854775808").get_int64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(parsed("18446744073709551616").get_double(), 18446744073709551616.0);
  EXPECT_EQ(json::serialize(parsed("[18446744073709551615,-9223372036854775808]")),
            "[18446744073709551615,-9223372036854775808]");
}

// ---------------------------------------------------------------------------------------------
// Structure: depth, duplicates, trailing text

TEST(JsonParse, DepthCountsNestedArraysAndObjects) {
  auto arrays = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  auto mixed = [](std::size_t n) {  // alternating {"k": [ ... ] }
    std::string open, close;
    for (std::size_t i = 0; i < n; ++i) {
      open += i % 2 == 0 ? "{\"k\":" : "[";
      // Closers go in at the front so that they mirror the openers: mixed(2) opens an object and
      // then an array, giving {"k":[1]}.
      close.insert(0, i % 2 == 0 ? "}" : "]");
    }
    return open + "1" + close;
  };
  // The default limit is 128 levels, with arrays and objects counted together; the 129th is
  // refused.
  EXPECT_TRUE(parse(arrays(128)).has_value());
  EXPECT_TRUE(parse(mixed(128)).has_value());
  for (const std::string& text : {arrays(129), mixed(129)}) {
    auto result = parse(text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "recursion limit exceeded");
  }
  // The fault is placed at the bracket that goes over the limit, here the 129th character.
  EXPECT_EQ(parse(arrays(129)).error().column, 129u);
  // Far beyond the limit fails the same way, without exhausting the stack.
  EXPECT_EQ(parse(arrays(1'000'000)).error().message, "recursion limit exceeded");

  // The second argument replaces the default limit. A bare number opens no level, so it passes
  // even with a limit of 0.
  EXPECT_TRUE(parse("[[1]]", 2).has_value());
  EXPECT_FALSE(parse("[[[1]]]", 2).has_value());
  EXPECT_TRUE(parse("7", 0).has_value());
}

TEST(JsonParse, LastOfRepeatedKeysWins) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {R"({"a":{"x":1},"a":[true],"a":"last"})", R"({"a":"last"})"},
      {R"([{"k":1,"k":null}])", R"([{"k":null}])"},
  };
  for (auto [text, expected] : cases) {
    const bj::value v = parsed(text);
    EXPECT_EQ(json::serialize(v), expected) << text;
  }
  // Many members take Boost's hashed object layout; the rule must hold there too.
  std::string big = "{";
  for (int i = 0; i < 100; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  big += "\"k7\":\"again\"}";
  const bj::value v = parsed(big);
  // A size of 100 shows that the repeated k7 replaced the first one and did not become a 101st
  // member.
  EXPECT_EQ(v.as_object().size(), 100u);
  EXPECT_EQ(v.as_object().at("k7"), "again");
}

// Every node that allocates (containers, texts, keys) comes from the storage handed in, at
// every depth, and the tree reads as the default parse does, repeats recorded alike.
bool json_test_all_in(const bj::value& v, const bj::memory_resource* storage) {
  // Storage is compared by address, and one node from elsewhere, at whatever depth, makes the
  // whole walk return false.
  if (v.storage().get() != storage) return false;
  if (const bj::array* a = v.if_array()) {
    for (const bj::value& e : *a) {
      if (!json_test_all_in(e, storage)) return false;
    }
  } else if (const bj::object* o = v.if_object()) {
    for (const auto& member : *o) {
      if (!json_test_all_in(member.value(), storage)) return false;
    }
  }
  return true;
}

TEST(JsonParse, TreeIsBuiltWithTheGivenStorage) {
  const std::string_view text = R"({"id":1,"id":2,"a":[{"k":"a text longer than fifteen bytes"},2.5,null],"b":{}})";
  // The arena is declared before the trees built in it, so it is destroyed after them; the trees
  // hold a pointer to it and do not keep it alive.
  bj::monotonic_resource arena;
  const auto plain = parse(text);
  const auto in_arena = parse(text, &arena);
  ASSERT_TRUE(plain && in_arena);
  EXPECT_TRUE(json_test_all_in(*in_arena, &arena));
  EXPECT_EQ(*in_arena, *plain);

  constexpr std::string_view kWatched[] = {"id"};
  RepeatedKeyWatch watch{kWatched, {}};
  const auto watched = parse(text, watch, &arena);
  ASSERT_TRUE(watched);
  EXPECT_TRUE(json_test_all_in(*watched, &arena));
  // The watched id is repeated in one object, so one record is expected.
  ASSERT_EQ(watch.found.size(), 1u);
  EXPECT_EQ(watch.found[0].keys, 1u);
}

TEST(JsonParse, FailuresNameTheFaultAndItsPlace) {
  struct Case {
    std::string_view text;
    std::string_view message;
    std::size_t line;
    std::size_t column;
  };
  // Line and column start at 1, and a newline starts the column again. Text that ends too soon is
  // reported one past its last character, so "[1," gives column 4; a character that does not
  // belong is reported at its own place, so "1 2" gives column 3.
  const Case cases[] = {
      {"", "EOF while parsing a value", 1, 1},
      {"  \n ", "EOF while parsing a value", 2, 2},
      {"tru", "EOF while parsing a value", 1, 4},
      {"[1,", "EOF while parsing a list", 1, 4},
      {R"({"a":)", "EOF while parsing an object", 1, 6},
      {R"(["abc)", "EOF while parsing a string", 1, 6},
      {"1 2", "trailing characters", 1, 3},
      {"{}\n\n x", "trailing characters", 3, 2},
      {"01", "invalid number", 1, 2},
      {"[1.]", "invalid number", 1, 4},
      {"-x", "invalid number", 1, 2},
      {"1e+", "invalid number", 1, 4},
      {"[1,]", "trailing comma", 1, 4},
      {R"({"a":1,})", "trailing comma", 1, 8},
      {"\n\n  ]", "expected value", 3, 3},
      {"nul x", "expected value", 1, 1},
      {R"({"a":})", "expected value", 1, 6},
      {"{1:2}", "key must be a string", 1, 2},
      {R"({"a" 1})", "expected `:`", 1, 6},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {R"({"a":"x" "b":1})", "expected `,` or `}`", 1, 10},
      {"\"a\nb\"", "control character in string", 1, 3},
      {R"("\x")", "invalid escape", 1, 3},
      {R"("\u12x4")", "invalid escape", 1, 6},
      {R"("\ud800")", "invalid unicode code point", 1, 8},
      {R"("\udc00")", "invalid unicode code point", 1, 8},
      {"/* c */ 1", "expected value", 1, 1},
  };
  // A literal cut off by the end of the text counts as an early end ("tru", column 4), but one
  // that goes wrong sooner is reported where the word begins ("nul x", column 1).
  for (const Case& c : cases) {
    auto result = parse(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error().message, c.message) << c.text;
    EXPECT_EQ(result.error().line, c.line) << c.text;
    EXPECT_EQ(result.error().column, c.column) << c.text;
  }
  // Column 4 is the closing bracket, not the comma in column 3: the comma becomes a fault when no
  // element follows it.
  EXPECT_EQ(parse("[1,]").error().text(), "trailing comma at line 1 column 4");
}

TEST(JsonParse, WhiteSpaceAroundTheValueIsAllowed) {
  EXPECT_EQ(json::serialize(parsed(" \t\r\n{ \"a\" : [ 1 , 2 ] }\r\n ")), R"({"a":[1,2]})");
}

TEST(JsonParse, InvalidUtf8IsRefusedValidIsKept) {
  const std::string_view refused[] = {
      "\"\xff\"",              // never a UTF-8 byte
      "\"a\xc3\"",             // sequence cut short
      "[\"\xe2\x82\"]",        // sequence cut short inside an array
      "\"\xc0\xaf\"",          // overlong encoding of '/'
      "\"\xed\xa0\x80\"",      // an encoded surrogate
      "\"\xf4\x90\x80\x80\"",  // above U+10FFFF
      "{\"\xff\":1}",          // in a key
  };
  for (std::string_view text : refused) {
    auto result = parse(text);
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error().message, "invalid UTF-8 in string") << text;
  }
  const std::string text = "\"\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e\"";  // é € and U+1D11E
  EXPECT_EQ(json::serialize(parsed(text)), text);
  // The two surrogate escapes join into one code point: 0x10000 + (0x34 << 10) + 0x11e is 0x1D11E,
  // four bytes in UTF-8.
  EXPECT_EQ(parsed(R"("\u00e9\ud834\udd1e")").as_string(), "\xc3\xa9\xf0\x9d\x84\x9e");
}

// ---------------------------------------------------------------------------------------------
// Writing: sorted members, escaping, pretty form

TEST(JsonWrite, MembersSortedByKeyBytesWhateverTheInsertionOrder) {
  bj::object o;
  o["b"] = 1;
  o["ab"] = 2;
  o["a"] = 3;
  o["\xc3\xa9"] = 4;  // é sorts after every ASCII key: bytes compare unsigned
  o["Z"] = 5;
  o[""] = 6;
  o["nested"] = bj::array{bj::object{{"y", 1}, {"x", 2}}, bj::object{}};
  EXPECT_EQ(json::serialize(o),
            "{\"\":6,\"Z\":5,\"a\":3,\"ab\":2,\"b\":1,\"nested\":[{\"x\":2,\"y\":1},{}],"
            "\"\xc3\xa9\":4}");

  bj::object reversed;
  // This object is filled in key order, unlike o, so equal output below shows that insertion order
  // has no effect.
  for (const auto* member : sorted_members(o)) reversed.emplace(member->key(), member->value());
  std::string keys;
  for (const auto* member : sorted_members(reversed)) keys += std::string(member->key()) + "|";
  EXPECT_EQ(keys, "|Z|a|ab|b|nested|\xc3\xa9|");
  EXPECT_EQ(json::serialize(reversed), json::serialize(o));
  EXPECT_TRUE(sorted_members(bj::object{}).empty());
}

TEST(JsonWrite, ScalarsAndContainers) {
  // Signed and unsigned 42 give the same digits, so the text does not keep that difference: it
  // reads back as int64.
  const std::pair<bj::value, std::string_view> cases[] = {
      {nullptr, "null"},
      {true, "true"},
      {false, "false"},
      {std::int64_t{-42}, "-42"},
      {std::uint64_t{42}, "42"},
      {bj::array{}, "[]"},
      {bj::object{}, "{}"},
      {bj::array{1, "a", nullptr, bj::array{}}, R"([1,"a",null,[]])"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(json::serialize(value), text);
  std::string out = "prefix:";
  append(out, bj::array{1});
  EXPECT_EQ(out, "prefix:[1]");
}

TEST(JsonWrite, StringEscaping) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\x1b[0m", R"("\u001b[0m")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
  };
  for (auto [text, json] : cases) {
    std::string out;
    append_string(out, text);
    EXPECT_EQ(out, json);
    EXPECT_EQ(parsed(json).as_string(), text) << json;
  }
}

TEST(JsonWrite, PrettyIndentsByTwoAndSortsMembers) {
  const bj::value v = parsed(R"({"b":[1,{"z":null,"y":[]}],"a":{},"c":"t"})");
  EXPECT_EQ(pretty(v),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"y\": [],\n"
            "      \"z\": null\n"
            "    }\n"
            "  ],\n"
            "  \"c\": \"t\"\n"
            "}");
  // Empty containers stay on one line, at the top as well as when nested.
  EXPECT_EQ(pretty(bj::array{}), "[]");
  EXPECT_EQ(pretty(bj::object{}), "{}");
  EXPECT_EQ(pretty(bj::value(2.0)), "2.0");
  // The added line breaks and spaces must not change the tree, so reading the pretty text and
  // writing it compactly gives the same bytes as before.
  EXPECT_EQ(json::serialize(parsed(pretty(v))), json::serialize(v));
}

// ---------------------------------------------------------------------------------------------
// ObjectWriter: declaration order, commas, nesting

TEST(JsonObjectWriter, WritesMembersInTheOrderAdded) {
  std::string out;
  // The writer adds to the caller's string as the calls come in; the text is a complete object
  // after finish().
  ObjectWriter w{out};
  w.field("zeta", std::string_view("z"))
      .field("alpha", true)
      .field("n", std::int64_t{-1})
      .field("u", std::uint64_t{18446744073709551615u})
      .field("small", 7)  // int goes the signed way
      .field("byte", std::uint8_t{255})
      .field("f", 2.0)
      .field("text", "lit")  // a literal is a string, not a bool
      .field("owned", std::string("s"))
      .field("tree", parsed(R"({"b":1,"a":[2.5]})"))
      .field("none", nullptr)
      .finish();
  // The writer's own members stay in call order, but a tree passed as a value is written sorted:
  // its b and a come out as a and b.
  EXPECT_EQ(out,
            R"({"zeta":"z","alpha":true,"n":-1,"u":18446744073709551615,"small":7,"byte":255,)"
            R"("f":2.0,"text":"lit","owned":"s","tree":{"a":[2.5],"b":1},"none":null})");
}

TEST(JsonObjectWriter, NestingAndCommas) {
  std::string out = "pre ";
  ObjectWriter w{out};
  // After key() comes exactly one value, which may be a whole nested container. The caller writes
  // no commas; the writer places them between array elements as well as between members.
  w.key("list").begin_array();
  for (int i : {1, 2, 3}) w.value(i);
  w.end_array();
  w.key("empty_list").begin_array().end_array();
  w.key("empty").begin_object().end_object();
  w.key("inner").begin_object().field("x", 1).key("deep").begin_array();
  w.begin_object().field("k", "v").end_object().begin_array().end_array().value(bj::object{{"b", 1}, {"a", 2}});
  w.end_array().end_object();
  // Raw text is copied as given, so its members are not sorted: "kept" stays ahead of "b".
  w.key("raw").raw(R"({"kept":"as is","b":0})");
  w.key("items").begin_array().raw("1").value(bj::array{2}).value(bj::string("three")).end_array();
  w.finish();
  EXPECT_EQ(out,
            R"(pre {"list":[1,2,3],"empty_list":[],"empty":{},)"
            R"("inner":{"x":1,"deep":[{"k":"v"},[],{"a":2,"b":1}]},)"
            R"("raw":{"kept":"as is","b":0},"items":[1,[2],"three"]})");

  std::string none;
  // With no members added, finish() still leaves a valid empty object.
  ObjectWriter{none}.finish();
  EXPECT_EQ(none, "{}");
}

TEST(JsonObjectWriter, OutputParsesBack) {
  std::string out;
  ObjectWriter w{out};
  // Keys are escaped like any other string, and a NaN field becomes null, as it does in serialize.
  w.field("key with \"quotes\"\n", 1.5e-7).field("nan", std::nan("")).finish();
  EXPECT_EQ(out, R"({"key with \"quotes\"\n":1.5e-7,"nan":null})");
  const bj::value v = parsed(out);
  EXPECT_EQ(v.at("key with \"quotes\"\n").as_double(), 1.5e-7);
  EXPECT_TRUE(v.at("nan").is_null());
}

}  // namespace json_test
}  // namespace dravolumen::core::json
