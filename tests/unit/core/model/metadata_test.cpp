#include "core/model/metadata.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/base/hex.hpp"
#include "core/codec/cbor_writer.hpp"
#include "core/model/forms/event_type_cbor.hpp"

namespace dravolumen::core {
namespace metadata_test {

// What a vertex's metadata was before it was kept as a sorted array: the reference of order,
// of which entry a repeated key keeps, and of the canonical bytes.
using Reference = std::map<std::string, MetadataValue>;

std::vector<std::pair<std::string, MetadataValue>> entries_of(const Metadata& metadata) {
  return {metadata.begin(), metadata.end()};
}
std::vector<std::pair<std::string, MetadataValue>> entries_of(const Reference& reference) {
  return {reference.begin(), reference.end()};
}

// The "metadata" field as the canonical writer puts it, for the sorted array and for the map.
std::string canonical_hex(const Metadata& metadata) {
  CborWriter w;
  metadata_to_cbor_field(w, metadata);
  return to_hex(w.view());
}
std::string canonical_hex(const Reference& reference) {
  CborWriter w;
  w.text("metadata");
  w.map_head(reference.size());
  for (const auto& [key, value] : reference) {
    w.text(key);
    write_metadata_value_cbor(w, value);
  }
  return to_hex(w.view());
}

using TextPairs = std::vector<std::pair<std::string, std::string>>;

// Keys in the orders a request may send them: one, sorted, reversed, repeated (the later pair
// wins), and keys whose order as bytes differs from their order as signed chars or as text
// ("é" is 0xc3 0xa9, above every ASCII byte; upper case sorts before lower case; a prefix before
// what extends it; the empty key first).
std::vector<TextPairs> request_pair_cases() {
  std::vector<TextPairs> cases = {
      {},
      {{"only", "1"}},
      {{"a", "1"}, {"b", "2"}, {"c", "3"}},
      {{"x", "1"}, {"y", "2"}, {"zone", "north"}, {"step", "17"}},
      {{"z", "1"}, {"y", "2"}, {"x", "3"}, {"w", "4"}},
      {{"k", "first"}, {"j", "j"}, {"k", "second"}, {"k", "last"}},
      {{"same", "1"}, {"same", "2"}},
      {{"\xc3\xa9t\xc3\xa9", "accent"}, {"zebra", "z"}, {"Zebra", "Z"}, {"apple", "a"}, {"Apple", "A"}},
      {{"ab", "2"}, {"a", "1"}, {"", "empty"}, {"abc", "3"}, {"b", "4"}},
      {{"\x7f", "del"}, {"\x80", "high"}, {"\x01", "low"}, {"\xff", "top"}},
  };
  // Many keys, more than are sorted without a buffer, shuffled, with repeats.
  std::mt19937 random(7);
  for (std::size_t count : {17u, 40u, 300u}) {
    TextPairs many;
    for (std::size_t i = 0; i < count; ++i) {
      many.emplace_back("key-" + std::to_string(random() % (count / 2 + 1)), std::to_string(i));
    }
    cases.push_back(std::move(many));
  }
  return cases;
}

// Built from a request's pairs, or from entries in any order, the metadata holds what a map
// filled by insert_or_assign in the same order holds, in the same order, with the same
// canonical bytes.
TEST(Metadata, BuiltFromPairsHoldsWhatTheMapHeld) {
  for (const TextPairs& pairs : request_pair_cases()) {
    Reference reference;
    Metadata::Entries entries;
    for (const auto& [key, value] : pairs) {
      reference.insert_or_assign(key, MetadataValue(value));
      entries.emplace_back(key, MetadataValue(value));
    }
    TextPairs moved = pairs;
    const Metadata from_pairs =
        Metadata::from_pairs(moved, [](std::string&& value) { return MetadataValue(std::move(value)); });
    const Metadata from_entries = Metadata::from_entries(entries);
    Metadata inserted;
    for (const auto& [key, value] : pairs) inserted.insert_or_assign(key, MetadataValue(value));
    const std::string what = pairs.empty() ? "no pairs" : pairs.front().first + " ... (" + std::to_string(pairs.size()) + ")";
    EXPECT_EQ(entries_of(from_pairs), entries_of(reference)) << what;
    EXPECT_EQ(entries_of(from_entries), entries_of(reference)) << what;
    EXPECT_EQ(entries_of(inserted), entries_of(reference)) << what;
    EXPECT_EQ(canonical_hex(from_pairs), canonical_hex(reference)) << what;
  }
}

// Nested values keep their own (std::map) objects; the bytes of the whole stay those of the map.
TEST(Metadata, NestedValuesWriteTheSameCanonicalBytes) {
  const MetadataValue nested(MetadataObject{
      {"b", MetadataValue(MetadataArray{MetadataValue(std::int64_t{-1}), MetadataValue(1.5), MetadataValue(MetadataNull{})})},
      {"a", MetadataValue(MetadataObject{{"\xc3\xa9", MetadataValue(true)}, {"z", MetadataValue(Bytes{0, 255})}})}});
  Reference reference{{"outer", nested}, {"Outer", MetadataValue("x")}, {"o", MetadataValue(std::int64_t{300})}};
  const Metadata metadata{{"outer", nested}, {"Outer", MetadataValue("x")}, {"o", MetadataValue(std::int64_t{300})}};
  EXPECT_EQ(entries_of(metadata), entries_of(reference));
  EXPECT_EQ(canonical_hex(metadata), canonical_hex(reference));
}

// Every operation the code base uses gives what std::map's gives: which entry stays, what is
// returned, and the entries after it, whatever the order of the keys.
TEST(Metadata, OperationsAgreeWithTheMap) {
  struct Step {
    std::string_view what;
    std::string key;
    std::string value;
  };
  const std::vector<Step> steps = {
      {"insert_or_assign", "m", "1"}, {"insert_or_assign", "m", "2"}, {"try_emplace", "m", "3"},
      {"try_emplace", "a", "4"},      {"emplace", "a", "5"},          {"emplace", "z", "6"},
      {"insert", "z", "7"},           {"insert", "c", "8"},           {"index", "c", "9"},
      {"index", "b", "10"},           {"hint_end", "y", "11"},        {"hint_end", "d", "12"},
      {"hint_begin", "0", "13"},      {"hint_begin", "e", "14"},      {"hint_end", "e", "15"},
      {"erase", "m", ""},             {"erase", "missing", ""},       {"insert_or_assign", "\xc3\xa9", "16"},
      {"insert_or_assign", "", "17"}, {"erase", "0", ""},
  };
  Metadata metadata;
  Reference reference;
  for (const Step& step : steps) {
    const std::string what = std::string(step.what) + " " + step.key;
    const MetadataValue value(step.value);
    if (step.what == "insert_or_assign") {
      EXPECT_EQ(metadata.insert_or_assign(step.key, value).second, reference.insert_or_assign(step.key, value).second) << what;
    } else if (step.what == "try_emplace") {
      EXPECT_EQ(metadata.try_emplace(step.key, value).second, reference.try_emplace(step.key, value).second) << what;
    } else if (step.what == "emplace") {
      EXPECT_EQ(metadata.emplace(step.key, value).second, reference.emplace(step.key, value).second) << what;
    } else if (step.what == "insert") {
      EXPECT_EQ(metadata.insert({step.key, value}).second, reference.insert({step.key, value}).second) << what;
    } else if (step.what == "index") {
      metadata[step.key] = value;
      reference[step.key] = value;
    } else if (step.what == "hint_end") {
      EXPECT_EQ(metadata.emplace_hint(metadata.end(), step.key, value)->first,
                reference.emplace_hint(reference.end(), step.key, value)->first)
          << what;
    } else if (step.what == "hint_begin") {
      EXPECT_EQ(metadata.emplace_hint(metadata.begin(), step.key, value)->first,
                reference.emplace_hint(reference.begin(), step.key, value)->first)
          << what;
    } else {
      EXPECT_EQ(metadata.erase(step.key), reference.erase(step.key)) << what;
    }
    ASSERT_EQ(entries_of(metadata), entries_of(reference)) << "after " << what;
  }
  for (const auto& [key, value] : reference) {
    ASSERT_NE(metadata.find(key), metadata.end()) << key;
    EXPECT_EQ(metadata.find(key)->second, value) << key;
    EXPECT_EQ(metadata.at(key), value) << key;
    EXPECT_TRUE(metadata.contains(key)) << key;
  }
  for (std::string_view absent : {"0", "m", "missing", "\xc3", "zz"}) {
    EXPECT_EQ(metadata.find(absent), metadata.end()) << absent;
    EXPECT_EQ(metadata.count(absent), 0u) << absent;
    EXPECT_THROW((void)metadata.at(absent), std::out_of_range) << absent;
  }
  // A list keeps the first of a repeated key, as the map's list constructor does.
  const Metadata listed{{"k", MetadataValue("first")}, {"a", MetadataValue("a")}, {"k", MetadataValue("second")}};
  const Reference listed_reference{{"k", MetadataValue("first")}, {"a", MetadataValue("a")}, {"k", MetadataValue("second")}};
  EXPECT_EQ(entries_of(listed), entries_of(listed_reference));
}

}  // namespace metadata_test
}  // namespace dravolumen::core
