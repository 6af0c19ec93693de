/*
 * Writes event kinds, session outcomes and metadata as CBOR for a vertex's canonical bytes. The
 * enum writer visits the active alternative and picks its layout from the number of fields, and
 * the field writer picks an encoding by type, going back to the enum writer for nested variants.
 * Map and array heads state their entry count up front, so the count has to match what follows.
 */
#include "core/model/forms/event_type_cbor.hpp"

#include <type_traits>

namespace dravolumen::core {
namespace {

// Declared ahead because write_enum and write_value call each other.
template <class T>
void write_value(CborWriter& w, const T& value);

template <class V>
void write_enum(CborWriter& w, const V& value) {
  std::visit(
      [&](const auto& alternative) {
        using A = std::decay_t<decltype(alternative)>;
        constexpr std::size_t n = reflect::field_count<A>();
        if constexpr (n == 0) {
          w.text(A::kName);
        } else if constexpr (reflect::is_newtype<A>()) {
          w.map_head(1);
          w.text(A::kName);
          // The single value follows the name directly, so a custom role alpha becomes {"Custom":
          // "alpha"} with no inner map.
          reflect::for_each_field<A>([&](const auto& f) { write_value(w, alternative.*(f.member)); });
        } else {
          w.map_head(1);
          w.text(A::kName);
          // One entry per field, with absent optionals included: they are written as null and not
          // left out, so n always matches.
          w.map_head(n);
          reflect::for_each_field<A>([&](const auto& f) {
            w.text(f.name);
            write_value(w, alternative.*(f.member));
          });
        }
      },
      value);
}

template <class T>
void write_value(CborWriter& w, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.text(value);
  } else if constexpr (std::is_same_v<T, Did>) {
    w.text(value.view());
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    if (value) {
      w.text(*value);
    } else {
      w.null();
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(value);
  } else if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint32_t>) {
    w.uint(value);
  } else if constexpr (std::is_same_v<T, SliceId>) {
    // The UUID's 16 bytes, never its text form.
    w.bytes(ByteView(value.uuid.data, 16));
  } else if constexpr (reflect::is_variant_v<T>) {
    write_enum(w, value);
  } else {
    // The condition depends on T, so it fails only when a field of an unlisted type is actually
    // written.
    static_assert(sizeof(T) == 0, "no canonical CBOR form for this field type");
  }
}

}  // namespace

void write_event_type_cbor(CborWriter& writer, const EventType& event) { write_enum(writer, event); }

void write_session_outcome_cbor(CborWriter& writer, const SessionOutcome& outcome) {
  write_enum(writer, outcome);
}

void write_metadata_value_cbor(CborWriter& w, const MetadataValue& value) {
  // Indexed by variant position; the names have to follow the order of the alternatives.
  const std::string_view name = kMetadataVariantNames[value.index()];
  if (std::holds_alternative<MetadataNull>(value.value)) {
    w.text(name);
    return;
  }
  w.map_head(1);
  w.text(name);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // The visit is compiled for MetadataNull too, although that case has already returned, so
        // the chain has no failing else. A new alternative needs a branch here, because the
        // one-entry map head above has promised a value.
        if constexpr (std::is_same_v<T, bool>) {
          w.boolean(v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          w.int64(v);
        } else if constexpr (std::is_same_v<T, double>) {
          w.float64(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.text(v);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          w.bytes(v);
        } else if constexpr (std::is_same_v<T, MetadataArray>) {
          w.array_head(v.size());
          for (const MetadataValue& element : v) write_metadata_value_cbor(w, element);
        } else if constexpr (std::is_same_v<T, MetadataObject>) {
          w.map_head(v.size());
          // Entries go out in the map's own iteration order; the byte order of the keys rests on
          // the container.
          for (const auto& [key, element] : v) {
            w.text(key);
            write_metadata_value_cbor(w, element);
          }
        }
      },
      value.value);
}

void metadata_to_cbor_field(CborWriter& w, const Metadata& metadata) {
  // Writes one key and its value into a map that the caller has opened, so the caller's map head
  // has to count this entry.
  w.text("metadata");
  w.map_head(metadata.size());
  for (const auto& [key, value] : metadata) {
    w.text(key);
    write_metadata_value_cbor(w, value);
  }
}

}  // namespace dravolumen::core
