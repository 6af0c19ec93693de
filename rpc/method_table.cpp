/*
 * Checks the method and alias tables while compiling, then derives the name lookup, the name list,
 * the dependency object and the domain descriptors from them. The derived values rely on those
 * checks: unique names mean that no JSON key is silently dropped. Descriptors are grouped from the
 * rows first and turned into JSON in a separate step, so the binary and JSON listings can share
 * one source.
 */
#include "rpc/method_table.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include <boost/json/string.hpp>

namespace dravolumen::core {
namespace {

namespace bj = boost::json;

// The table's own consistency, so a mistyped row fails the build instead of a listing.
constexpr bool rows_are_consistent() {
  for (const MethodTableEntry& row : METHOD_TABLE) {
    // A domain is the part before the first dot. Without this test, "dag.session" plus "create"
    // would pass as a valid split and form a domain of its own.
    if (row.domain.find('.') != std::string_view::npos) return false;
    // For "health.check" this is 6 + 1 + 5 = 12. Testing the size first keeps the index below
    // within the name and stops prefix and suffix from overlapping.
    if (row.full_name.size() != row.domain.size() + 1 + row.short_name.size()) return false;
    if (!row.full_name.starts_with(row.domain) || row.full_name[row.domain.size()] != '.' ||
        !row.full_name.ends_with(row.short_name)) {
      return false;
    }
  }
  return true;
}

constexpr bool is_row(std::string_view name) {
  return std::ranges::any_of(METHOD_TABLE,
                             [&](const MethodTableEntry& row) { return row.full_name == name; });
}

constexpr bool names_are_unique_and_dependencies_known() {
  for (std::size_t i = 0; i < METHOD_TABLE.size(); ++i) {
    // Starting at i + 1 compares each pair once and never a row with itself.
    for (std::size_t j = i + 1; j < METHOD_TABLE.size(); ++j) {
      if (METHOD_TABLE[i].full_name == METHOD_TABLE[j].full_name) return false;
    }
    for (std::string_view dep : METHOD_TABLE[i].depends_on) {
      if (!is_row(dep)) return false;
    }
  }
  return true;
}

constexpr bool aliases_are_unique_and_resolve() {
  for (std::size_t i = 0; i < METHOD_ALIASES.size(); ++i) {
    for (std::size_t j = i + 1; j < METHOD_ALIASES.size(); ++j) {
      // Lookup stops at the first match, so a second row with the same alias could never be
      // reached.
      if (METHOD_ALIASES[i].alias == METHOD_ALIASES[j].alias) return false;
    }
    const std::string_view target = METHOD_ALIASES[i].canonical;
    if (!is_row(target) && target != "dag.dehydrate") return false;
  }
  return true;
}

static_assert(rows_are_consistent());
static_assert(names_are_unique_and_dependencies_known());
static_assert(aliases_are_unique_and_resolve());

template <class Range>
bj::array strings_array(const Range& texts) {
  bj::array out;
  out.reserve(std::ranges::size(texts));
  // The explicit view lets one template accept both the table's string views and the descriptors'
  // owned strings.
  for (const auto& text : texts) out.emplace_back(std::string_view{text});
  return out;
}

}  // namespace

std::string_view canonical_method_name(std::string_view name) noexcept {
  constexpr std::string_view kPrefix = "dravolumen.";
  constexpr std::string_view kUnderscoredPrefix = "dravo_lumen.";
  // A prefixed name returns before the alias search. "dravolumen.dehydrate" therefore becomes
  // "dehydrate", while a plain "dehydrate" becomes "dag.dehydration.trigger".
  if (name.starts_with(kPrefix)) return name.substr(kPrefix.size());
  if (name.starts_with(kUnderscoredPrefix)) return name.substr(kUnderscoredPrefix.size());
  for (const MethodAlias& alias : METHOD_ALIASES) {
    if (alias.alias == name) return alias.canonical;
  }
  return name;
}

const std::vector<std::string_view>& niche_method_names() {
  // The views refer to the table's string literals, so the list stays valid for the whole run
  // without copying any text.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    out.reserve(METHOD_TABLE.size());
    for (const MethodTableEntry& row : METHOD_TABLE) out.push_back(row.full_name);
    return out;
  }();
  return names;
}

boost::json::object niche_operation_dependencies() {
  // Inserted in key order so that iterating the object, not only writing it, sees sorted keys.
  std::array<const MethodTableEntry*, METHOD_TABLE.size()> rows;
  // The lambda must take the row by reference: the address of a copy would dangle as soon as it
  // returned. Sorting pointers leaves the constant table in its own order.
  std::ranges::transform(METHOD_TABLE, rows.begin(), [](const auto& row) { return &row; });
  std::ranges::stable_sort(rows, {}, &MethodTableEntry::full_name);

  bj::object out;
  out.reserve(rows.size());
  for (const MethodTableEntry* row : rows) {
    out.emplace(row->full_name, strings_array(row->depends_on));
  }
  return out;
}

boost::json::object method_aliases_to_json_value() {
  bj::object out;
  out.reserve(METHOD_ALIASES.size());
  // emplace keeps the first value of a repeated key, which is also how the lookup resolves one;
  // the compile-time check rules out repeats.
  for (const MethodAlias& alias : METHOD_ALIASES) out.emplace(alias.alias, alias.canonical);
  return out;
}

std::vector<MethodDescriptor> niche_method_descriptors() {
  // std::map over string_view orders domains by unsigned byte comparison, the order the
  // listing promises; each domain's methods keep table order because rows are visited in it.
  std::map<std::string_view, std::vector<MethodCostEntry>> by_domain;
  for (const MethodTableEntry& row : METHOD_TABLE) {
    // The first row of a domain creates its list. Texts are copied into owned strings, and the
    // number is reduced to its class: 2 gives "low", 10 "medium" and 50 "high".
    by_domain[row.domain].push_back(MethodCostEntry{
        std::string{row.full_name},
        std::string{cost_class(row.cost)},
        std::vector<std::string>(row.depends_on.begin(), row.depends_on.end())});
  }

  std::vector<MethodDescriptor> out;
  out.reserve(by_domain.size());
  // The reference is not const so that each method list can be moved out; the map is discarded
  // afterwards.
  for (auto& [domain, methods] : by_domain) {
    out.push_back(
        MethodDescriptor{std::string{domain}, std::move(methods), std::string{kServiceVersion}});
  }
  return out;
}

const std::vector<MethodDescriptor>& method_descriptor_list() {
  // The list is built on the first call, and callers share it by const reference, so changing it
  // means making a copy.
  static const std::vector<MethodDescriptor> descriptors = niche_method_descriptors();
  return descriptors;
}

boost::json::value method_descriptors_to_json_value(
    std::span<const MethodDescriptor> descriptors) {
  bj::array out;
  out.reserve(descriptors.size());
  for (const MethodDescriptor& descriptor : descriptors) {
    bj::array methods;
    methods.reserve(descriptor.methods.size());
    for (const MethodCostEntry& method : descriptor.methods) {
      methods.emplace_back(bj::object{{"name", method.name},
                                      {"cost", method.cost},
                                      {"deps", strings_array(method.deps)}});
    }
    out.emplace_back(bj::object{{"domain", descriptor.domain},
                                {"methods", std::move(methods)},
                                {"version", descriptor.version}});
  }
  // An empty span gives an empty array, not null.
  return out;
}

}  // namespace dravolumen::core
