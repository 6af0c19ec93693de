/*
 * Moves slices and their nested records to and from the compact binary form through the shared
 * record_compact templates, one call for each value. The nested records also have entry points of
 * their own, so a mode, route, constraints or state can travel without its slice. Slice lists are
 * written here as a count followed by the slices, and read back by the codec's vector form.
 */
#include "core/records/forms/slice_compact.hpp"

#include "core/records/forms/record_compact_codec.hpp"

namespace dravolumen::core {

namespace rc = record_compact;

void encode_slice(CompactWriter& writer, const Slice& slice) { rc::encode(writer, slice); }
std::size_t slice_compact_size(const Slice& slice) { return rc::size_of(slice); }
CompactResult<Slice> decode_slice(CompactReader& reader) { return rc::decode<Slice>(reader); }

// The order is fixed: size, count, slices. Two slices give the count 2 and then both records in
// span order; an empty list gives the count alone.
void encode_slice_list(CompactWriter& writer, std::span<const Slice> slices) {
  writer.reserve(slice_list_compact_size(slices));
  writer.write_count(slices.size());
  for (const Slice& slice : slices) rc::put(writer, slice);
}
// The sizer receives the very calls the writer does, so no length formula has to be kept in step
// with the slice layout.
std::size_t slice_list_compact_size(std::span<const Slice> slices) {
  CompactSizer sizer;
  sizer.write_count(slices.size());
  for (const Slice& slice : slices) rc::put(sizer, slice);
  return sizer.size();
}
// Takes its element count from the input, so it depends on encode_slice_list writing that count
// ahead of the first slice.
CompactResult<std::vector<Slice>> decode_slice_list(CompactReader& reader) {
  return rc::decode<std::vector<Slice>>(reader);
}

void encode_slice_mode(CompactWriter& writer, const SliceMode& mode) { rc::encode(writer, mode); }
std::size_t slice_mode_compact_size(const SliceMode& mode) { return rc::size_of(mode); }
CompactResult<SliceMode> decode_slice_mode(CompactReader& reader) { return rc::decode<SliceMode>(reader); }

void encode_resolution_route(CompactWriter& writer, const ResolutionRoute& route) { rc::encode(writer, route); }
std::size_t resolution_route_compact_size(const ResolutionRoute& route) { return rc::size_of(route); }
CompactResult<ResolutionRoute> decode_resolution_route(CompactReader& reader) {
  return rc::decode<ResolutionRoute>(reader);
}

void encode_slice_constraints(CompactWriter& writer, const SliceConstraints& constraints) {
  rc::encode(writer, constraints);
}
std::size_t slice_constraints_compact_size(const SliceConstraints& constraints) {
  return rc::size_of(constraints);
}
CompactResult<SliceConstraints> decode_slice_constraints(CompactReader& reader) {
  return rc::decode<SliceConstraints>(reader);
}

void encode_slice_state(CompactWriter& writer, const SliceState& state) { rc::encode(writer, state); }
std::size_t slice_state_compact_size(const SliceState& state) { return rc::size_of(state); }
CompactResult<SliceState> decode_slice_state(CompactReader& reader) { return rc::decode<SliceState>(reader); }

}  // namespace dravolumen::core
