#include "core/model/forms/event_type_json.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <fmt/format.h>

#include "core/codec/json.hpp"
#include "core/model/forms/record_json_reader.hpp"
#include "core/base/reflect.hpp"
#include "core/base/uuid.hpp"

// One writer and one reader for every enum of the vocabulary, driven by the field lists of
// event_type.hpp: a per-type rule for each field type below, and one rule for the three shapes
// of a variant (unit, newtype, named fields).
namespace dravolumen::core {
namespace {

namespace bj = boost::json;

using record_json::view;

// ---------------------------------------------------------------------------------------------
// Writing

template <class T>
bj::value to_json(const T& value);

template <class V>
bj::value variant_to_json(const V& value) {
  return std::visit(
      [](const auto& alternative) -> bj::value {
        using A = std::decay_t<decltype(alternative)>;
        if constexpr (reflect::field_count<A>() == 0) {
          return bj::value(A::kName);
        } else {
          bj::object tagged;
          if constexpr (reflect::is_newtype<A>()) {
            reflect::for_each_field<A>(
                [&](const auto& f) { tagged.emplace(A::kName, to_json(alternative.*(f.member))); });
          } else {
            bj::object fields;
            reflect::for_each_field<A>(
                [&](const auto& f) { fields.emplace(f.name, to_json(alternative.*(f.member))); });
            tagged.emplace(A::kName, std::move(fields));
          }
          return tagged;
        }
      },
      value);
}

template <class T>
bj::value to_json(const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return bj::value(std::string_view(value));
  } else if constexpr (std::is_same_v<T, Did>) {
    return bj::value(value.view());
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    return value ? bj::value(std::string_view(*value)) : bj::value(nullptr);
  } else if constexpr (std::is_same_v<T, bool>) {
    return bj::value(value);
  } else if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint32_t>) {
    // int64, the kind the parser gives these numbers, so written and parsed trees compare equal.
    return bj::value(static_cast<std::int64_t>(value));
  } else if constexpr (std::is_same_v<T, SliceId>) {
    return bj::value(uuid_to_string(value.uuid));
  } else if constexpr (reflect::is_variant_v<T>) {
    return variant_to_json(value);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this field type");
  }
}

// ---------------------------------------------------------------------------------------------
// Reading

using record_json::Read;

// The word each field type uses for what it wanted, in "expected {}".
template <class T>
constexpr std::string_view expectation() {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Did> ||
                std::is_same_v<T, std::optional<std::string>>) {
    return "a string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "a boolean";
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    return "u8";
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return "u32";
  } else if constexpr (std::is_same_v<T, SliceId>) {
    return "a formatted UUID string";
  } else if constexpr (reflect::is_variant_v<T>) {
    return "string or map";
  } else {
    static_assert(sizeof(T) == 0, "no JSON reading for this field type");
  }
}

template <class T>
std::unexpected<JsonReadError> wrong_type(const bj::value& found) {
  return std::unexpected(invalid_type(describe_json_value(found), expectation<T>()));
}

using record_json::enum_entry;
using record_json::EnumEntry;
using record_json::variant_index;

// The position of the field named `name` in declaration order, or the field count.
template <class A>
std::size_t field_index(std::string_view name) {
  std::size_t position = 0;
  reflect::all_fields<A>([&](const auto& f) {
    if (f.name == name) return false;
    ++position;
    return true;
  });
  return position;
}

// Reading builds in place: a kind is emplaced into the variant it is read into and its fields
// are assigned where they stay, so no alternative, variant or text is built on the side and
// moved in after. On a refusal the target holds some value, unspecified.
using ReadFailure = std::optional<JsonReadError>;

template <class T>
ReadFailure read_value_into(const bj::value& value, T& out);

const bj::key_value_pair* event_json_member(const bj::key_value_pair& member) { return &member; }
const bj::key_value_pair* event_json_member(const bj::key_value_pair* member) { return member; }

// The fields of A from `members` (an object, or its members in some order) into `out`, which
// holds A's defaults, read in that order; the first refusal ends the reading.
template <class A, class Members>
ReadFailure read_fields_from(const Members& members, A& out) {
  constexpr std::size_t count = reflect::field_count<A>();
  std::array<bool, count> seen{};
  ReadFailure failure;
  for (const auto& entry : members) {
    const bj::key_value_pair* member = event_json_member(entry);
    const std::string_view key = view(member->key());
    std::size_t position = 0;
    reflect::all_fields<A>([&](const auto& f) {
      if (f.name != key) {
        ++position;
        return true;
      }
      // Unreachable from a value tree, whose keys are unique.
      if (seen[position]) {
        failure = duplicate_field(f.name);
        return false;
      }
      seen[position] = true;
      failure = read_value_into(member->value(), out.*(f.member));
      return false;
    });
    if (failure) return failure;
  }
  std::size_t position = 0;
  reflect::all_fields<A>([&](const auto& f) {
    using T = typename std::decay_t<decltype(f)>::Type;
    if (!seen[position++] && !is_optional_v<T>) {
      failure = missing_field(f.name);
      return false;
    }
    return true;
  });
  return failure;
}

// Byte order of the names decides which of several refused members is reported. Reading
// has no effect but its result, so the members are read as they stand first, and only a
// refusal is read again in that order, from A's defaults again.
template <class A>
ReadFailure read_fields(const bj::object& object, A& out) {
  ReadFailure failure = read_fields_from<A>(object, out);
  if (!failure) return failure;
  out = A{};
  return read_fields_from<A>(json::sorted_members(object), out);
}

template <class A>
ReadFailure read_alternative(const bj::value* content, A& out) {
  if constexpr (reflect::field_count<A>() == 0) {
    if (content == nullptr || content->is_null()) return std::nullopt;
    return invalid_type(describe_json_value(*content), "unit");
  } else if constexpr (reflect::is_newtype<A>()) {
    if (content == nullptr) return invalid_type("unit variant", "newtype variant");
    ReadFailure failure;
    reflect::for_each_field<A>([&](const auto& f) { failure = read_value_into(*content, out.*(f.member)); });
    return failure;
  } else {
    if (content == nullptr) return invalid_type("unit variant", "struct variant");
    const bj::object* fields = content->if_object();
    if (fields == nullptr) return invalid_type(describe_json_value(*content), "struct variant");
    return read_fields<A>(*fields, out);
  }
}

// The name is identified before the content is looked at.
template <class V>
ReadFailure read_variant_into(std::string_view name, const bj::value* content, V& out) {
  const Read<std::size_t> index = variant_index<V>(name);
  if (!index) return index.error();
  ReadFailure failure;
  reflect::with_alternative<V>(*index, [&]<std::size_t I>(std::in_place_index_t<I>) {
    failure = read_alternative(content, out.template emplace<I>());
  });
  return failure;
}

template <class V>
ReadFailure read_enum_into(const bj::value& value, V& out) {
  const Read<EnumEntry> entry = enum_entry(value);
  if (!entry) return entry.error();
  return read_variant_into<V>(entry->name, entry->content, out);
}

// The value forms of the readers above, for whoever wants the kind as a value.
template <class V>
Read<V> read_variant(std::string_view name, const bj::value* content) {
  V out;
  if (ReadFailure failure = read_variant_into<V>(name, content, out)) return std::unexpected(std::move(*failure));
  return out;
}

template <class V>
Read<V> read_enum(const bj::value& value) {
  V out;
  if (ReadFailure failure = read_enum_into<V>(value, out)) return std::unexpected(std::move(*failure));
  return out;
}

Read<SliceId> read_slice_id(const bj::value& value) {
  const bj::string* text = value.if_string();
  if (text == nullptr) return wrong_type<SliceId>(value);
  std::expected<Uuid, std::string> uuid = parse_uuid(view(*text));
  if (!uuid) return std::unexpected(JsonReadError{fmt::format("UUID parsing failed: {}", uuid.error())});
  return SliceId{*uuid};
}

template <class T>
ReadFailure refused_as(const bj::value& value) {
  return std::move(wrong_type<T>(value).error());
}

template <class T>
ReadFailure read_value_into(const bj::value& value, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    const bj::string* text = value.if_string();
    if (text == nullptr) return refused_as<T>(value);
    // Cleared and appended: a fresh field, the usual target, takes a short text in its own
    // buffer without the general replacement's checks.
    out.clear();
    out.append(text->data(), text->size());
  } else if constexpr (std::is_same_v<T, Did>) {
    const bj::string* text = value.if_string();
    if (text == nullptr) return refused_as<T>(value);
    out = Did(std::string(view(*text)));
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    if (value.is_null()) {
      out.reset();
      return std::nullopt;
    }
    const bj::string* text = value.if_string();
    if (text == nullptr) return refused_as<T>(value);
    out.emplace(view(*text));
  } else if constexpr (std::is_same_v<T, bool>) {
    const bool* b = value.if_bool();
    if (b == nullptr) return refused_as<T>(value);
    out = *b;
  } else if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint32_t>) {
    Read<T> read = record_json::read_unsigned<T>(value, expectation<T>());
    if (!read) return std::move(read.error());
    out = *read;
  } else if constexpr (std::is_same_v<T, SliceId>) {
    Read<SliceId> read = read_slice_id(value);
    if (!read) return std::move(read.error());
    out = *read;
  } else if constexpr (reflect::is_variant_v<T>) {
    return read_enum_into<T>(value, out);
  } else {
    static_assert(sizeof(T) == 0, "no JSON reading for this field type");
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Reading the plain form straight from the text. Each reader takes only what the tree reader
// above would read the same way from the parsed text and refuses (false) anything else, an
// unknown member or a repeated one included, so that it never has to reproduce a message.

template <class T>
bool read_plain_into(json::JsonCursor& cursor, T& out);

template <class A>
bool read_plain_fields(json::JsonCursor& cursor, A& out) {
  constexpr std::size_t count = reflect::field_count<A>();
  static_assert(count <= 32);
  std::uint32_t seen = 0;
  if (!cursor.take('{')) return false;
  if (!cursor.take('}')) {
    do {
      const std::optional<std::string_view> key = cursor.plain_string();
      if (!key || !cursor.take(':')) return false;
      std::size_t position = 0;
      bool read = false;
      reflect::all_fields<A>([&](const auto& f) {
        if (f.name != *key) {
          ++position;
          return true;
        }
        read = (seen & (1U << position)) == 0 && read_plain_into(cursor, out.*(f.member));
        seen |= 1U << position;
        return false;
      });
      if (!read) return false;
    } while (cursor.take(','));
    if (!cursor.take('}')) return false;
  }
  // Every field named, but an absent optional one, which A's defaults leave empty.
  std::size_t position = 0;
  return reflect::all_fields<A>([&](const auto& f) {
    using T = typename std::decay_t<decltype(f)>::Type;
    return (seen & (1U << position++)) != 0 || is_optional_v<T>;
  });
}

template <class V>
bool read_plain_enum(json::JsonCursor& cursor, V& out) {
  const bool tagged = cursor.take('{');
  const std::optional<std::string_view> name = cursor.plain_string();
  if (!name) return false;
  const std::optional<std::size_t> index = record_json::kVariantNameIndex<V>.find(*name);
  if (!index) return false;
  bool read = false;
  reflect::with_alternative<V>(*index, [&]<std::size_t I>(std::in_place_index_t<I>) {
    using A = std::variant_alternative_t<I, V>;
    if constexpr (reflect::field_count<A>() == 0) {
      read = !tagged || (cursor.take(':') && cursor.take_null());
      if (read) out.template emplace<I>();
    } else if constexpr (reflect::is_newtype<A>()) {
      A& alternative = out.template emplace<I>();
      read = tagged && cursor.take(':');
      reflect::for_each_field<A>([&](const auto& f) { read = read && read_plain_into(cursor, alternative.*(f.member)); });
    } else {
      read = tagged && cursor.take(':') && read_plain_fields(cursor, out.template emplace<I>());
    }
  });
  return read && (!tagged || cursor.take('}'));
}

template <class T>
bool read_plain_into(json::JsonCursor& cursor, T& out) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Did> ||
                std::is_same_v<T, std::optional<std::string>> || std::is_same_v<T, SliceId>) {
    if constexpr (std::is_same_v<T, std::optional<std::string>>) {
      if (cursor.take_null()) {
        out.reset();
        return true;
      }
    }
    const std::optional<std::string_view> text = cursor.plain_string();
    if (!text) return false;
    if constexpr (std::is_same_v<T, std::string>) {
      out.assign(text->data(), text->size());
    } else if constexpr (std::is_same_v<T, Did>) {
      out = Did(std::string(*text));
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
      out.emplace(*text);
    } else {
      std::expected<Uuid, std::string> uuid = parse_uuid(*text);
      if (!uuid) return false;
      out = SliceId{*uuid};
    }
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (cursor.take_literal("true")) {
      out = true;
    } else if (cursor.take_literal("false")) {
      out = false;
    } else {
      return false;
    }
    return true;
  } else if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint32_t>) {
    const std::optional<json::JsonCursor::Integer> integer = cursor.plain_integer();
    if (!integer || integer->value < 0 || static_cast<std::uint64_t>(integer->value) > std::numeric_limits<T>::max()) {
      return false;
    }
    out = static_cast<T>(integer->value);
    return true;
  } else if constexpr (reflect::is_variant_v<T>) {
    return read_plain_enum(cursor, out);
  } else {
    static_assert(sizeof(T) == 0, "no plain JSON reading for this field type");
  }
}

}  // namespace

bool event_type_from_plain_json(json::JsonCursor& cursor, EventType& out) { return read_plain_enum(cursor, out); }

boost::json::value event_type_to_json_value(const EventType& event) { return variant_to_json(event); }

boost::json::value session_outcome_to_json_value(const SessionOutcome& outcome) {
  return variant_to_json(outcome);
}

boost::json::value mesh_leave_reason_to_json_value(const MeshLeaveReason& reason) {
  return variant_to_json(reason);
}

std::expected<EventType, JsonReadError> event_type_from_json_value(const boost::json::value& value) {
  return read_enum<EventType>(value);
}

std::optional<JsonReadError> event_type_from_json_value_into(const boost::json::value& value, EventType& out) {
  return read_enum_into<EventType>(value, out);
}

std::expected<EventType, JsonReadError> event_type_from_json_value(boost::json::value&& value) {
  // The texts of a boost::json::string live in the tree's own storage and cannot become a
  // std::string without a copy, so a handed-over node is read like a lent one; taking it
  // here releases it on return, whatever the outcome.
  const boost::json::value owned = std::move(value);
  return read_enum<EventType>(owned);
}

std::expected<SessionOutcome, JsonReadError> session_outcome_from_json_value(const boost::json::value& value) {
  return read_enum<SessionOutcome>(value);
}

std::expected<std::size_t, JsonReadError> event_type_variant_index(std::string_view name) {
  return variant_index<EventType>(name);
}
std::expected<std::size_t, JsonReadError> session_outcome_variant_index(std::string_view name) {
  return variant_index<SessionOutcome>(name);
}
std::expected<std::size_t, JsonReadError> agent_role_variant_index(std::string_view name) {
  return variant_index<AgentRole>(name);
}
std::expected<std::size_t, JsonReadError> leave_reason_variant_index(std::string_view name) {
  return variant_index<LeaveReason>(name);
}
std::expected<std::size_t, JsonReadError> mesh_leave_reason_variant_index(std::string_view name) {
  return variant_index<MeshLeaveReason>(name);
}
std::expected<std::size_t, JsonReadError> slice_mode_variant_index(std::string_view name) {
  return variant_index<EventSliceMode>(name);
}
std::expected<std::size_t, JsonReadError> resolution_type_variant_index(std::string_view name) {
  return variant_index<ResolutionType>(name);
}

std::size_t key_exchange_completed_field_index(std::string_view name) {
  return field_index<event::KeyExchangeCompleted>(name);
}
std::size_t family_enrollment_field_index(std::string_view name) {
  return field_index<event::FamilyEnrollment>(name);
}
std::size_t mesh_leave_field_index(std::string_view name) { return field_index<event::MeshLeave>(name); }

std::expected<SessionOutcome, JsonReadError> deserialize_session_outcome_json(
    std::string_view name, const boost::json::value* content) {
  return read_variant<SessionOutcome>(name, content);
}
std::expected<AgentRole, JsonReadError> deserialize_agent_role_json(std::string_view name,
                                                                    const boost::json::value* content) {
  return read_variant<AgentRole>(name, content);
}
std::expected<LeaveReason, JsonReadError> deserialize_leave_reason_json(std::string_view name,
                                                                        const boost::json::value* content) {
  return read_variant<LeaveReason>(name, content);
}
std::expected<MeshLeaveReason, JsonReadError> deserialize_mesh_leave_reason_json(
    std::string_view name, const boost::json::value* content) {
  return read_variant<MeshLeaveReason>(name, content);
}
std::expected<EventSliceMode, JsonReadError> deserialize_event_slice_mode_json(
    std::string_view name, const boost::json::value* content) {
  return read_variant<EventSliceMode>(name, content);
}
std::expected<ResolutionType, JsonReadError> deserialize_resolution_type_json(
    std::string_view name, const boost::json::value* content) {
  return read_variant<ResolutionType>(name, content);
}

std::expected<MeshLeaveReason, JsonReadError> deserialize_mesh_leave_reason_field(const boost::json::value& value) {
  return read_enum<MeshLeaveReason>(value);
}

std::expected<SliceId, JsonReadError> deserialize_slice_id_field(const boost::json::value& value) {
  return read_slice_id(value);
}

}  // namespace dravolumen::core
