/*
 * Turns a check-out request into a new active slice. The request is taken by value, so its texts,
 * mode, route and constraints are moved into the slice.
 */
#include "core/records/slice.hpp"

#include <utility>

namespace dravolumen::core {

Slice Slice::make(SliceCheckoutRequest request) {
  Slice slice;
  slice.id = SliceId::generate();
  // origin.owner and owner are one shared text, as the request gave it.
  slice.owner = request.owner;
  // This moves request.owner away, so the copy into slice.owner has to come first; in the other
  // order it would read a moved-from Did.
  slice.origin = SliceOrigin{
      .spine_id = std::move(request.spine_id),
      .entry_hash = request.entry_hash,
      .entry_index = request.entry_index,
      .certificate_id = std::move(request.certificate_id),
      .owner = std::move(request.owner),
  };
  slice.holder = std::move(request.holder);
  slice.mode = std::move(request.mode);
  slice.resolution_route = std::move(request.resolution_route);
  slice.checked_out_at = Timestamp::now();
  slice.expires_at = request.expires_at;
  slice.constraints = std::move(request.constraints);
  slice.state = slice_state::Active{};
  slice.session_id = request.session_id;
  slice.checkout_vertex = request.checkout_vertex;
  return slice;
}

}  // namespace dravolumen::core
