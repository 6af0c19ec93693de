#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "core/base/bytes.hpp"
#include "core/model/ids.hpp"
#include "core/model/vertex.hpp"

// The quick reader of the canonical writer's own layout (vertex.cpp), the form every store
// holds: six entries in their fixed order, definite lengths only, ids as arrays of 32 small
// integers, event kinds and nested enums as their bare names or one-entry maps of their fields
// in declaration order, metadata keys ascending. It does none of the general reader's per-item
// work (no look-ahead, no error values, no nesting guards beyond a fixed depth) and checks what
// the general reader checks of these forms (UTF-8 texts, integer ranges, no trailing bytes), so
// whatever it accepts reads to the value the general reader gives. Anything else it declines,
// and the caller reads the bytes with the general reader (vertex_cbor_decode.hpp), which then
// accepts them as well or answers with its exact error.
namespace dravolumen::core {

// The last few distinct agent texts a reader of many vertices met, so that vertices of one
// agent share one Did (its text allocated once) however their agents alternate.
class RecentDids {
 public:
  // The kept Did whose text is `text`, or null.
  const Did* find(std::string_view text) const;
  // Keeps `did` in place of the oldest one.
  const Did& keep(Did did) {
    std::optional<Did>& slot = dids_[next_];
    next_ = (next_ + 1) % dids_.size();
    slot = std::move(did);
    return *slot;
  }

 private:
  std::array<std::optional<Did>, 4> dids_;
  std::size_t next_ = 0;
};

// For a reader that reads many vertices in turn into one Vertex: the bytes of the event kind and
// of the metadata that Vertex holds now, so that the next vertex whose bytes repeat them keeps
// them instead of reading them again (equal bytes read to equal values). The views point into
// the inputs read before, which must stay alive and unchanged while they are held.
class HeldVertexParts {
 public:
  // For a Vertex filled some other way since the last read.
  void forget() {
    event = {};
    metadata = {};
  }

  ByteView event;
  ByteView metadata;
};

// Reads `bytes` into `vertex` when they hold exactly the canonical layout, every one of the
// seven fields overwritten (the signature cleared, the caches left as they are). False when
// they do not: `vertex` then holds some mix of old and new fields, for the caller to replace.
// With `agents`, agent texts are shared through it. With `held`, `vertex` must hold what the
// last read with it left there (else it is forgotten first); it is updated, and forgotten when
// the read is declined.
bool read_canonical_vertex_layout(ByteView bytes, Vertex& vertex, RecentDids* agents,
                                  HeldVertexParts* held = nullptr);

// The offset just after the parents entry of `bytes` (the map head, the "parents" key and the
// array of ids, checked as read_canonical_vertex_layout checks them), or none when they do not
// begin in the canonical layout. A store keeps it with bytes it will read partially.
std::optional<std::size_t> canonical_parents_end(ByteView bytes);

// What a reader that needs less than the whole vertex asks of it.
struct PartialVertexRequest {
  // The one metadata entry whose value is read, and only when it is a String.
  std::string_view metadata_key;
  // False: of a payload reference only the size is read; its hash is left zero.
  bool payload_hash = true;
};

// What a partial read gives: the fields of the vertex but its parents, signature and metadata,
// and of the metadata the text of the asked entry.
struct PartialVertex {
  Timestamp timestamp;
  std::optional<Did> agent;
  EventType event_type;
  std::optional<PayloadRef> payload;
  // The asked entry's text when it holds a String, viewing the input read (or whatever the
  // caller filled it from); none when there is no such entry or it holds another kind.
  std::optional<std::string_view> metadata_text;
};

// Reads into `out` the fields `request` asks for of `bytes`, whose parents end at `parents_end`
// (canonical_parents_end of the same bytes, so they are not read again). Everything after the
// parents is checked as read_canonical_vertex_layout checks it, skipped metadata values
// included, so it accepts exactly the inputs that reader accepts and reads them to the same
// values. `agents` and `held` as there, `held` standing for what `out` holds (never mix the
// two readers over one HeldVertexParts). False when it declines.
bool read_canonical_partial_vertex(ByteView bytes, std::size_t parents_end, const PartialVertexRequest& request,
                                   PartialVertex& out, RecentDids* agents, HeldVertexParts* held);

}  // namespace dravolumen::core
