/*
 * Checks that read_flat_record fills a struct from JSON text, given as an object or as an array,
 * and that its refusals have exact wording and position. Sample and Inner are the records read:
 * the reader learns their members from fields() and puts kName and the field names into its
 * messages. Accepted texts are compared with a whole expected record through the defaulted
 * operator==, refused ones with the full error text, line and column included.
 */
#include "core/codec/flat_record_reader.hpp"

#include <array>
#include <optional>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

namespace dravolumen::core {
namespace flat_record_reader_test {

struct Inner {
  static constexpr std::string_view kName = "Inner";
  std::uint16_t port = 0;
  std::array<std::uint8_t, 2> pair{};
  static constexpr auto fields() {
    // The order of this tuple is the order of the elements in the array form, so [65535,[0,255]]
    // sets port first and then pair; swapping the entries would change which texts are accepted.
    return std::tuple{reflect::field("port", &Inner::port), reflect::field("pair", &Inner::pair)};
  }
  friend bool operator==(const Inner&, const Inner&) = default;
};

// Every kind of field, with optional texts at the end so the array form may leave them out.
struct Sample {
  static constexpr std::string_view kName = "Sample";
  std::string name;
  bool flag = false;
  Inner inner;
  // An optional member reads as nullopt both when it is absent and when it is null, whereas a
  // missing flag or port is an error.
  std::optional<std::string> note;
  std::optional<std::string> tag;
  static constexpr auto fields() {
    return std::tuple{reflect::field("name", &Sample::name), reflect::field("flag", &Sample::flag),
                      reflect::field("inner", &Sample::inner), reflect::field("note", &Sample::note),
                      reflect::field("tag", &Sample::tag)};
  }
  friend bool operator==(const Sample&, const Sample&) = default;
};

TEST(FlatRecordReader, AcceptedForms) {
  const Sample full{"n", true, {65535, {0, 255}}, "x", "y"};
  const Sample bare{"n", true, {65535, {0, 255}}, std::nullopt, std::nullopt};
  // Members may come in any order, unknown ones are skipped with all they contain, and each
  // nesting level may be an object or an array whatever the level above it is. The port inside x
  // and the name inside other belong to skipped values, so they neither clash with the real fields
  // nor count as repeats.
  const std::pair<std::string, Sample> cases[] = {
      {R"({"name":"n","flag":true,"inner":{"port":65535,"pair":[0,255]},"note":"x","tag":"y"})", full},
      {R"( {"tag":"y","inner":{"pair":[0,255],"x":[1,{"port":"no"}],"port":65535},"note":"x","flag":true,"name":"n"} )"
       "\r\n",
       full},
      {R"({"name":"n","flag":true,"inner":[65535,[0,255]],"note":null,"other":{"name":1}})", bare},
      {R"(["n",true,{"port":65535,"pair":[0,255]},"x","y"])", full},
      {R"(["n",true,[65535,[0,255]]])", bare},
      {R"(["n",true,[65535,[0,255]],null])", bare},
  };
  for (const auto& [text, expected] : cases) {
    auto read = read_flat_record<Sample>(text);
    ASSERT_TRUE(read) << text << ": " << read.error().text();
    EXPECT_EQ(*read, expected) << text;
  }
}

TEST(FlatRecordReader, RefusalsNameTheFaultAndWhereReadingStopped) {
  // The column is where reading stood when the fault was seen. A number is left one character past
  // its end: 65536 fills columns 18 to 22 and is reported at 23. A string is reported at its
  // closing quote, and a missing field at the brace that closes its object. A bad value is
  // reported at once, even though name and flag are missing as well.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"name":"n","name":"m"})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":"n","inner":{"port":1,"pair":[1,2]}})", "missing field `flag` at line 1 column 44"},
      {R"({"name":"n","flag":true,"inner":{"pair":[1,2]}})", "missing field `port` at line 1 column 46"},
      {"{\"name\":\"n\",\n\"flag\":\"yes\"}", "invalid type: string \"yes\", expected a boolean at line 2 column 12"},
      {R"({"inner":{"port":65536}})", "invalid value: integer `65536`, expected u16 at line 1 column 23"},
      {R"({"inner":{"port":-1}})", "invalid value: integer `-1`, expected u16 at line 1 column 20"},
      {R"({"inner":{"port":1.0}})", "invalid type: floating point `1.0`, expected u16 at line 1 column 21"},
      {R"({"inner":{"pair":[1]}})", "invalid length 1, expected an array of length 2 at line 1 column 20"},
      {R"({"inner":{"pair":[1,2,3]}})", "trailing characters at line 1 column 24"},
      {R"({"inner":{"pair":[1,256]}})", "invalid value: integer `256`, expected u8 at line 1 column 24"},
      {R"({"inner":{"pair":"0102"}})", "invalid type: string \"0102\", expected an array of length 2 at line 1 column 23"},
      {R"({"inner":null})", "invalid type: null, expected struct Inner at line 1 column 10"},
      {R"({"note":5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"(["n",true])", "invalid length 2, expected struct Sample with 5 elements at line 1 column 10"},
      {R"([])", "invalid length 0, expected struct Sample with 5 elements at line 1 column 2"},
      {R"(["n",true,[1,[1,2]],"x","y","z"])", "trailing characters at line 1 column 31"},
      {R"("text")", "invalid type: string \"text\", expected struct Sample at line 1 column 6"},
      {R"(["n",true,[1,[1,2]]] x)", "trailing characters at line 1 column 22"},
  };
  for (const auto& [text, message] : cases) {
    auto read = read_flat_record<Sample>(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().text(), message) << text;
  }
}

TEST(FlatRecordReader, SyntaxFaultsAreTheJsonReadersOwn) {
  for (std::string_view text : {"", "{\"name\":", "{\"name\" 1}"}) {
    auto read = read_flat_record<Sample>(text);
    ASSERT_FALSE(read) << text;
    // Lines count from 1, so a nonzero line shows that the error carries a place.
    EXPECT_NE(read.error().line, 0u) << text;
  }
  EXPECT_EQ(read_flat_record<Sample>("").error().message, "EOF while parsing a value");
}

}  // namespace flat_record_reader_test
}  // namespace dravolumen::core
