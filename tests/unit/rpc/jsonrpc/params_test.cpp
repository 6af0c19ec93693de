/*
 * Pins how the readers of JSON-RPC parameters turn JSON members into typed values, and the exact
 * text of each refusal. A test parses a literal with parse(), hands the value or its object to a
 * reader, then compares the value read or the text that failure_text() takes from the error. Texts
 * are compared whole, so rewording a message in a reader breaks a test here. The tests share no
 * state and can run in any order.
 */
#include "rpc/jsonrpc/params.hpp"

#include <array>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "core/codec/json.hpp"

namespace dravolumen::rpc {
namespace params_test {

namespace json = boost::json;

// The result is dereferenced unchecked, so callers may pass only well-formed JSON. The tree is
// returned by value and belongs to the caller.
json::value parse(std::string_view text) { return *core::json::parse(text); }

// std::get throws when the error holds another alternative, so each use also checks that the
// failure is an InvalidParams.
std::string failure_text(const HandlerError& error) {
  return std::get<handler_error::InvalidParams>(error.value).text;
}

// Builds a JSON array as text, with a comma before each element but the first: ints(3, 7) gives
// "[7,7,7]" and ints(0) gives "[]".
std::string ints(int count, int value = 1) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) out += (i ? "," : "") + std::to_string(value);
  return out + "]";
}

TEST(Params, ParamsMustBeAnObject) {
  for (const char* text : {"null", "[]", "\"x\"", "5"}) {
    auto read = require_params_object(parse(text));
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(failure_text(read.error()), "params must be an object");
  }
  EXPECT_TRUE(require_params_object(parse("{}")).has_value());
}

TEST(Params, StringMembersAndTheirLowerCaseFallback) {
  // Both spellings of session_id are present with different types, so a reader that skipped the
  // exact upper-case key would return "s" instead of failing.
  const json::value object = parse(R"({"session_id":"s","n":5,"SESSION_ID":5,"built_at":"t"})");
  EXPECT_EQ(*require_str_param(object.as_object(), "session_id"), "s");
  EXPECT_EQ(failure_text(require_str_param(object.as_object(), "n").error()), "missing or invalid 'n'");
  EXPECT_EQ(failure_text(require_str_param(object.as_object(), "absent").error()), "missing or invalid 'absent'");
  // The exact key wins even when it holds no text; the lower-case one is then not tried.
  EXPECT_EQ(failure_text(require_str_param_ci(object.as_object(), "SESSION_ID").error()),
            "missing or invalid 'SESSION_ID'");
  EXPECT_EQ(*require_str_param_ci(object.as_object(), "BUILT_AT"), "t");
  // Neither spelling exists here, and the message names the key as the caller wrote it, not its
  // lower-case form.
  EXPECT_EQ(failure_text(require_str_param_ci(object.as_object(), "TARVEL_NAME").error()),
            "missing or invalid 'TARVEL_NAME'");
}

// One pass for several keys finds what a look-up per key finds: keys of equal length, a key
// that is a prefix of another, empty keys and members no key names.
TEST(Params, SeveralMembersInOnePassAsOneLookUpEach) {
  // The first two keys are both 10 characters long, so length cannot tell them apart.
  constexpr std::array<std::string_view, 6> keys = {"session_id", "event_type", "agent", "agents", "", "absent"};
  // The members include near misses, "event_typ" one character short and "session_idx" one too
  // long, and an "agent" nested two levels down that must not count as a top-level member.
  for (const char* text : {R"({})", R"({"session_id":"s","event_type":1,"agent":null,"agents":[]})",
                           R"({"agents":2,"agent":3})", R"({"":4,"event_typ":5,"session_idx":6,"Agent":7})",
                           R"({"x":1,"y":2,"event_type":{"a":{"agent":1}}})"}) {
    const json::value value = parse(text);
    const auto found = find_members(value.as_object(), keys);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      EXPECT_EQ(found[i], find_member(value.as_object(), keys[i])) << text << " key '" << keys[i] << "'";
    }
  }
}

// The session parameter from its member, found or not, with the texts of the usual reading.
TEST(Params, SessionIdFromAMemberFoundBefore) {
  const json::value object = parse(R"({"a":"0190f3a2-7c41-7d2e-9a61-3b5c0e8f1d24","b":5,"c":"abc","d":null})");
  // A null second element marks the case that must be accepted. The refusals name 'session_id'
  // whatever the key was, because the reader gets the member and not its key.
  const std::pair<const char*, const char*> cases[] = {
      {"a", nullptr},
      {"b", "missing or invalid 'session_id'"},
      {"c", "invalid session_id: invalid length: found 3"},
      {"d", "missing or invalid 'session_id'"},
      {"absent", "missing or invalid 'session_id'"},
  };
  for (const auto& [key, refusal] : cases) {
    auto read = require_session_id_member(find_member(object.as_object(), key));
    if (refusal == nullptr) {
      ASSERT_TRUE(read.has_value()) << key;
      EXPECT_EQ(*read, *parse_session_id("0190f3a2-7c41-7d2e-9a61-3b5c0e8f1d24"));
    } else {
      ASSERT_FALSE(read.has_value()) << key;
      EXPECT_EQ(failure_text(read.error()), refusal) << key;
    }
  }
}

TEST(Params, SessionIdsInEveryUuidFormAndTheParserTexts) {
  const auto expected = *parse_session_id("0190f3a2-7c41-7d2e-9a61-3b5c0e8f1d24");
  // Upper case, braces, no hyphens and the urn prefix must all give the same id as the plain
  // hyphenated form.
  for (const char* text : {"0190F3A2-7C41-7D2E-9A61-3B5C0E8F1D24", "{0190f3a2-7c41-7d2e-9a61-3b5c0e8f1d24}",
                           "0190f3a27c417d2e9a613b5c0e8f1d24", "urn:uuid:0190f3a2-7c41-7d2e-9a61-3b5c0e8f1d24"}) {
    auto read = parse_session_id(text);
    ASSERT_TRUE(read.has_value()) << text;
    EXPECT_EQ(*read, expected);
  }
  EXPECT_EQ(failure_text(parse_session_id("abc").error()), "invalid session_id: invalid length: found 3");
  EXPECT_EQ(failure_text(parse_slice_id("abc").error()), "invalid slice_id: invalid length: found 3");
}

TEST(Params, Hash32FromHexOrIntegersWithEveryFailureText) {
  // 64 digits 'A' are 32 bytes of 0xAA, which is 170 in decimal, so the array of 32 times 170
  // below must give the same hash.
  const std::string hex(64, 'A');
  auto upper = parse_hash32(json::string(hex), "vertex_id");
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ(hash32_to_json_hex(*upper).as_string(), std::string(64, 'a'));
  auto array = parse_hash32(parse(ints(32, 170)), "vertex_id");
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(*array, *upper);

  std::string bad_element = ints(32);
  // In "[1,1,1,1,..." the match starts at index 1, so index 7 is the fourth element. It becomes
  // 256, one above the largest byte, and the error must name position 3.
  bad_element.replace(bad_element.find("1,1,1,1") + 6, 1, "256");
  // 63 digits fail as odd, while 62 decode to 31 bytes and fail on length. The "[1.0" and "[-1"
  // rows swap the bracket of ints(31) for a comma, which gives 32 elements: the count passes and
  // element 0 is at fault.
  const std::pair<std::string, std::string> cases[] = {
      {"\"zz\"", "invalid vertex_id hex: Invalid character 'z' at position 0"},
      {"\"" + std::string(63, '0') + "\"", "invalid vertex_id hex: Odd number of digits"},
      {"\"" + std::string(62, '0') + "\"", "vertex_id hex must decode to 32 bytes"},
      {ints(31), "vertex_id byte array must have exactly 32 elements"},
      {bad_element, "vertex_id[3]: expected integer 0-255"},
      {"[1.0" + ints(31).replace(0, 1, ","), "vertex_id[0]: expected integer 0-255"},
      {"[-1" + ints(31).replace(0, 1, ","), "vertex_id[0]: expected integer 0-255"},
      {"5", "vertex_id must be a hex string or byte array"},
      {"null", "vertex_id must be a hex string or byte array"},
      {"{}", "vertex_id must be a hex string or byte array"},
  };
  for (const auto& [text, message] : cases) {
    auto read = parse_hash32(parse(text), "vertex_id");
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(failure_text(read.error()), message) << text;
  }
  EXPECT_EQ(failure_text(parse_hash32(parse("5"), "root").error()), "root must be a hex string or byte array");
}

TEST(Params, VertexIdListsKeepOrderAndDuplicatesAndIgnoreNonArrays) {
  const std::string a(64, '1'), b(64, '2');
  const json::value object = parse(R"({"p":[")" + a + R"(",")" + b + R"(",")" + a + R"("],"o":{},"bad":["zz"]})");
  auto ids = parse_vertex_id_list(object.as_object(), "p");
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(core::json::serialize(vertex_ids_to_hex_json(*ids)), "[\"" + a + "\",\"" + b + "\",\"" + a + "\"]");
  // A member that is no array reads as an empty list, just like an absent one, but a bad element
  // inside an array is an error.
  EXPECT_TRUE(parse_vertex_id_list(object.as_object(), "o")->empty());
  EXPECT_TRUE(parse_vertex_id_list(object.as_object(), "absent")->empty());
  EXPECT_EQ(failure_text(parse_vertex_id_list(object.as_object(), "bad").error()),
            "invalid vertex_id hex: Invalid character 'z' at position 0");
}

TEST(Params, OptionalUnsignedTakesOnlyNonNegativeIntegers) {
  // "big" is the largest 64-bit unsigned value, beyond the signed range. "whole" is refused
  // although 2.0 has no fraction, since it is written as a floating-point number, and text is not
  // converted.
  const json::value object =
      parse(R"({"zero":0,"big":18446744073709551615,"neg":-1,"frac":1.5,"whole":2.0,"text":"10"})");
  EXPECT_EQ(optional_u64_param(object.as_object(), "zero"), 0u);
  EXPECT_EQ(optional_u64_param(object.as_object(), "big"), 18446744073709551615u);
  for (const char* key : {"neg", "frac", "whole", "text", "absent"}) {
    EXPECT_EQ(optional_u64_param(object.as_object(), key), std::nullopt) << key;
  }
}

}  // namespace params_test
}  // namespace dravolumen::rpc
