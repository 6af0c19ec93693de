#pragma once

// Reading a slice mode from a JSON value, as "dag.slice.checkout" takes its "mode" parameter.
// The readers copy every text they keep and neither change nor hold the node. The first refusal
// ends the reading; nothing partly read is returned. What a caller does with a refusal is its
// own business (the check-out falls back to Copy without re-copy).

#include <expected>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/model/ids.hpp"
#include "core/codec/json_read_error.hpp"
#include "core/records/slice_mode.hpp"

namespace dravolumen::core {

// The variant by the rules every enum reader shares (record_json_reader.hpp): a text is a name
// without body, which every mode refuses ("invalid type: unit variant, expected struct
// variant"); a one-member object is a name with its body; names match exactly ("unknown variant
// `{}`, expected one of `Copy`, `Loan`, `Consignment`, `Escrow`, `Waypoint`, `Transfer`").
// Body members are visited in byte order of their keys, unknown ones ignored, then the first
// field missing in declaration order is reported. Field refusals name "a boolean" (allow_recopy,
// allow_subloan), "struct LoanTerms" (terms), "a string" (consignee, waypoint_spine,
// new_owner), "a sequence" (resolution_triggers, parties, confirmations) and "u32"
// (required_confirmations: an integer in range; 2.0 is a type error, -1 and 2^32 value errors).
std::expected<SliceMode, JsonReadError> deserialize_slice_mode(const boost::json::value& value);

// Loan terms from an object (max_duration and grace_period null or a duration, both may be
// left out; auto_return required, "a boolean") or from an array of the three in that order,
// whose elements are read before its length is judged: fewer than three fail with
// "invalid length {n}, expected struct LoanTerms with 3 elements", more with
// "invalid length {n}, expected fewer elements in array". Other nodes: "struct LoanTerms".
std::expected<LoanTerms, JsonReadError> loan_terms_from_json(const boost::json::value& value);

// One trigger from a variant name and its payload (null for a bare name): EventType and External
// need a text ("a string"), Timeout a duration (its reader's refusals unchanged); a bare name is
// "invalid type: unit variant, expected newtype variant"; another name is
// "unknown variant `{}`, expected one of `EventType`, `Timeout`, `External`".
std::expected<ResolutionTrigger, JsonReadError> resolution_trigger_from_json_variant(
    std::string_view name, const boost::json::value* payload);

// An escrow's parties or confirmations: "value is missing" without a value, "a sequence" for a
// non-array, "a string" for the first element that is not a text. Order is kept.
std::expected<std::vector<Did>, JsonReadError> read_party_list(const boost::json::value* value);

}  // namespace dravolumen::core
