/*
 * Reads event kinds and their nested enums back from CBOR, driven by the same field descriptions
 * that reflection gives for each type. An enum entry yields a name, the name's position selects
 * the alternative at compile time, and the content is then read as nothing, one value, or a map or
 * array of fields. Fields go through a reader chosen by type, which returns to the enum reader for
 * nested variants. Errors travel back as CborResult values, and the first one ends the read, so
 * the order of the checks decides which failure is reported.
 */
#include "core/model/forms/event_type_cbor_decode.hpp"
#include "core/base/reflect.hpp"

#include <array>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace dravolumen::core {
namespace {

// The enum's name in reading failures. The check-out event's mode goes by "SliceMode" there,
// the name its readers have always reported.
template <class V>
constexpr std::string_view enum_name() {
  if constexpr (std::is_same_v<V, EventSliceMode>) {
    return "SliceMode";
  } else {
    return EnumName<V>::value;
  }
}

// The two expectation texts of a variant with fields, built only when a failure needs them.
struct VariantLabel {
  std::string_view enum_name;
  std::string_view variant;
  // Used only for the wording of the length text, including the singular: "with 1 element" but
  // "with 2 elements".
  std::size_t fields;

  std::string type() const { return fmt::format("struct variant {}::{}", enum_name, variant); }
  std::string length() const {
    return fmt::format("{} with {} element{}", type(), fields, fields == 1 ? "" : "s");
  }
};

// Declared ahead because the struct and enum readers call it, and it calls the enum reader in
// turn.
template <class T>
CborResult<T> read_field(CborDecoder& d);

template <class A>
CborResult<A> read_map_form(CborDecoder& d, const CborHead& head) {
  // The level is kept in a local until the function returns, so the fields below are read while it
  // is held.
  CborResult<CborNestingLevel> level = d.enter();
  if (!level) return std::unexpected(std::move(level.error()));
  constexpr std::size_t count = reflect::field_count<A>();
  A out{};
  // One flag per field in declaration order; it catches repeated keys in the loop and absent
  // fields after it.
  std::array<bool, count> seen{};
  CborEntries entries(head);
  while (true) {
    CborResult<bool> more = entries.next(d);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    CborResult<CborName> key = d.read_name();
    if (!key) return std::unexpected(std::move(key.error()));
    std::optional<CborDecodeError> failure;
    std::size_t position = 0;
    // The callback returns false to stop at the matching field, so all_fields yields true only
    // when no name matched. A match that failed also counts as known, which is why failure is
    // checked first afterwards.
    const bool known = !reflect::all_fields<A>([&](const auto& f) {
      if (f.name != key->bytes) {
        ++position;
        return true;
      }
      // Refused before the value is read, so a repeated key never overwrites the first value.
      if (seen[position]) {
        failure = CborDecodeError::duplicate_field(f.name);
        return false;
      }
      // position equals the number of names passed over, and so the index of this field.
      seen[position] = true;
      using T = typename std::decay_t<decltype(f)>::Type;
      CborResult<T> value = read_field<T>(d);
      if (value) {
        out.*(f.member) = std::move(*value);
      } else {
        failure = std::move(value.error());
      }
      return false;
    });
    if (failure) return std::unexpected(std::move(*failure));
    if (!known) {
      // An unknown key is tolerated, but its value still has to be consumed, or the next read
      // would take that value for a key. Its repeats are not noticed, as it has no flag.
      CborResult<void> skipped = d.skip_item();
      if (!skipped) return std::unexpected(std::move(skipped.error()));
    }
  }
  std::optional<CborDecodeError> missing;
  std::size_t position = 0;
  reflect::all_fields<A>([&](const auto& f) {
    using T = typename std::decay_t<decltype(f)>::Type;
    // The increment stands left of &&, so it runs for optional fields too and the index keeps
    // step. An absent optional keeps the empty value from A out{}; for the others, the first one
    // missing in declaration order is reported.
    if (!seen[position++] && !is_optional_v<T>) {
      missing = CborDecodeError::missing_field(f.name);
      return false;
    }
    return true;
  });
  if (missing) return std::unexpected(std::move(*missing));
  return out;
}

template <class A>
CborResult<A> read_array_form(CborDecoder& d, const CborHead& head, const VariantLabel& label) {
  CborResult<CborNestingLevel> level = d.enter();
  if (!level) return std::unexpected(std::move(level.error()));
  A out{};
  CborEntries elements(head);
  std::optional<CborDecodeError> failure;
  // Elements are matched to fields by position alone. Unlike in the map form, an optional field
  // cannot be left out: its place has to hold a null, or the array counts as too short.
  reflect::all_fields<A>([&](const auto& f) {
    CborResult<bool> more = elements.next(d);
    if (!more) {
      failure = std::move(more.error());
      return false;
    }
    if (!*more) {
      failure = CborDecodeError::invalid_length(elements.read(), label.length());
      return false;
    }
    using T = typename std::decay_t<decltype(f)>::Type;
    CborResult<T> value = read_field<T>(d);
    if (!value) {
      failure = std::move(value.error());
      return false;
    }
    out.*(f.member) = std::move(*value);
    return true;
  });
  if (failure) return std::unexpected(std::move(*failure));
  // With all fields filled, more elements are an error here, whereas the map form skips unknown
  // keys. The text comes from a lambda so that it is formatted only on failure.
  CborResult<void> end = refuse_surplus_elements(d, elements, head, [&] { return label.length(); });
  if (!end) return std::unexpected(std::move(end.error()));
  return out;
}

// The fields of a variant, as a map or an array; tags in front are not skipped.
template <class A>
CborResult<A> read_struct_content(CborDecoder& d, const VariantLabel& label) {
  CborResult<CborHead> head = d.read_head();
  if (!head) return std::unexpected(std::move(head.error()));
  if (head->is(CborMajor::Map)) return read_map_form<A>(d, *head);
  if (head->is(CborMajor::Array)) return read_array_form<A>(d, *head, label);
  return std::unexpected(refuse_cbor_value(d, *head, label.type()));
}

// The content of alternative A of V, once its name has been read by `entry`; without an entry
// the decoder stands at the content of a variant named elsewhere.
template <class V, class A>
CborResult<A> read_alternative(CborDecoder& d, const CborEnumEntry* entry) {
  // True only with an entry present, so the branches below that test it may use entry without a
  // further null check.
  const bool bare = entry != nullptr && entry->bare;
  if constexpr (reflect::field_count<A>() == 0) {
    // A unit variant has to be its bare name; a map around it is refused. Without an entry there
    // is no content to expect, so nothing is read from the decoder.
    if (entry == nullptr || bare) return A{};
    return std::unexpected(entry->refuse_unit_in_map());
  } else if constexpr (reflect::is_newtype<A>()) {
    if (bare) return std::unexpected(entry->refuse_bare_content("newtype variant"));
    A out{};
    std::optional<CborDecodeError> failure;
    // The lambda cannot return from the enclosing function, so the error is carried out in
    // failure. A newtype has one field, so this runs once.
    reflect::for_each_field<A>([&](const auto& f) {
      using T = typename std::decay_t<decltype(f)>::Type;
      CborResult<T> value = read_field<T>(d);
      if (value) {
        out.*(f.member) = std::move(*value);
      } else {
        failure = std::move(value.error());
      }
    });
    if (failure) return std::unexpected(std::move(*failure));
    return out;
  } else {
    if (bare) return std::unexpected(entry->refuse_bare_content("struct variant"));
    return read_struct_content<A>(d, VariantLabel{enum_name<V>(), A::kName, reflect::field_count<A>()});
  }
}

template <class V>
CborResult<V> read_alternative_at(CborDecoder& d, std::size_t index, const CborEnumEntry* entry) {
  // Turns the run-time index into the type A, which the templates above need at compile time.
  return reflect::read_alternative_by_index<V, CborDecodeError>(
      index, [&]<class A>(std::type_identity<A>) { return read_alternative<V, A>(d, entry); });
}

template <class V>
CborResult<V> read_enum(CborDecoder& d) {
  CborResult<CborEnumEntry> entry = open_cbor_enum_entry(d);
  if (!entry) return std::unexpected(std::move(entry.error()));
  const auto& names = reflect::VariantNames<V>::names;
  for (std::size_t i = 0; i < std::size(names); ++i) {
    // Position i is used both for the name and for the alternative, so the two lists have to stay
    // in the same order. The match is exact, with no folding of case.
    if (names[i] == entry->name.bytes) return read_alternative_at<V>(d, i, &*entry);
  }
  return std::unexpected(CborDecodeError::unknown_variant(entry->name.display(), names));
}

template <class T>
CborResult<T> read_field(CborDecoder& d) {
  if constexpr (std::is_same_v<T, std::string>) {
    return decode_text_cbor(d);
  } else if constexpr (std::is_same_v<T, Did>) {
    return read_did_cbor(d);
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    return read_optional_text_cbor(d);
  } else if constexpr (std::is_same_v<T, bool>) {
    return read_bool_cbor(d);
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    return read_u8_cbor(d);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return read_u32_cbor(d);
  } else if constexpr (std::is_same_v<T, SliceId>) {
    return read_slice_id_cbor(d);
  } else if constexpr (reflect::is_variant_v<T>) {
    return read_enum<T>(d);
  } else {
    // Makes a new field type fail to compile until it has a reader here; the writer of the
    // canonical form keeps a matching list.
    static_assert(sizeof(T) == 0, "no CBOR reading for this field type");
  }
}

}  // namespace

CborResult<EventType> decode_event_type_cbor(CborDecoder& decoder) { return read_enum<EventType>(decoder); }

CborResult<EventType> decode_event_kind_fields_cbor(CborDecoder& decoder, std::size_t kind_index) {
  // The check follows the variant's size, but the bound in the message is plain text and has to be
  // changed by hand when a kind is added.
  if (kind_index >= std::variant_size_v<EventType>) {
    return std::unexpected(CborDecodeError::invalid_value(fmt::format("integer `{}`", kind_index),
                                                          "variant index 0 <= i < 32"));
  }
  return reflect::read_alternative_by_index<EventType, CborDecodeError>(
      kind_index, [&]<class A>(std::type_identity<A>) { return read_alternative<EventType, A>(decoder, nullptr); });
}

CborResult<SessionOutcome> decode_session_outcome_cbor(CborDecoder& decoder) {
  return read_enum<SessionOutcome>(decoder);
}
CborResult<AgentRole> decode_agent_role_cbor(CborDecoder& decoder) { return read_enum<AgentRole>(decoder); }
CborResult<LeaveReason> decode_leave_reason_cbor(CborDecoder& decoder) { return read_enum<LeaveReason>(decoder); }
CborResult<MeshLeaveReason> decode_mesh_leave_reason_cbor(CborDecoder& decoder) {
  return read_enum<MeshLeaveReason>(decoder);
}
CborResult<ResolutionType> decode_resolution_type_cbor(CborDecoder& decoder) {
  return read_enum<ResolutionType>(decoder);
}
CborResult<EventSliceMode> decode_event_slice_mode_cbor(CborDecoder& decoder) {
  return read_enum<EventSliceMode>(decoder);
}

CborResult<std::string> decode_text_cbor(CborDecoder& decoder) {
  CborResult<CborHead> head = decoder.read_head_skipping_tags();
  // Tags in front of the text are dropped, so a tagged string reads like a plain one.
  if (!head) return std::unexpected(std::move(head.error()));
  if (head->is(CborMajor::Text)) return decoder.read_text(*head);
  return std::unexpected(CborDecodeError::invalid_type(describe_cbor_head(*head), "string"));
}

CborResult<std::optional<std::string>> read_optional_text_cbor(CborDecoder& decoder) {
  // Tags are not skipped before the null: a tagged null is refused by the text reader.
  CborResult<CborHead> head = decoder.read_head();
  if (!head) return std::unexpected(std::move(head.error()));
  // Undefined counts as null. Either gives the same empty result as a key left out of the map
  // form.
  if (head->is_null_or_undefined()) return std::optional<std::string>{};
  // The head was read only to look for null; it goes back so that decode_text_cbor can read it
  // again. A tag is put back too, so tagged text is accepted.
  decoder.put_back(*head);
  CborResult<std::string> text = decode_text_cbor(decoder);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

CborResult<Did> read_did_cbor(CborDecoder& decoder) {
  CborResult<std::string> text = decode_text_cbor(decoder);
  if (!text) return std::unexpected(std::move(text.error()));
  return Did(std::move(*text));
}

CborResult<SliceId> read_slice_id_cbor(CborDecoder& decoder) {
  CborResult<CborHead> head = decoder.read_head_skipping_tags();
  if (!head) return std::unexpected(std::move(head.error()));
  if (head->is(CborMajor::Bytes)) {
    // The payload is read in one piece, so chunked strings and lengths above the scratch size are
    // turned away before read_payload is called.
    if (head->indefinite() || head->argument > CborDecoder::kScratchSize) {
      return std::unexpected(CborDecodeError::invalid_type("bytes", "bytes"));
    }
    CborResult<ByteView> bytes = decoder.read_payload(head->argument);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // A string that fits the scratch space but has the wrong length gets the UUID message: 15
    // bytes end in "expected 16 bytes, found 15". Past this check the copy below fills the UUID
    // exactly.
    if (bytes->size() != 16) {
      return std::unexpected(CborDecodeError::semantic(fmt::format(
          "UUID parsing failed: invalid length: expected 16 bytes, found {}", bytes->size())));
    }
    SliceId id;
    std::copy(bytes->begin(), bytes->end(), id.uuid.data);
    return id;
  }
  if (head->is(CborMajor::Array)) {
    // Entered although the array is refused whatever its length, so that an exceeded nesting limit
    // is reported ahead of the type error.
    CborResult<CborNestingLevel> level = decoder.enter();
    if (!level) return std::unexpected(std::move(level.error()));
    return std::unexpected(CborDecodeError::invalid_type("sequence", "a 16 byte array"));
  }
  return std::unexpected(CborDecodeError::invalid_type(describe_cbor_head(*head), "bytes"));
}

CborResult<bool> read_bool_cbor(CborDecoder& decoder) {
  CborResult<CborHead> head = decoder.read_head_skipping_tags();
  if (!head) return std::unexpected(std::move(head.error()));
  if (const auto simple = head->simple()) {
    // In CBOR, simple value 20 is false and 21 is true. Null, numbers and text fall through to the
    // error, which carries the position of the head.
    if (*simple == 20) return false;
    if (*simple == 21) return true;
  }
  return std::unexpected(CborDecodeError::semantic("expected bool", head->offset));
}

CborResult<std::uint8_t> read_u8_cbor(CborDecoder& decoder) {
  // The limit is passed along with the type's name for messages, and the narrowing cast below
  // relies on it: 255 is the largest value meant to arrive there.
  CborResult<std::uint64_t> value = read_cbor_unsigned(decoder, std::numeric_limits<std::uint8_t>::max(), "u8");
  if (!value) return std::unexpected(std::move(value.error()));
  return static_cast<std::uint8_t>(*value);
}

CborResult<std::uint32_t> read_u32_cbor(CborDecoder& decoder) {
  CborResult<std::uint64_t> value = read_cbor_unsigned(decoder, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!value) return std::unexpected(std::move(value.error()));
  return static_cast<std::uint32_t>(*value);
}

}  // namespace dravolumen::core
