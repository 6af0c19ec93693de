/*
 * Reads slice modes from JSON, together with the loan terms, triggers and party lists they hold.
 * deserialize_slice_mode starts the generic enum reader, and the FieldReader specializations
 * connect field types to the functions below, which can also be called directly. Errors travel
 * back as values: the first failure ends the read and drops what was built so far.
 */
#include "core/records/forms/slice_mode_json.hpp"

#include <optional>
#include <string>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/model/duration.hpp"
#include "core/model/forms/duration_json.hpp"
#include "core/model/forms/record_json_reader.hpp"

namespace dravolumen::core {
namespace record_json {

// A loan's duration: null is absent.
inline Read<std::optional<Duration>> read_optional_duration(const boost::json::value& value) {
  // Null is a successful read of an empty optional, distinct from the error result that a
  // malformed duration gives.
  if (value.is_null()) return std::optional<Duration>{};
  auto duration = duration_from_json(value);
  if (!duration) return std::unexpected(std::move(duration.error()));
  return std::optional<Duration>{*duration};
}

// A specialization must be declared before the first use that would instantiate FieldReader for
// its type, so these three stay above deserialize_slice_mode.
template <>
struct FieldReader<LoanTerms> {
  static Read<LoanTerms> read(const boost::json::value& value) { return loan_terms_from_json(value); }
};

template <>
struct FieldReader<std::vector<Did>> {
  // The address is never null here, so the "value is missing" branch of read_party_list is reached
  // only by direct callers.
  static Read<std::vector<Did>> read(const boost::json::value& value) { return read_party_list(&value); }
};

template <>
struct FieldReader<std::vector<ResolutionTrigger>> {
  static Read<std::vector<ResolutionTrigger>> read(const boost::json::value& value) {
    const boost::json::array* array = value.if_array();
    if (array == nullptr) return std::unexpected(invalid_type(describe_json_value(value), "a sequence"));
    std::vector<ResolutionTrigger> triggers;
    triggers.reserve(array->size());
    for (const boost::json::value& element : *array) {
      // Each element is split into a variant name and a content pointer. An element without
      // content passes a null pointer on, which resolution_trigger_from_json_variant rejects.
      Read<EnumEntry> entry = enum_entry(element);
      if (!entry) return std::unexpected(std::move(entry.error()));
      Read<ResolutionTrigger> trigger = resolution_trigger_from_json_variant(entry->name, entry->content);
      if (!trigger) return std::unexpected(std::move(trigger.error()));
      triggers.push_back(std::move(*trigger));
    }
    return triggers;
  }
};

}  // namespace record_json

namespace {

using record_json::Read;

// Only auto_return is required. An absent duration keeps the value LoanTerms starts with, and
// unknown keys are skipped.
Read<LoanTerms> loan_terms_from_object(const boost::json::object& object) {
  LoanTerms terms;
  bool has_auto_return = false;
  // The first bad member returns at once, so this visiting order decides which of several errors
  // is reported.
  for (const boost::json::key_value_pair* member : json::sorted_members(object)) {
    const std::string_view key = record_json::view(member->key());
    if (key == "max_duration" || key == "grace_period") {
      auto duration = record_json::read_optional_duration(member->value());
      if (!duration) return std::unexpected(std::move(duration.error()));
      (key == "max_duration" ? terms.max_duration : terms.grace_period) = *duration;
    } else if (key == "auto_return") {
      auto flag = record_json::FieldReader<bool>::read(member->value());
      if (!flag) return std::unexpected(std::move(flag.error()));
      terms.auto_return = *flag;
      has_auto_return = true;
    }
  }
  // Checked after the loop, so a malformed duration is reported ahead of a missing auto_return.
  if (!has_auto_return) return std::unexpected(missing_field("auto_return"));
  return terms;
}

// The positional form: maximum duration, grace period, auto_return. [null, null, true] gives no
// durations and auto_return true.
Read<LoanTerms> loan_terms_from_array(const boost::json::array& array) {
  LoanTerms terms;
  // Elements first, length after: a bad element is what a short or long array reports.
  if (!array.empty()) {
    auto duration = record_json::read_optional_duration(array[0]);
    if (!duration) return std::unexpected(std::move(duration.error()));
    terms.max_duration = *duration;
  }
  if (array.size() >= 2) {
    auto duration = record_json::read_optional_duration(array[1]);
    if (!duration) return std::unexpected(std::move(duration.error()));
    terms.grace_period = *duration;
  }
  if (array.size() >= 3) {
    auto flag = record_json::FieldReader<bool>::read(array[2]);
    if (!flag) return std::unexpected(std::move(flag.error()));
    terms.auto_return = *flag;
  }
  // Unlike the object form, all three positions are required. [null, null] fails here with length
  // 2, and [null, null, true, 0] fails on the next line with length 4, its fourth element never
  // read.
  if (array.size() < 3) return std::unexpected(invalid_length(array.size(), "struct LoanTerms with 3 elements"));
  if (array.size() > 3) return std::unexpected(invalid_length(array.size(), "fewer elements in array"));
  return terms;
}

}  // namespace

std::expected<SliceMode, JsonReadError> deserialize_slice_mode(const boost::json::value& value) {
  return record_json::read_enum<SliceMode>(value);
}

std::expected<LoanTerms, JsonReadError> loan_terms_from_json(const boost::json::value& value) {
  if (const boost::json::object* object = value.if_object()) return loan_terms_from_object(*object);
  if (const boost::json::array* array = value.if_array()) return loan_terms_from_array(*array);
  return std::unexpected(invalid_type(describe_json_value(value), "struct LoanTerms"));
}

// The name is resolved before the payload is looked at, so an unknown name is reported even when
// the payload is missing too. A JSON null payload is not a null pointer: it passes the check and
// is left to the duration or text reader.
std::expected<ResolutionTrigger, JsonReadError> resolution_trigger_from_json_variant(
    std::string_view name, const boost::json::value* payload) {
  const Read<std::size_t> index = record_json::variant_index<ResolutionTrigger>(name);
  if (!index) return std::unexpected(index.error());
  if (payload == nullptr) return std::unexpected(invalid_type("unit variant", "newtype variant"));
  // The indexes follow the variant order behind variant_index: 0 EventType, 1 Timeout, 2 External.
  // Reordering those names without changing these tests would build the wrong trigger. Timeout is
  // handled first because it alone holds a duration; the other two share the text reader.
  if (*index == 1) {
    auto duration = duration_from_json(*payload);
    if (!duration) return std::unexpected(std::move(duration.error()));
    return resolution_trigger::Timeout{*duration};
  }
  auto text = record_json::FieldReader<std::string>::read(*payload);
  if (!text) return std::unexpected(std::move(text.error()));
  if (*index == 0) return resolution_trigger::EventType{std::move(*text)};
  return resolution_trigger::External{std::move(*text)};
}

// A null pointer means there was no value at all and has its own error, while a JSON null is a
// value of the wrong type. An empty array is accepted, and repeated parties are kept in order.
std::expected<std::vector<Did>, JsonReadError> read_party_list(const boost::json::value* value) {
  if (value == nullptr) return std::unexpected(JsonReadError{"value is missing"});
  const boost::json::array* array = value->if_array();
  if (array == nullptr) return std::unexpected(invalid_type(describe_json_value(*value), "a sequence"));
  std::vector<Did> parties;
  parties.reserve(array->size());
  for (const boost::json::value& element : *array) {
    auto party = record_json::FieldReader<Did>::read(element);
    if (!party) return std::unexpected(std::move(party.error()));
    parties.push_back(std::move(*party));
  }
  return parties;
}

}  // namespace dravolumen::core
