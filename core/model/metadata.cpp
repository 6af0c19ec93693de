/*
 * Keeps annotation entries in a vector sorted by key without duplicates, so that lookups are
 * binary searches. Lookup, erasure by key and out-of-order insertion rest on lower_bound, which
 * yields either the matching entry or the place where the key belongs.
 */
#include "core/model/metadata.hpp"

#include <algorithm>
#include <stdexcept>

namespace dravolumen::core {

Metadata::Metadata(std::initializer_list<std::pair<const std::string, MetadataValue>> entries) {
  entries_.reserve(entries.size());
  for (const auto& [key, value] : entries) try_emplace(key, value);
}

Metadata Metadata::from_entries(Entries entries) {
  // Searches for neighbours that do not strictly rise. Equal keys count as such, so a, b, b is not
  // taken as it is but goes through from_pairs, which drops the earlier b.
  const bool ascending = std::adjacent_find(entries.begin(), entries.end(), [](const value_type& a, const value_type& b) {
                           return !(a.first < b.first);
                         }) == entries.end();
  if (!ascending) return from_pairs(entries, [](MetadataValue&& value) { return std::move(value); });
  // Strictly ascending already, as readers of the sorted forms find them: taken as they are.
  Metadata out;
  out.entries_ = std::move(entries);
  return out;
}

Metadata::iterator Metadata::lower_bound(std::string_view key) {
  return std::lower_bound(entries_.begin(), entries_.end(), key,
                          [](const value_type& entry, std::string_view k) { return std::string_view(entry.first) < k; });
}

Metadata::iterator Metadata::find(std::string_view key) {
  const iterator at = lower_bound(key);
  // lower_bound may stop at a larger key: looking for b among a and c lands on c, so equality
  // still has to be checked.
  return at != end() && at->first == key ? at : end();
}

Metadata::const_iterator Metadata::find(std::string_view key) const {
  // The non-const find modifies nothing, so casting const away only spares a second copy of the
  // search.
  return const_cast<Metadata&>(*this).find(key);
}

MetadataValue& Metadata::at(std::string_view key) {
  const iterator found = find(key);
  if (found == end()) throw std::out_of_range("Metadata::at: no such key");
  return found->second;
}

const MetadataValue& Metadata::at(std::string_view key) const { return const_cast<Metadata&>(*this).at(key); }

std::pair<Metadata::iterator, bool> Metadata::insert_or_assign(std::string key, MetadataValue value) {
  // Appending in key order, as readers of sorted forms do, needs no search.
  if (entries_.empty() || entries_.back().first < key) {
    entries_.emplace_back(std::move(key), std::move(value));
    return {entries_.end() - 1, true};
  }
  const iterator at = lower_bound(key);
  if (at != end() && at->first == key) {
    at->second = std::move(value);
    return {at, false};
  }
  // Reached only by a new key that sorts before the last one.
  return {entries_.emplace(at, std::move(key), std::move(value)), true};
}

Metadata::size_type Metadata::erase(std::string_view key) {
  const iterator found = find(key);
  if (found == end()) return 0;
  entries_.erase(found);
  return 1;
}

}  // namespace dravolumen::core
