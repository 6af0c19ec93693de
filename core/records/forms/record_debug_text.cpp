/*
 * Writes the debug text of the session, commit, dehydration and slice records. The write_debug
 * overloads at the end hand their value to put, which picks a branch from the static type at
 * compile time and comes back to itself through put_fields and put_variant until it reaches text,
 * numbers or ids. The DebugWriter carries the output through all of this; a struct or list is
 * opened on it, filled, and finished before the enclosing one goes on. SessionConfig is the
 * exception: its fields are named by hand.
 */
#include "core/records/forms/record_debug_text.hpp"

#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/base/reflect.hpp"

// One debug writer for every record here, driven by the field lists; the list of field types
// is closed, so a new one fails to compile instead of being printed some guessed way.
namespace dravolumen::core {
namespace {

// Declared ahead of its definition because put_fields and put_variant call it, and it calls them
// in turn.
template <class T>
void put(DebugWriter& w, const T& value);

// Prints the fields in the order of the record's fields() list, so reordering that list changes
// the text.
template <class A>
void put_fields(DebugWriter& w, const A& record) {
  auto s = w.debug_struct(A::kName);
  reflect::for_each_field<A>([&](const auto& f) {
    s.field(f.name, [&](DebugWriter& inner) { put(inner, record.*(f.member)); });
  });
  s.finish();
}

// The shape follows the alternative held: no fields gives the bare name, as in Pending; a newtype
// gives the name around its value, without the field name; the rest print as structs, so
// CollectingAttestations with 1 of 3 gives CollectingAttestations { collected: 1, required: 3 }.
template <class V>
void put_variant(DebugWriter& w, const V& value) {
  std::visit(
      [&](const auto& alternative) {
        using A = std::decay_t<decltype(alternative)>;
        if constexpr (reflect::field_count<A>() == 0) {
          w.write(A::kName);
        } else if constexpr (reflect::is_newtype<A>()) {
          // A newtype has a single field, so this loop runs once; it is the way to reach the
          // member pointer.
          reflect::for_each_field<A>([&](const auto& f) {
            w.tuple(A::kName, [&](DebugWriter& inner) { put(inner, alternative.*(f.member)); });
          });
        } else {
          put_fields(w, alternative);
        }
      },
      value);
}

template <class T>
void put(DebugWriter& w, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.write_quoted(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.write_bool(value);
  } else if constexpr (std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>) {
    w.write_unsigned(value);
  } else if constexpr (std::is_same_v<T, Did> || std::is_same_v<T, Timestamp> ||
                       std::is_same_v<T, VertexId> || std::is_same_v<T, SessionId> ||
                       std::is_same_v<T, SliceId>) {
    // These types have their own write_debug outside this file. A type added to this branch needs
    // one that does not lead back to put, or the two would call each other without end.
    write_debug(w, value);
  } else if constexpr (std::is_same_v<T, Duration>) {
    w.write(duration_debug_text(value));
  } else if constexpr (std::is_same_v<T, Hash32>) {
    // A hash prints as a list of decimal numbers, not as hex: a byte 0xff appears as 255.
    auto list = w.debug_list();
    for (const std::uint8_t byte : value) list.item([&](DebugWriter& item) { item.write_unsigned(byte); });
    list.finish();
  } else if constexpr (core::is_optional_v<T>) {
    // The wrapper stays visible, so an absent text (None) differs from a present empty one
    // (Some("")).
    if (value) {
      w.tuple("Some", [&](DebugWriter& inner) { put(inner, *value); });
    } else {
      w.write("None");
    }
  } else if constexpr (reflect::is_vector_v<T>) {
    auto list = w.debug_list();
    for (const auto& element : value) list.item([&](DebugWriter& item) { put(item, element); });
    list.finish();
  } else if constexpr (reflect::is_variant_v<T>) {
    put_variant(w, value);
  } else if constexpr (reflect::VariantWrapper<T>) {
    // Only the alternative inside is printed; the wrapper's own type name does not appear.
    put_variant(w, value.as_variant());
  } else if constexpr (reflect::Boxed<T>) {
    // The box leaves no trace in the text: the value prints as if it were held directly.
    put(w, *value);
  } else if constexpr (reflect::Record<T>) {
    put_fields(w, value);
  } else {
    static_assert(sizeof(T) == 0, "no debug text for this field type");
  }
}

// Serves the span overloads, since put has a branch for vectors but none for spans. An empty span
// still opens and finishes a list.
template <class T>
void put_list(DebugWriter& w, std::span<const T> values) {
  auto list = w.debug_list();
  for (const T& value : values) list.item([&](DebugWriter& item) { put(item, value); });
  list.finish();
}

}  // namespace

// Ends in the Duration branch of put, which calls duration_debug_text and not this overload, so
// there is no loop.
void write_debug(DebugWriter& w, const Duration& duration) { put(w, duration); }

void write_debug(DebugWriter& w, const SessionType& type) { put(w, type); }
void write_debug(DebugWriter& w, const SessionState& state) { put(w, state); }
void write_debug(DebugWriter& w, const DiscardReason& reason) { put(w, reason); }
void write_debug(DebugWriter& w, const SessionInfo& info) { put(w, info); }
void write_debug(DebugWriter& w, std::span<const SessionInfo> sessions) { put_list(w, sessions); }

// The struct name, the field names and their order come from the lines below and not from a field
// list. A field added to SessionConfig therefore stays out of the debug text until it gets a line
// here, and the compiler does not point that out.
void write_debug(DebugWriter& w, const SessionConfig& config) {
  auto s = w.debug_struct("SessionConfig");
  s.field("session_type", [&](DebugWriter& inner) { put(inner, config.session_type); });
  s.field("description", [&](DebugWriter& inner) { put(inner, config.description); });
  s.field("ttl", [&](DebugWriter& inner) { put(inner, config.ttl); });
  s.field("max_vertices", [&](DebugWriter& inner) { put(inner, config.max_vertices); });
  s.field("max_payload_bytes", [&](DebugWriter& inner) { put(inner, config.max_payload_bytes); });
  s.field("tags", [&](DebugWriter& inner) { put(inner, config.tags); });
  s.field("owner", [&](DebugWriter& inner) { put(inner, config.owner); });
  s.field("allowed_agents", [&](DebugWriter& inner) { put(inner, config.allowed_agents); });
  s.field("require_signatures", [&](DebugWriter& inner) { put(inner, config.require_signatures); });
  s.field("track_provenance", [&](DebugWriter& inner) { put(inner, config.track_provenance); });
  s.finish();
}

void write_debug(DebugWriter& w, const CommitRef& ref) { put(w, ref); }
void write_debug(DebugWriter& w, const CommitResponse& response) { put(w, response); }
// The status is a plain std::variant, so put_variant prints the name of the current step; a
// Completed status carries its commit reference nested inside.
void write_debug(DebugWriter& w, const DehydrationStatus& status) { put(w, status); }

void write_debug(DebugWriter& w, const SliceMode& mode) { put(w, mode); }
void write_debug(DebugWriter& w, const LoanTerms& terms) { put(w, terms); }
void write_debug(DebugWriter& w, const ResolutionTrigger& trigger) { put(w, trigger); }

void write_debug(DebugWriter& w, const Slice& slice) { put(w, slice); }
// Each slice is printed in full, in the order of the span, by the same path as the single-slice
// overload.
void write_debug(DebugWriter& w, std::span<const Slice> slices) { put_list(w, slices); }
void write_debug(DebugWriter& w, const SliceOrigin& origin) { put(w, origin); }
void write_debug(DebugWriter& w, const SliceConstraints& constraints) { put(w, constraints); }
void write_debug(DebugWriter& w, const SliceState& state) { put(w, state); }
void write_debug(DebugWriter& w, const ResolutionOutcome& outcome) { put(w, outcome); }
void write_debug(DebugWriter& w, const ResolutionRoute& route) { put(w, route); }
void write_debug(DebugWriter& w, const RouteCondition& condition) { put(w, condition); }

}  // namespace dravolumen::core
