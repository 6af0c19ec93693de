/*
 * Builds JSON trees for slices and the records nested in them, each through the
 * record_json::to_json overload for its type. Every function returns a new tree and leaves its
 * argument unchanged.
 */
#include "core/records/forms/slice_json.hpp"

#include <boost/json/array.hpp>

#include "core/model/forms/record_json_writer.hpp"

namespace dravolumen::core {

boost::json::value slice_to_json_value(const Slice& slice) { return record_json::to_json(slice); }

// Keeps the span's order and any duplicates. An empty span gives an empty array, not null, so a
// client can iterate over the result in either case.
boost::json::value slice_list_to_json_value(std::span<const Slice> slices) {
  boost::json::array array;
  array.reserve(slices.size());
  for (const Slice& slice : slices) array.push_back(record_json::to_json(slice));
  return array;
}

boost::json::value resolution_route_to_json_value(const ResolutionRoute& route) {
  return record_json::to_json(route);
}

boost::json::value slice_mode_to_json_value(const SliceMode& mode) { return record_json::to_json(mode); }

boost::json::value loan_terms_to_json_value(const LoanTerms& terms) { return record_json::to_json(terms); }

boost::json::value resolution_trigger_to_json_value(const ResolutionTrigger& trigger) {
  return record_json::to_json(trigger);
}

boost::json::value slice_state_to_json_value(const SliceState& state) { return record_json::to_json(state); }

boost::json::value slice_constraints_to_json_value(const SliceConstraints& constraints) {
  return record_json::to_json(constraints);
}

}  // namespace dravolumen::core
