#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <span>
#include <string_view>

#include "core/base/name_index.hpp"

namespace dravolumen::core {
namespace name_index_test {

// Names that share prefixes, lengths and end bytes, so some fall on the same slot and are told
// apart only by their full comparison.
constexpr std::array<std::string_view, 8> kNames = {"dag.session.create", "dag.session.list", "dag.session.lisT",
                                                    "a",                  "ab",               "ba",
                                                    "dag.event.append",   "dag.event.append_batch"};
constexpr NameIndex<8> kIndex{std::span<const std::string_view, 8>(kNames)};

TEST(NameIndex, FindsEveryNameAtItsPositionAndNothingElse) {
  for (std::size_t i = 0; i < kNames.size(); ++i) EXPECT_EQ(kIndex.find(kNames[i]), std::optional<std::size_t>(i));
  for (std::string_view absent : {"", "b", "dag.session.lis", "dag.session.list ", "dag.event.append_batc", "A"}) {
    EXPECT_EQ(kIndex.find(absent), std::nullopt) << absent;
  }
  static_assert(kIndex.find("ab") == std::optional<std::size_t>(4));
}

}  // namespace name_index_test
}  // namespace dravolumen::core
