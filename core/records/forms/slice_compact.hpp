#pragma once

// The compact binary forms of slices and their nested records in the binary RPC protocol
// (layout rules: record_compact_codec.hpp).
//
//   Slice              id (16, then 16 bytes), origin, holder, owner, mode, resolution_route,
//                      checked_out_at, expires_at (option varint), constraints, state,
//                      session_id, checkout_vertex (32 bytes)
//   SliceOrigin        spine_id, entry_hash (32 bytes), entry_index, certificate_id (option
//                      text), owner
//   SliceMode          index 0..5: Copy allow_recopy; Loan terms (max_duration and
//                      grace_period option durations, auto_return) then allow_subloan;
//                      Consignment consignee, list of triggers; Escrow parties,
//                      required_confirmations, confirmations; Waypoint waypoint_spine;
//                      Transfer new_owner
//   ResolutionTrigger  index 0..2, then its text, duration or text
//   ResolutionRoute    index 0..4; Conditional: the count of conditions, each condition
//                      followed by its own route, then the default route
//   RouteCondition     index 0..7; EventOccurred and ExternalTrigger carry one text
//   SliceConstraints   max_duration (option duration), allow_reslice, max_reslice_depth
//                      (option u32), forbidden_operations (list of text)
//   SliceState         index 0..3; Resolved: the ResolutionOutcome (index 0..4) then
//                      resolved_at
//
// Writers cannot fail; each size function returns exactly what its writer appends. Readers
// stop at the first fault and return nothing partly read; a route nested in more than 127
// routes fails with "recursion limit exceeded".

#include <cstddef>
#include <span>
#include <vector>

#include "core/codec/compact_codec.hpp"
#include "core/records/slice.hpp"
#include "core/records/slice_mode.hpp"

namespace dravolumen::core {

void encode_slice(CompactWriter& writer, const Slice& slice);
std::size_t slice_compact_size(const Slice& slice);
CompactResult<Slice> decode_slice(CompactReader& reader);

void encode_slice_list(CompactWriter& writer, std::span<const Slice> slices);
std::size_t slice_list_compact_size(std::span<const Slice> slices);
CompactResult<std::vector<Slice>> decode_slice_list(CompactReader& reader);

void encode_slice_mode(CompactWriter& writer, const SliceMode& mode);
std::size_t slice_mode_compact_size(const SliceMode& mode);
CompactResult<SliceMode> decode_slice_mode(CompactReader& reader);

void encode_resolution_route(CompactWriter& writer, const ResolutionRoute& route);
std::size_t resolution_route_compact_size(const ResolutionRoute& route);
CompactResult<ResolutionRoute> decode_resolution_route(CompactReader& reader);

void encode_slice_constraints(CompactWriter& writer, const SliceConstraints& constraints);
std::size_t slice_constraints_compact_size(const SliceConstraints& constraints);
CompactResult<SliceConstraints> decode_slice_constraints(CompactReader& reader);

void encode_slice_state(CompactWriter& writer, const SliceState& state);
std::size_t slice_state_compact_size(const SliceState& state);
CompactResult<SliceState> decode_slice_state(CompactReader& reader);

}  // namespace dravolumen::core
