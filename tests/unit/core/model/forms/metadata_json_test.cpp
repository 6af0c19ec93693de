/*
 * Pins the tagged JSON form of metadata values and maps: what is written, what is read back, which
 * message each refused form gets, and how deep a value may nest. Values are written to a JSON
 * tree, and the tests read that tree back either directly or after a trip through text, because
 * the two routes can carry numbers differently and meet different depth checks. Reading stops at
 * the first refusal, which follows position in arrays and byte order of names in maps. The writer
 * copes with thousands of levels, while the reader refuses a tree past its limit.
 */
#include "core/model/forms/metadata_json.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "core/codec/json.hpp"
#include "unit/core/test_support.hpp"

namespace dravolumen::core {
namespace metadata_json_test {

namespace bj = boost::json;
using testing::parsed;
using testing::repeated;

// Fixes the argument as std::int64_t before the value is built, so a plain literal such as 0 or 5
// cannot end up as a bool or a double.
MetadataValue Int(std::int64_t n) { return MetadataValue(n); }

// "(read)" marks an unexpected success; as no expected message has that text, the comparison fails
// with the input shown.
std::string read_error(std::string_view text) {
  auto read = metadata_value_from_json_value(parsed(text));
  if (read) return "(read)";
  return read.error().message;
}

// A value nested `levels` deep: Array inside Array ... around a Null.
MetadataValue nested_arrays(std::size_t levels) {
  // The nest is built from the inside out: 0 levels gives the bare Null, 2 levels gives
  // Array[Array[Null]].
  MetadataValue value{MetadataNull{}};
  for (std::size_t i = 0; i < levels; ++i) {
    // Not MetadataArray{...}: an initializer list would copy the whole nest at every level.
    MetadataArray array;
    array.push_back(std::move(value));
    value = MetadataValue(std::move(array));
  }
  return value;
}

TEST(MetadataJsonWrite, EachVariantTakesItsTaggedForm) {
  // JSON has no notation for NaN or the infinities, so they are written as null. Since the reader
  // refuses {"Float":null}, these values do not survive a round trip.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // A whole Float keeps its ".0" in the text, which keeps 2.0 apart from an integer. The object is
  // given as b, a and must come out as a, b.
  const std::pair<MetadataValue, std::string_view> cases[] = {
      {MetadataNull{}, R"("Null")"},
      {true, R"({"Bool":true})"},
      {Int(-2), R"({"Int":-2})"},
      {Int(std::numeric_limits<std::int64_t>::max()), R"({"Int":9223372036854775807})"},
      {Int(std::numeric_limits<std::int64_t>::min()), R"({"Int":-9223372036854775808})"},
      {1.5, R"({"Float":1.5})"},
      {2.0, R"({"Float":2.0})"},
      {nan, R"({"Float":null})"},
      {inf, R"({"Float":null})"},
      {-inf, R"({"Float":null})"},
      {"x\"y", R"({"String":"x\"y"})"},
      {Bytes{0, 255}, R"({"Bytes":[0,255]})"},
      {Bytes{}, R"({"Bytes":[]})"},
      {MetadataArray{Int(1), MetadataNull{}}, R"({"Array":[{"Int":1},"Null"]})"},
      {MetadataObject{{"b", true}, {"a", Int(0)}},
       R"({"Object":{"a":{"Int":0},"b":{"Bool":true}}})"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(json::serialize(metadata_value_to_json_value(value)), text);
  }
}

TEST(MetadataJsonWrite, NumbersKeepTheirClassInTheTree) {
  // A whole Float stays a floating-point number; a non-negative Int is an unsigned integer.
  EXPECT_TRUE(metadata_value_to_json_value(2.0).get_object().at("Float").is_double());
  // The sign decides how an Int is stored in the tree, so code that walks a written tree has to
  // handle both integer kinds: 5 is held unsigned, -5 signed.
  EXPECT_TRUE(metadata_value_to_json_value(Int(5)).get_object().at("Int").is_uint64());
  EXPECT_TRUE(metadata_value_to_json_value(Int(-5)).get_object().at("Int").is_int64());
}

TEST(MetadataJsonWrite, MapListsEntriesByKeyAndEmptyIsBraces) {
  EXPECT_EQ(json::serialize(metadata_to_json_value({})), "{}");
  // Given out of order; "ab" must land between "a" and "b", since a name sorts after its own
  // prefix.
  const Metadata metadata{{"b", Int(1)}, {"a", MetadataValue(MetadataNull{})}, {"ab", false}};
  EXPECT_EQ(json::serialize(metadata_to_json_value(metadata)),
            R"({"a":"Null","ab":{"Bool":false},"b":{"Int":1}})");

  // The field writer adds the map to an existing object under the key "metadata", with the same
  // content as the plain writer gives.
  bj::object vertex;
  metadata_to_json_field(vertex, metadata);
  EXPECT_EQ(json::serialize(vertex.at("metadata")),
            json::serialize(metadata_to_json_value(metadata)));
}

TEST(MetadataJsonRead, AcceptedForms) {
  // Float also takes integer literals. 18446744073709551615 is 2^64 - 1, which a double cannot
  // hold, so it rounds to 2^64, written here as 18446744073709551616.0. Bytes also takes a string
  // and stores its characters as bytes: "abc" becomes 97, 98, 99. Null may be a bare name or a map
  // with null content.
  const std::pair<std::string_view, MetadataValue> cases[] = {
      {R"("Null")", MetadataNull{}},
      {R"({"Null":null})", MetadataNull{}},
      {R"({"Bool":false})", false},
      {R"({"Int":9223372036854775807})", Int(std::numeric_limits<std::int64_t>::max())},
      {R"({"Int":-9223372036854775808})", Int(std::numeric_limits<std::int64_t>::min())},
      {R"({"Float":3})", 3.0},
      {R"({"Float":-3})", -3.0},
      {R"({"Float":18446744073709551615})", 18446744073709551616.0},
      {R"({"Float":0.1})", 0.1},
      {R"({"Float":1.0})", 1.0},
      {R"({"Int":1})", Int(1)},
      {R"({"Int":0})", Int(0)},
      {R"({"String":""})", ""},
      {R"({"Bytes":[0,255]})", Bytes{0, 255}},
      {R"({"Bytes":[]})", Bytes{}},
      {R"({"Bytes":"abc"})", Bytes{97, 98, 99}},
      {R"({"Array":[]})", MetadataArray{}},
      {R"({"Object":{}})", MetadataObject{}},
      {R"({"Object":{"k":{"Array":[{"Object":{"z":"Null","y":{"Int":1}}}]}}})",
       MetadataObject{{"k", MetadataArray{MetadataObject{{"y", Int(1)}, {"z", MetadataNull{}}}}}}},
  };
  for (const auto& [text, expected] : cases) {
    auto read = metadata_value_from_json_value(parsed(text));
    ASSERT_TRUE(read.has_value()) << text << ": " << read.error().message;
    EXPECT_EQ(*read, expected) << text;
  }
}

TEST(MetadataJsonRead, RefusedFormsAndTheirMessages) {
  // The expected list names the variants in declaration order and is shared by the rows with
  // unknown names.
  const std::string_view all =
      "one of `Null`, `Bool`, `Int`, `Float`, `String`, `Bytes`, `Array`, `Object`";
  // An integer outside the range is an "invalid value", while a number of another class is an
  // "invalid type": 256 against 1.5 for a byte. 1e3 is whole but still floating point, so Int
  // refuses it as 1000.0. In [1,"2",300] the string is reported because it comes before the number
  // that is too large.
  const std::pair<std::string, std::string> cases[] = {
      // The value itself.
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"Int":1,"Bool":true})", "invalid value: map, expected map with a single key"},
      {R"(5)", "invalid type: integer `5`, expected string or map"},
      {R"(null)", "invalid type: null, expected string or map"},
      {R"(true)", "invalid type: boolean `true`, expected string or map"},
      {R"([])", "invalid type: sequence, expected string or map"},
      // Variant names: exact bytes; the content of an unknown one is not looked at.
      {R"({"bool":true})", "unknown variant `bool`, expected " + std::string(all)},
      {R"("Nul")", "unknown variant `Nul`, expected " + std::string(all)},
      {R"({"Nope":{"Int":"bad"}})", "unknown variant `Nope`, expected " + std::string(all)},
      // Null takes no content but null.
      {R"({"Null":0})", "invalid type: integer `0`, expected unit"},
      {R"({"Null":"Null"})", "invalid type: string \"Null\", expected unit"},
      // The other variants need one.
      {R"("Bool")", "invalid type: unit variant, expected newtype variant"},
      {R"("Int")", "invalid type: unit variant, expected newtype variant"},
      {R"("Float")", "invalid type: unit variant, expected newtype variant"},
      {R"("String")", "invalid type: unit variant, expected newtype variant"},
      {R"("Bytes")", "invalid type: unit variant, expected newtype variant"},
      {R"("Array")", "invalid type: unit variant, expected newtype variant"},
      {R"("Object")", "invalid type: unit variant, expected newtype variant"},
      {R"({"Bool":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"Int":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"Int":1.0})", "invalid type: floating point `1.0`, expected i64"},
      {R"({"Int":1e3})", "invalid type: floating point `1000.0`, expected i64"},
      {R"({"Int":"5"})", "invalid type: string \"5\", expected i64"},
      {R"({"Float":null})", "invalid type: null, expected f64"},
      {R"({"Float":"1.5"})", "invalid type: string \"1.5\", expected f64"},
      {R"({"String":1})", "invalid type: integer `1`, expected a string"},
      {R"({"Bytes":[256]})", "invalid value: integer `256`, expected u8"},
      {R"({"Bytes":[-1]})", "invalid value: integer `-1`, expected u8"},
      {R"({"Bytes":[18446744073709551615]})",
       "invalid value: integer `18446744073709551615`, expected u8"},
      {R"({"Bytes":[1.5]})", "invalid type: floating point `1.5`, expected u8"},
      {R"({"Bytes":[1,"2",300]})", "invalid type: string \"2\", expected u8"},
      {R"({"Bytes":null})", "invalid type: null, expected byte array"},
      {R"({"Bytes":5})", "invalid type: integer `5`, expected byte array"},
      {R"({"Bytes":[1,256,-1]})", "invalid value: integer `256`, expected u8"},
      {R"({"Bytes":[1.0]})", "invalid type: floating point `1.0`, expected u8"},
      {R"({"Null":{}})", "invalid type: map, expected unit"},
      {R"({"Null":false})", "invalid type: boolean `false`, expected unit"},
      {R"({"Int":true})", "invalid type: boolean `true`, expected i64"},
      {R"({"Int":null})", "invalid type: null, expected i64"},
      {R"({"Int":18446744073709551615})",
       "invalid value: integer `18446744073709551615`, expected i64"},
      // Beyond the 64-bit ranges an integer literal is a double, which Int refuses.
      {R"({"Int":-9223372036854775809})",
       "invalid type: floating point `-9.223372036854776e18`, expected i64"},
      // The size of the object is judged before any name in it.
      {R"({"bool":true,"Int":1})", "invalid value: map, expected map with a single key"},
      {R"({"Bool":null})", "invalid type: null, expected a boolean"},
      {R"({"String":null})", "invalid type: null, expected a string"},
      {R"({"Bytes":{}})", "invalid type: map, expected byte array"},
      {R"({"Array":{}})", "invalid type: map, expected a sequence"},
      {R"({"Object":[]})", "invalid type: sequence, expected a map"},
      {R"({"Object":null})", "invalid type: null, expected a map"},
      // The first bad element decides; nested reasons come up unchanged.
      {R"({"Array":["Null",5,"Null",true]})", "invalid type: integer `5`, expected string or map"},
      {R"({"Array":["Null",{"Int":1.5},"Null",{"Bool":0}]})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"Object":{"k":{"Array":[{"Int":1.5}]}}})",
       "invalid type: floating point `1.5`, expected i64"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(read_error(text), message) << text;
}

TEST(MetadataJsonRead, MapReadsMembersInNameOrder) {
  // b comes first in the text, but a is read first and decides.
  auto read = metadata_from_json_value(parsed(R"({"b":5,"a":true})").get_object());
  ASSERT_FALSE(read.has_value());
  // Reading `b` first would have named integer `5` instead, so the text of the message proves the
  // order.
  EXPECT_EQ(read.error().message, "invalid type: boolean `true`, expected string or map");

  // Two refused members: the one whose name sorts first by bytes ("B" < "a").
  auto upper_first = metadata_from_json_value(parsed(R"({"a":{"Int":1.5},"B":"Nope"})").get_object());
  ASSERT_FALSE(upper_first.has_value());
  // "B" is byte 0x42 and "a" is 0x61, so the capital is read first even though `a` stands first in
  // the text and is refused as well.
  EXPECT_EQ(upper_first.error().message,
            "unknown variant `Nope`, expected one of `Null`, `Bool`, `Int`, `Float`, `String`, "
            "`Bytes`, `Array`, `Object`");

  auto empty = metadata_from_json_value(bj::object{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // Repeated keys reach the reader once, with the last value.
  auto repeated = metadata_from_json_value(parsed(R"({"k":{"Int":1},"k":{"Int":2}})").get_object());
  // This local variable hides the `repeated` helper for the rest of the test.
  ASSERT_TRUE(repeated.has_value());
  EXPECT_EQ(*repeated, (Metadata{{"k", Int(2)}}));
}

TEST(MetadataJsonRoundTrip, EveryFiniteValueComesBackEqual) {
  // The values sit at the edges of their types: both ends of the 64-bit range, the smallest
  // positive double, negative zero, a string with a multi-byte character and a newline to escape,
  // and empty bytes inside a nest. NaN and the infinities are left out because they are written as
  // null.
  const Metadata metadata{
      {"null", MetadataNull{}},
      {"bool", true},
      {"int_max", Int(std::numeric_limits<std::int64_t>::max())},
      {"int_min", Int(std::numeric_limits<std::int64_t>::min())},
      {"float_whole", 2.0},
      {"float_tiny", 5e-324},
      {"float_neg_zero", -0.0},
      {"string", "caf\xc3\xa9\n"},
      {"bytes", Bytes{0, 1, 127, 128, 255}},
      {"nested",
       MetadataObject{{"list", MetadataArray{MetadataObject{{"b", 1.25}, {"a", Bytes{}}}}}}},
  };
  // Through the tree alone, and through its text.
  const bj::object tree = metadata_to_json_value(metadata);
  // On this route the reader sees the number kinds exactly as the writer stored them, with
  // non-negative Ints unsigned.
  auto direct = metadata_from_json_value(tree);
  ASSERT_TRUE(direct.has_value()) << direct.error().message;
  EXPECT_EQ(*direct, metadata);

  const std::string text = json::serialize(tree);
  auto via_text = metadata_from_json_value(parsed(text).get_object());
  ASSERT_TRUE(via_text.has_value()) << via_text.error().message;
  EXPECT_EQ(*via_text, metadata);
  // A whole Float is still a Float after the text.
  EXPECT_EQ(via_text->at("float_whole").index(), 3u);
}

TEST(MetadataJsonDepth, AcceptsWhatTheParserAcceptsAndRefusesDeeperTrees) {
  // Each Array level is two JSON levels (the tag object and the array): 64 levels fill the
  // parser's 128 exactly, 65 cannot come from text but can be built in memory.
  const std::string deepest = json::serialize(metadata_value_to_json_value(nested_arrays(64)));
  // 64 levels times 2 is 128. The innermost "Null" is a plain string and opens no level of its
  // own.
  auto read = metadata_value_from_json_value(parsed(deepest));
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, nested_arrays(64));

  // 65 levels take 130 JSON levels. The parser refuses the text, but a tree made in memory never
  // meets the parser, so the reader has to keep the limit itself.
  const std::string too_deep = json::serialize(metadata_value_to_json_value(nested_arrays(65)));
  EXPECT_FALSE(json::parse(too_deep).has_value());
  auto refused = metadata_value_from_json_value(metadata_value_to_json_value(nested_arrays(65)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "recursion limit exceeded");

  // A map counts its own level, then two per Object value inside it.
  const std::string deepest_map = json::serialize(metadata_to_json_value(testing::nested_metadata(64)));
  // The outer map takes 1 level and each of the 63 Object values inside takes 2, which makes 127
  // and still fits.
  auto map_read = metadata_from_json_value(parsed(deepest_map).get_object());
  ASSERT_TRUE(map_read.has_value()) << map_read.error().message;
  EXPECT_EQ(*map_read, testing::nested_metadata(64));

  // One more map makes 1 + 64 * 2 = 129 levels, one past the limit.
  EXPECT_FALSE(json::parse(json::serialize(metadata_to_json_value(testing::nested_metadata(65)))).has_value());
  auto map_refused = metadata_from_json_value(metadata_to_json_value(testing::nested_metadata(65)));
  ASSERT_FALSE(map_refused.has_value());
  EXPECT_EQ(map_refused.error().message, "recursion limit exceeded");

  // Levels count from where the map sits in its tree: 64 maps span 127 levels, so they fit
  // one level down but not two.
  EXPECT_TRUE(metadata_from_json_value(metadata_to_json_value(testing::nested_metadata(64)), 2).has_value());
  // The second argument is the level at which the map itself sits. Starting at 2, its 127 levels
  // end at 128; starting at 3 they end at 129.
  auto lower = metadata_from_json_value(metadata_to_json_value(testing::nested_metadata(64)), 3);
  ASSERT_FALSE(lower.has_value());
  EXPECT_EQ(lower.error().message, "recursion limit exceeded");
}

TEST(MetadataJsonDepth, WritesValuesFarDeeperThanTheStackWouldAllowByRecursion) {
  // Far past the reader's limit of 128, so the two halves of the test differ: the writer must
  // finish and the reader must refuse.
  constexpr std::size_t kLevels = 5000;
  const MetadataValue deep = nested_arrays(kLevels);
  const bj::value tree = metadata_value_to_json_value(deep);

  // Walk down without recursion: each level is {"Array": [next]}.
  const bj::value* node = &tree;
  std::size_t levels = 0;
  // The walk ends at the innermost value, the string "Null", which is not an object.
  while (node->is_object()) {
    const bj::array& elements = node->get_object().at("Array").get_array();
    // Must hold before the next line takes element 0, which an empty array does not have.
    ASSERT_EQ(elements.size(), 1u);
    node = &elements[0];
    ++levels;
  }
  EXPECT_EQ(levels, kLevels);
  EXPECT_EQ(node->get_string(), "Null");

  // The reader gives up at its limit with an ordinary error; it does not follow the tree down to
  // the bottom.
  auto refused = metadata_value_from_json_value(tree);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "recursion limit exceeded");
}

}  // namespace metadata_json_test
}  // namespace dravolumen::core
