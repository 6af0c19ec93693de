#include "rpc/handshake/family_seed.hpp"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "core/base/log.hpp"

namespace dravolumen::rpc {
namespace family_seed_test {

core::EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto found = values.find(std::string(name));
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

std::string text_of(const FamilySeed& seed) { return std::string(seed->begin(), seed->end()); }

TEST(FamilySeed, FourFormsOfTheSeedText) {
  const std::string hex32(32, 'a');
  const struct {
    std::map<std::string, std::string> env;
    std::optional<std::string> bytes;
    FamilySeedForm form;
    std::string log;
  } cases[] = {
      // Hex-looking text is used as text, even though it is valid base64 too.
      {{{"DRAVOLUMEN_FAMILY_SEED", hex32}}, hex32, FamilySeedForm::HexText, "(hex-encoded seed)"},
      {{{"DRAVOLUMEN_FAMILY_SEED", "  c2VjcmV0  "}}, "secret", FamilySeedForm::Base64, "decoded from base64 (6 bytes)"},
      // Odd count of hex digits: not hex text; as base64 its length is no multiple of 4.
      {{{"FAMILY_SEED", std::string(33, 'b')}}, std::string(33, 'b'), FamilySeedForm::PlainText, "(plain string)"},
      {{{"FAMILY_SEED", "plain seed"}}, "plain seed", FamilySeedForm::PlainText, "(plain string)"},
  };
  for (const auto& c : cases) {
    core::log::Capture capture;
    auto seed = load_family_seed(env_of(c.env));
    ASSERT_TRUE(seed) << *c.bytes;
    EXPECT_EQ(text_of(seed->bytes), *c.bytes);
    EXPECT_EQ(seed->form, c.form);
    EXPECT_TRUE(capture.contains(c.log)) << capture.text();
    // Only the count may be shown, never the bytes.
    EXPECT_FALSE(capture.contains(*c.bytes)) << capture.text();
  }
}

TEST(FamilySeed, PrefixedVariableDecidesWhenSet) {
  EXPECT_FALSE(load_family_seed(env_of({})));
  EXPECT_FALSE(load_family_seed(env_of({{"DRAVOLUMEN_FAMILY_SEED", " \t "}, {"FAMILY_SEED", "other"}})));
  EXPECT_FALSE(load_family_seed(env_of({{"FAMILY_SEED", "\u00a0"}})));
  auto fallback = load_family_seed(env_of({{"FAMILY_SEED", "other"}}));
  ASSERT_TRUE(fallback);
  EXPECT_EQ(text_of(fallback->bytes), "other");
  // A prefixed value that is not UTF-8 counts as unset.
  auto not_utf8 = load_family_seed(env_of({{"DRAVOLUMEN_FAMILY_SEED", "\xff"}, {"FAMILY_SEED", "other"}}));
  ASSERT_TRUE(not_utf8);
  EXPECT_EQ(text_of(not_utf8->bytes), "other");
}

}  // namespace family_seed_test
}  // namespace dravolumen::rpc
