#pragma once

// The JSON value forms of slices, as JSON-RPC results carry them ("dag.slice.get", and an
// array of them for "dag.slice.list"). Value trees, so every object reaches text with its keys
// sorted: a slice lists checked_out_at, checkout_vertex, constraints, expires_at, holder, id,
// mode, origin, owner, resolution_route, session_id, state.
//
// Hashes and vertex ids are arrays of 32 numbers; ids are UUID texts; Dids texts; timestamps
// numbers; durations {"nanos": n, "secs": n}; every absent optional is null, never left out.
// Enums are externally tagged: "ReturnToOrigin", {"CommitToOrigin": {"include_summary": b}},
// {"Conditional": {"conditions": [{"condition": c, "route": r}, ...], "default": r}},
// {"Resolved": {"outcome": "ReturnedUnchanged", "resolved_at": n}}, {"External": "t"}, ...
// Slices are only ever written as JSON, never read from it. Writing cannot fail.

#include <span>

#include <boost/json/value.hpp>

#include "core/records/slice.hpp"
#include "core/records/slice_mode.hpp"

namespace dravolumen::core {

boost::json::value slice_to_json_value(const Slice& slice);
boost::json::value slice_list_to_json_value(std::span<const Slice> slices);
// Recursive through the routes of the conditions and the default.
boost::json::value resolution_route_to_json_value(const ResolutionRoute& route);
boost::json::value slice_mode_to_json_value(const SliceMode& mode);
boost::json::value loan_terms_to_json_value(const LoanTerms& terms);
boost::json::value resolution_trigger_to_json_value(const ResolutionTrigger& trigger);
boost::json::value slice_state_to_json_value(const SliceState& state);
boost::json::value slice_constraints_to_json_value(const SliceConstraints& constraints);

}  // namespace dravolumen::core
