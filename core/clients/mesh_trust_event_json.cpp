/*
 * Decodes a mesh trust event, or its kind alone, from a JSON value and writes a kind as debug
 * text. Event and kind can each come as an object, read by key, or as an array, read by position.
 * For a kind, the tag is first turned into an index, and that index then selects the fields to
 * read and the alternative to build. The first error ends the decoding and is passed up, so the
 * order of the checks decides which error a caller sees.
 */
#include "core/clients/mesh_trust_event_json.hpp"

#include <array>
#include <optional>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/base/overloaded.hpp"
#include "core/codec/debug_writer.hpp"
#include "core/codec/json.hpp"
#include "core/model/forms/debug_text.hpp"
#include "core/model/forms/event_type_json.hpp"
#include "core/model/forms/record_json_reader.hpp"

namespace dravolumen::core {


namespace {

template <class T>
using MeshRead = std::expected<T, JsonReadError>;

// The position of a name is the variant's index throughout the decoder: 2 is FamilyEnrollment
// here, in the two tables of `mesh_decode_payload`, in its tests for special fields and in its
// switch. Reordering one means reordering all.
constexpr std::array<std::string_view, 5> kMeshKindNames{"TrustIssuerRegistered", "KeyExchangeCompleted",
                                                         "FamilyEnrollment", "MeshJoin", "MeshLeave"};
constexpr std::string_view kMeshKindExpected = "adjacently tagged enum MeshTrustEventKind";

std::string_view mesh_key(const boost::json::key_value_pair* member) { return record_json::view(member->key()); }

// The match is exact, case included: "meshjoin" is an unknown variant. A success gives an index
// from 0 to 4, which the table lookups later use without a check of their own.
MeshRead<std::size_t> mesh_variant_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kMeshKindNames.size(); ++i) {
    if (kMeshKindNames[i] == name) return i;
  }
  return std::unexpected(unknown_variant(name, kMeshKindNames));
}

// The value of "type": a name, or a one-member object {name: null}.
MeshRead<std::size_t> mesh_decode_tag(const boost::json::value& value) {
  if (const boost::json::string* name = value.if_string()) return mesh_variant_from_name(record_json::view(*name));
  if (const boost::json::object* object = value.if_object()) {
    if (object->size() != 1) return std::unexpected(invalid_value("map", "map with a single key"));
    const boost::json::key_value_pair& member = *object->begin();
    // The name is judged before its value, so {"Nope": 1} is reported as an unknown variant and
    // not as a value that should have been null.
    auto index = mesh_variant_from_name(record_json::view(member.key()));
    if (!index) return index;
    if (!member.value().is_null()) return std::unexpected(invalid_type(describe_json_value(member.value()), "unit"));
    return index;
  }
  return std::unexpected(invalid_type(describe_json_value(value), "string or map"));
}

MeshRead<MeshLeaveReason> mesh_leave_reason(const boost::json::value& value, bool buffered) {
  // A kind read from an object form takes {name: {}} as well as {name: null}.
  if (const boost::json::object* object = value.if_object(); buffered && object && object->size() == 1) {
    const boost::json::value& inner = object->begin()->value();
    if (const boost::json::object* empty = inner.if_object(); empty && empty->empty()) {
      boost::json::object unit;
      // Rewritten to the null form so that the common reader still judges the name. An object with
      // several members, or one whose inner object has content, is passed on unchanged below.
      unit[object->begin()->key()] = nullptr;
      return deserialize_mesh_leave_reason_field(boost::json::value(std::move(unit)));
    }
  }
  return deserialize_mesh_leave_reason_field(value);
}

// One loop serves all five variants: it matches members against the one or two field names of
// `index`, stores each value by slot, and builds the alternative at the end. `buffered` matters
// only for the reason of a MeshLeave.
MeshRead<MeshTrustEventKind> mesh_decode_payload(std::size_t index, const boost::json::value& payload, bool buffered) {
  static constexpr std::array<std::string_view, 5> expected{
      "struct variant MeshTrustEventKind::TrustIssuerRegistered",
      "struct variant MeshTrustEventKind::KeyExchangeCompleted",
      "struct variant MeshTrustEventKind::FamilyEnrollment", "struct variant MeshTrustEventKind::MeshJoin",
      "struct variant MeshTrustEventKind::MeshLeave"};
  // The payload must be an object; unlike the kind and the event around it, it has no array form.
  const boost::json::object* object = payload.if_object();
  if (object == nullptr) return std::unexpected(invalid_type(describe_json_value(payload), expected[index]));

  // Fields of every variant, in declaration order; a variant uses the first one or two.
  static constexpr std::array<std::array<std::string_view, 2>, 5> field_names{{
      {"issuer_fingerprint", ""},
      {"remote_gate", "method"},
      {"family_id", "tarvel_count"},
      {"mesh_id", ""},
      {"mesh_id", "reason"},
  }};
  const auto& names = field_names[index];
  // String fields land here by slot, while the count and the reason have variables of their own. A
  // MeshLeave therefore uses `texts[0]` and `reason`, and `texts[1]` stays empty.
  std::array<std::string, 2> texts;
  std::uint32_t tarvel_count = 0;
  MeshLeaveReason reason{};
  std::array<bool, 2> seen{};
  // The visiting order settles which of two bad members is reported. In key order "method" comes
  // before "remote_gate", although it is the second field of its variant.
  for (const boost::json::key_value_pair* member : json::sorted_members(*object)) {
    const std::string_view key = mesh_key(member);
    std::size_t slot = 0;
    // An empty second name takes no member here, and the check after the loop does not ask for it.
    if (key == names[0]) {
      slot = 0;
    } else if (!names[1].empty() && key == names[1]) {
      slot = 1;
    } else {
      // Members with other keys are ignored, so extra fields in a payload do not make it fail.
      continue;
    }
    if (seen[slot]) return std::unexpected(duplicate_field(key));
    seen[slot] = true;
    const boost::json::value& value = member->value();
    // The two fields that are not strings are picked out by index and slot: (2, 1) is the
    // `tarvel_count` of FamilyEnrollment, (4, 1) the `reason` of MeshLeave.
    if (index == 2 && slot == 1) {
      auto count = record_json::read_unsigned<std::uint32_t>(value, "u32");
      if (!count) return std::unexpected(std::move(count.error()));
      tarvel_count = *count;
    } else if (index == 4 && slot == 1) {
      auto read = mesh_leave_reason(value, buffered);
      if (!read) return std::unexpected(std::move(read.error()));
      reason = *read;
    } else {
      auto text = record_json::FieldReader<std::string>::read(value);
      if (!text) return std::unexpected(std::move(text.error()));
      texts[slot] = std::move(*text);
    }
  }
  // Runs after the loop, so a bad value in a present field is reported before an absent field.
  // Absent fields are reported in table order: an empty KeyExchangeCompleted payload names
  // "remote_gate", not "method".
  for (std::size_t slot = 0; slot < 2; ++slot) {
    if (!names[slot].empty() && !seen[slot]) return std::unexpected(missing_field(names[slot]));
  }
  // The index can only be 0 to 4 here, so `default` stands for 4, MeshLeave.
  switch (index) {
    case 0: return mesh_trust::TrustIssuerRegistered{std::move(texts[0])};
    case 1: return mesh_trust::KeyExchangeCompleted{std::move(texts[0]), std::move(texts[1])};
    case 2: return mesh_trust::FamilyEnrollment{std::move(texts[0]), tarvel_count};
    case 3: return mesh_trust::MeshJoin{std::move(texts[0])};
    default: return mesh_trust::MeshLeave{std::move(texts[0]), reason};
  }
}

// Checks in the order tag present, tag valid, payload present, payload valid. {"type": "Nope"}
// thus reports the unknown variant and not the missing payload. Members other than these two are
// ignored.
MeshRead<MeshTrustEventKind> mesh_kind_from_object(const boost::json::object& object) {
  const boost::json::value* type = object.if_contains("type");
  const boost::json::value* payload = object.if_contains("payload");
  if (type == nullptr) return std::unexpected(missing_field("type"));
  auto index = mesh_decode_tag(*type);
  if (!index) return std::unexpected(std::move(index.error()));
  if (payload == nullptr) return std::unexpected(missing_field("payload"));
  return mesh_decode_payload(*index, *payload, /*buffered=*/true);
}

// Reads [name, payload]. The tag must be a plain string here; the {name: null} form is accepted
// only in a kind given as an object. Length is checked as elements are needed: ["Nope"] reports
// the unknown variant, ["MeshJoin"] a length of 1.
MeshRead<MeshTrustEventKind> mesh_kind_from_array(const boost::json::array& array) {
  if (array.empty()) return std::unexpected(invalid_length(0, kMeshKindExpected));
  const boost::json::string* name = array[0].if_string();
  if (name == nullptr) return std::unexpected(invalid_type(describe_json_value(array[0]), "variant identifier"));
  auto index = mesh_variant_from_name(record_json::view(*name));
  if (!index) return std::unexpected(std::move(index.error()));
  if (array.size() < 2) return std::unexpected(invalid_length(1, kMeshKindExpected));
  auto kind = mesh_decode_payload(*index, array[1], /*buffered=*/false);
  if (!kind) return kind;
  // Surplus elements are refused only once the payload has decoded, so a bad payload in a longer
  // array is reported first.
  if (array.size() > 2) return std::unexpected(invalid_length(array.size(), "fewer elements in array"));
  return kind;
}

// Shared by the object and array forms of an event, so both accept the same values for the gate;
// `mesh_timestamp` does the same for the time.
MeshRead<std::string> mesh_source_gate(const boost::json::value& value) {
  return record_json::FieldReader<std::string>::read(value);
}

MeshRead<std::uint64_t> mesh_timestamp(const boost::json::value& value) {
  return record_json::read_unsigned<std::uint64_t>(value, "u64");
}

}  // namespace

MeshRead<MeshTrustEventKind> mesh_trust_event_kind_from_json_value(const boost::json::value& value) {
  if (const boost::json::object* object = value.if_object()) return mesh_kind_from_object(*object);
  if (const boost::json::array* array = value.if_array()) return mesh_kind_from_array(*array);
  return std::unexpected(invalid_type(describe_json_value(value), kMeshKindExpected));
}

MeshRead<MeshTrustEvent> mesh_trust_event_from_json_value(const boost::json::value& value) {
  if (const boost::json::object* object = value.if_object()) {
    // Keys sort as kind < source_gate < timestamp: looking them up in that order reports the
    // same first error as a visit in key order.
    std::optional<MeshTrustEventKind> kind;
    // Optionals keep an absent member apart from an empty gate or a timestamp of 0, which are
    // values in their own right.
    std::optional<std::string> source_gate;
    std::optional<std::uint64_t> timestamp;
    if (const boost::json::value* member = object->if_contains("kind")) {
      auto read = mesh_trust_event_kind_from_json_value(*member);
      if (!read) return std::unexpected(std::move(read.error()));
      kind = std::move(*read);
    }
    if (const boost::json::value* member = object->if_contains("source_gate")) {
      auto read = mesh_source_gate(*member);
      if (!read) return std::unexpected(std::move(read.error()));
      source_gate = std::move(*read);
    }
    if (const boost::json::value* member = object->if_contains("timestamp")) {
      auto read = mesh_timestamp(*member);
      if (!read) return std::unexpected(std::move(read.error()));
      timestamp = *read;
    }
    // Absence is checked after every present member was read: an object with a bad timestamp and
    // no kind reports the timestamp. If several are absent, the kind is named first.
    if (!kind) return std::unexpected(missing_field("kind"));
    if (!source_gate) return std::unexpected(missing_field("source_gate"));
    if (!timestamp) return std::unexpected(missing_field("timestamp"));
    return MeshTrustEvent{std::move(*kind), std::move(*source_gate), *timestamp};
  }
  if (const boost::json::array* array = value.if_array()) {
    // In the array form each element is decoded before the length is checked for the next one. An
    // array with a valid kind alone gives a length error of 1, one with a bad kind gives the
    // kind's error, and four elements are refused only after the first three have decoded.
    constexpr std::string_view expected = "struct MeshTrustEvent with 3 elements";
    if (array->empty()) return std::unexpected(invalid_length(0, expected));
    auto kind = mesh_trust_event_kind_from_json_value((*array)[0]);
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (array->size() < 2) return std::unexpected(invalid_length(1, expected));
    auto source_gate = mesh_source_gate((*array)[1]);
    if (!source_gate) return std::unexpected(std::move(source_gate.error()));
    if (array->size() < 3) return std::unexpected(invalid_length(2, expected));
    auto timestamp = mesh_timestamp((*array)[2]);
    if (!timestamp) return std::unexpected(std::move(timestamp.error()));
    if (array->size() > 3) return std::unexpected(invalid_length(array->size(), "fewer elements in array"));
    return MeshTrustEvent{std::move(*kind), std::move(*source_gate), *timestamp};
  }
  return std::unexpected(invalid_type(describe_json_value(value), "struct MeshTrustEvent"));
}

// Each branch writes the variant's name and its fields through one writer into `out`; the order of
// the field calls is the order in the text. `alternate` is handed to the writer, which governs the
// layout.
std::string mesh_trust_event_kind_debug_text(const MeshTrustEventKind& kind, bool alternate) {
  std::string out;
  DebugWriter w(out, alternate);
  // Makes the callback that writes one quoted string. It refers to the string inside `kind`
  // without copying it, which holds because `kind` outlives the visit.
  const auto text = [](const std::string& value) { return [&value](DebugWriter& d) { d.write_quoted(value); }; };
  std::visit(Overloaded{
                 [&](const mesh_trust::TrustIssuerRegistered& k) {
                   w.debug_struct("TrustIssuerRegistered").field("issuer_fingerprint", text(k.issuer_fingerprint)).finish();
                 },
                 [&](const mesh_trust::KeyExchangeCompleted& k) {
                   w.debug_struct("KeyExchangeCompleted")
                       .field("remote_gate", text(k.remote_gate))
                       .field("method", text(k.method))
                       .finish();
                 },
                 [&](const mesh_trust::FamilyEnrollment& k) {
                   w.debug_struct("FamilyEnrollment")
                       .field("family_id", text(k.family_id))
                       .field("tarvel_count", [&](DebugWriter& d) { d.write_unsigned(k.tarvel_count); })
                       .finish();
                 },
                 [&](const mesh_trust::MeshJoin& k) { w.debug_struct("MeshJoin").field("mesh_id", text(k.mesh_id)).finish(); },
                 [&](const mesh_trust::MeshLeave& k) {
                   w.debug_struct("MeshLeave")
                       .field("mesh_id", text(k.mesh_id))
                       .field("reason", [&](DebugWriter& d) { write_debug(d, k.reason); })
                       .finish();
                 },
             },
             kind);
  return out;
}

}  // namespace dravolumen::core
