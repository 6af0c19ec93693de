#pragma once

// A hash set that iterates in insertion order, with O(1) insert, lookup and erase.
// Session indexes (agents, genesis, frontier, children) use it so that every walk over them,
// and with it every Merkle root, proof and summary, is the same on every call.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/identity.hpp>
#include <boost/multi_index/sequenced_index.hpp>
#include <boost/multi_index_container.hpp>


namespace dravolumen::core {

template <typename T, typename Hash = std::hash<T>, typename Equal = std::equal_to<T>>
class InsertionOrderedSet {
  using Container = boost::multi_index_container<
      T, boost::multi_index::indexed_by<
             boost::multi_index::sequenced<>,
             boost::multi_index::hashed_unique<boost::multi_index::identity<T>, Hash, Equal>>>;

 public:
  using value_type = T;
  using const_iterator = typename Container::template nth_index<0>::type::const_iterator;

  InsertionOrderedSet() = default;
  InsertionOrderedSet(std::initializer_list<T> items) {
    for (const T& item : items) insert(item);
  }

  // Appends `value` unless present; returns whether it was added.
  bool insert(const T& value) { return items_.template get<0>().push_back(value).second; }
  bool insert(T&& value) { return items_.template get<0>().push_back(std::move(value)).second; }

  // Removes `value` if present; returns whether it was there. Order of the rest is kept.
  bool erase(const T& value) { return items_.template get<1>().erase(value) > 0; }

  bool contains(const T& value) const {
    const auto& index = items_.template get<1>();
    return index.find(value) != index.end();
  }

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }

  const_iterator begin() const { return items_.template get<0>().begin(); }
  const_iterator end() const { return items_.template get<0>().end(); }

  std::vector<T> to_vector() const { return {begin(), end()}; }

  friend bool operator==(const InsertionOrderedSet& a, const InsertionOrderedSet& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  Container items_;
};

}  // namespace dravolumen::core
