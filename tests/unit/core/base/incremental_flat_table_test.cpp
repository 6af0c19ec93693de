#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "core/base/incremental_flat_table.hpp"

namespace dravolumen::core {
namespace incremental_flat_table_test {

// Counts the keys it hashes: a rehash hashes every element again.
struct CountingHash {
  std::size_t* calls;
  std::size_t operator()(std::uint64_t key) const noexcept {
    ++*calls;
    return boost::hash<std::uint64_t>{}(key);
  }
};
using CountedMap = boost::unordered_flat_map<std::uint64_t, std::uint64_t, CountingHash>;
using CountedSet = boost::unordered_flat_set<std::uint64_t, CountingHash>;

// The table holds exactly what `model` holds, found both by lookup and by walking it.
template <typename Table>
void expect_same(const IncrementalFlatTable<Table>& table, const std::map<std::uint64_t, std::uint64_t>& model) {
  ASSERT_EQ(table.size(), model.size());
  for (const auto& [key, value] : model) {
    const auto* found = table.find(key);
    ASSERT_NE(found, nullptr) << key;
    if constexpr (requires { found->second; }) {
      EXPECT_EQ(found->second, value) << key;
    }
  }
  std::map<std::uint64_t, int> walked;
  table.for_each([&](const auto& element) {
    if constexpr (requires { element.first; }) {
      ++walked[element.first];
    } else {
      ++walked[element];
    }
  });
  ASSERT_EQ(walked.size(), model.size());
  for (const auto& [key, times] : walked) {
    EXPECT_EQ(times, 1) << key;
    EXPECT_TRUE(model.contains(key)) << key;
  }
}

TEST(IncrementalFlatTable, NoInsertRehashesTheTableWhileItGrowsPastAMillion) {
  std::size_t calls = 0;
  IncrementalFlatTable<CountedSet> table(CountedSet(0, CountingHash{&calls}));
  std::size_t most = 0;
  for (std::uint64_t key = 0; key < 1'200'000; ++key) {
    calls = 0;
    ASSERT_TRUE(table.insert(key, key).second);
    most = std::max(most, calls);
  }
  // A growing boost table hashes every element at each doubling; here an insert hashes its key
  // in both tables and the few elements it moves.
  EXPECT_LE(most, 2 + 2 * IncrementalFlatTable<CountedSet>::kMovesPerInsert);
  EXPECT_EQ(table.size(), 1'200'000u);
  for (std::uint64_t key = 0; key < 1'200'000; key += 997) ASSERT_TRUE(table.contains(key)) << key;
  EXPECT_FALSE(table.contains(1'200'000));
}

TEST(IncrementalFlatTable, MatchesAPlainMapThroughGrowthsAndErasures) {
  // Mixes of inserts, duplicate inserts, erases and value changes, each checked against a map
  // after every few operations, through several growths: erases land in both tables while one
  // drains into the other, the drain's next element included.
  struct Mix {
    int insert_share;  // of 100; the rest erase
    std::uint64_t key_space;
    int steps;
  };
  for (const Mix mix : {Mix{90, 50'000, 60'000}, Mix{55, 4'000, 60'000}, Mix{50, 64, 20'000}}) {
    SCOPED_TRACE(mix.insert_share);
    std::size_t calls = 0;
    IncrementalFlatTable<CountedMap> table(CountedMap(0, CountingHash{&calls}));
    std::map<std::uint64_t, std::uint64_t> model;
    std::mt19937_64 random(mix.key_space);
    for (int step = 0; step < mix.steps; ++step) {
      const std::uint64_t key = random() % mix.key_space;
      if (static_cast<int>(random() % 100) < mix.insert_share) {
        auto [element, inserted] = table.insert(key, std::pair{key, std::uint64_t(step)});
        ASSERT_EQ(inserted, !model.contains(key)) << key;
        if (inserted) model[key] = static_cast<std::uint64_t>(step);
        ASSERT_EQ(element->first, key);
        if (step % 7 == 0) {
          element->second = ~std::uint64_t(step);
          model[key] = ~std::uint64_t(step);
        }
      } else {
        ASSERT_EQ(table.erase(key), model.erase(key) == 1) << key;
      }
      if (step % 997 == 0) expect_same(table, model);
    }
    expect_same(table, model);
    table.clear();
    EXPECT_TRUE(table.empty());
    EXPECT_EQ(table.find(std::uint64_t{1}), nullptr);
  }
}

}  // namespace incremental_flat_table_test
}  // namespace dravolumen::core
