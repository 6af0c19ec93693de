#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/store/dag_walk.hpp"
#include "core/base/insertion_ordered_set.hpp"
#include "core/base/log.hpp"
#include "core/base/log_targets.hpp"
#include "unit/core/test_support.hpp"

namespace dravolumen::core {
namespace foundation_containers_test {

TEST(InsertionOrderedSet, KeepsInsertionOrderThroughErase) {
  InsertionOrderedSet<int> set;
  for (int value : {5, 1, 9, 1, 3}) set.insert(value);
  EXPECT_EQ(set.to_vector(), (std::vector<int>{5, 1, 9, 3}));
  EXPECT_TRUE(set.erase(9));
  EXPECT_FALSE(set.erase(42));
  set.insert(9);
  EXPECT_EQ(set.to_vector(), (std::vector<int>{5, 1, 3, 9}));
  EXPECT_TRUE(set.contains(3));
  EXPECT_FALSE(set.contains(7));
}

// 64 hashes for every item: lookups keep finding items of the same hash, to be told apart by
// comparing them.
struct FewHashes {
  std::size_t operator()(const std::string& s) const noexcept { return std::hash<std::string>{}(s) % 64; }
};

// A long run of inserts and erases, checked after every step against a plain list: the order,
// membership and size stay right while holes are left and closed, and so do a copy and a
// moved-to set. Erases slightly outnumber inserts, as on a session's frontier, so the set stays
// small and its holes are closed many times; then it grows to thousands of items, past several
// growths of its table. Run over ints and over strings of few hashes, whose moved-from
// values are empty (an item must be found before it moves when holes close).
template <typename Set, typename Make>
void matches_a_plain_list(Make make) {
  using Value = typename Set::value_type;
  Set set;
  std::vector<Value> model;
  auto check = [&](const Set& s) {
    ASSERT_EQ(s.to_vector(), model);
    ASSERT_EQ(s.size(), model.size());
    ASSERT_EQ(s.empty(), model.empty());
  };
  std::uint32_t seed = 7;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  int fresh = 0;
  for (int step = 0; step < 5000; ++step) {
    const std::uint32_t roll = next() % 10;
    const bool growing = step >= 3000;  // inserts outnumber erases from here
    if (roll < (growing ? 8u : 4u) || model.empty()) {
      const Value value = (roll == 0 && !model.empty()) ? model[next() % model.size()] : make(++fresh);
      const bool added = std::find(model.begin(), model.end(), value) == model.end();
      if (added) model.push_back(value);
      ASSERT_EQ(set.insert(value), added);
    } else {
      const bool present = roll < 9;
      const Value value = present ? model[next() % model.size()] : make(-1);
      if (present) model.erase(std::find(model.begin(), model.end(), value));
      ASSERT_EQ(set.erase(value), present);
      ASSERT_FALSE(set.contains(value));
    }
    check(set);
    if (step % 50 == 0) {
      for (const Value& value : model) ASSERT_TRUE(set.contains(value));
    }
    if (step % 500 == 0) {
      Set copy = set;
      check(copy);
      EXPECT_TRUE(copy == set);
      copy.insert(make(++fresh));
      EXPECT_FALSE(copy == set);
      Set moved = std::move(copy);
      model.push_back(make(fresh));
      check(moved);
      model.pop_back();
    }
  }
  for (const Value& value : model) ASSERT_TRUE(set.contains(value));
  set.clear();
  model.clear();
  check(set);
  EXPECT_TRUE(set.insert(make(1)));
  EXPECT_EQ(set.to_vector(), std::vector<Value>{make(1)});
}

TEST(InsertionOrderedSet, MatchesAPlainListThroughManyErasures) {
  matches_a_plain_list<InsertionOrderedSet<int>>([](int n) { return n; });
  matches_a_plain_list<InsertionOrderedSet<std::string, FewHashes>>(
      [](int n) { return "item-" + std::to_string(n) + std::string(24, 'x'); });
}

// Graph given as children lists; ids are one filled byte.
std::vector<int> walk(const std::vector<int>& genesis, const std::map<int, std::vector<int>>& children,
                      const std::set<int>& stored) {
  std::vector<VertexId> roots;
  for (int g : genesis) roots.push_back(testing::id_filled(static_cast<std::uint8_t>(g)));
  std::vector<int> order;
  auto result = walk_breadth_first(
      roots,
      [&](const VertexId& id) -> std::expected<void, CoreError> {
        if (stored.contains(id.bytes[0])) order.push_back(id.bytes[0]);
        return {};
      },
      [&](const VertexId& id, std::vector<VertexId>& out) -> std::expected<void, CoreError> {
        if (auto it = children.find(id.bytes[0]); it != children.end()) {
          for (int c : it->second) out.push_back(testing::id_filled(static_cast<std::uint8_t>(c)));
        }
        return {};
      });
  EXPECT_TRUE(result.has_value());
  return order;
}

TEST(DagWalk, BreadthFirstEachVertexOnce) {
  // Diamond 1 -> {2, 3} -> 4, and a chain 4 -> 5.
  const std::map<int, std::vector<int>> children{{1, {2, 3}}, {2, {4}}, {3, {4}}, {4, {5}}};
  EXPECT_EQ(walk({1}, children, {1, 2, 3, 4, 5}), (std::vector<int>{1, 2, 3, 4, 5}));
  // A missing vertex is skipped but its children are still reached.
  EXPECT_EQ(walk({1}, children, {1, 3, 4, 5}), (std::vector<int>{1, 3, 4, 5}));
  // Vertices not reachable from genesis are not visited.
  EXPECT_EQ(walk({3}, children, {1, 2, 3, 4, 5}), (std::vector<int>{3, 4, 5}));
  EXPECT_TRUE(walk({}, children, {1}).empty());
}

TEST(DagWalk, FirstErrorEndsTheWalk) {
  std::vector<VertexId> roots{testing::id_filled(1)};
  int visits = 0;
  auto result = walk_breadth_first(
      roots, [&](const VertexId&) -> std::expected<void, CoreError> { ++visits; return {}; },
      [&](const VertexId&, std::vector<VertexId>&) -> std::expected<void, CoreError> {
        return std::unexpected(CoreError{error::Storage{"Failed to get children: boom"}});
      });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "storage error: Failed to get children: boom");
  EXPECT_EQ(visits, 1);
}

TEST(Log, RendersFieldsAfterTheMessageAndCaptures) {
  EXPECT_EQ(log::render("Zero duration", {{"key", "X_SECS"}, {"value", 0}}), "Zero duration key=X_SECS value=0");
  EXPECT_EQ(log::render("m", {{"error", "a b=\"c\""}}), "m error=\"a b=\\\"c\\\"\"");
  EXPECT_EQ(log::render("m", {{"empty", ""}}), "m empty=\"\"");
  log::Capture capture;
  log::kSafeEnv.warn("Failed to parse duration (seconds), using default", {{"key", "K"}, {"value", "x"}});
  EXPECT_TRUE(capture.contains("WARN Failed to parse duration (seconds), using default key=K value=x"));
}

// Client text in a field is cut and escaped so that an entry stays one line of bounded size.
TEST(Log, BoundsAndEscapesClientText) {
  const std::string long_name(8 * 1024 * 1024, 'm');
  const std::string cut_name = std::string(256, 'm') + "…(8388608 bytes)";
  // 255 ASCII bytes then a 3-byte character: the cut goes before the character, not into it.
  const std::string before_euro = std::string(255, 'a') + "€tail";
  struct Case {
    std::string value;
    std::string rendered;
  };
  const Case cases[] = {
      {std::string(256, 'x'), "m f=" + std::string(256, 'x')},
      // The note's blank makes a cut value quoted.
      {long_name, "m f=\"" + cut_name + "\""},
      {before_euro, "m f=\"" + std::string(255, 'a') + "…(262 bytes)\""},
      {std::string("a\nb"), "m f=\"a\\nb\""},
      {std::string("\x01\x7f\x1b[31m"), "m f=\"\\u0001\\u007f\\u001b[31m\""},
  };
  for (const Case& c : cases) EXPECT_EQ(log::render("m", {{"f", c.value}}), c.rendered) << c.value.substr(0, 40);
  // Non-text values are bounded alike, and control characters of the message are escaped.
  EXPECT_EQ(log::render("stream failed: bad\nline\r", {{"n", 1}}), "stream failed: bad\\nline\\r n=1");

  log::Capture capture;
  log::kMethodGate.warn("refused", {{"method", long_name}});
  EXPECT_LT(capture.text().size(), 1024u);
  EXPECT_EQ(capture.text().find('\n'), capture.text().size() - 1);
}

}  // namespace foundation_containers_test
}  // namespace dravolumen::core
