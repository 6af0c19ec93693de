/*
 * Fills a caller's struct from parser events through the member locators of a Spec, with no value
 * tree in between. A stack of frames mirrors the open containers. Each value event first asks
 * begin_value for the slot the value belongs to, then checks kind and range and writes through the
 * slot's pointer. In object form the last key picks the slot, in array form the running element
 * count does. Required fields are checked when the container closes. stopped_reading turns a
 * refusal, or a fault found by json::parse, into an error with its position.
 */
#include "core/codec/flat_record_reader.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "core/codec/debug_writer.hpp"
#include "core/codec/json.hpp"
#include "core/codec/json_event_reader.hpp"
#include "core/codec/json_read_error.hpp"

namespace dravolumen::core {
namespace flat_record {
namespace {

namespace bj = boost::json;

// What the next value of the text stands for: nothing (skipped), a field of a record (the
// top record is a field of its own), one byte of a byte-array field, or one text of a
// text-list field.
struct Slot {
  const Field* field = nullptr;
  void* target = nullptr;          // the member, the byte array's first byte, or the record
  // Index 0 is a real byte, so the largest size_t marks a slot that is not a byte.
  std::size_t byte = kNotAByte;    // the index inside a byte array
  bool text_element = false;       // an element of the text list `target`
  static constexpr std::size_t kNotAByte = static_cast<std::size_t>(-1);

  bool skipped() const { return field == nullptr; }
  bool is_byte() const { return byte != kNotAByte; }
  // The slot holds the whole field (not one element of it) and the field is of `kind`.
  bool whole(Kind kind) const { return !skipped() && !is_byte() && !text_element && field->kind == kind; }
};

// One open container. A skipped one carries no field or target, so code must rule out Skip before
// it follows `field`.
struct Frame {
  enum class Kind { Object, Array, Bytes, Texts, Skip };
  Kind kind;
  const Field* field = nullptr;  // Object, Array: the record's field; Bytes, Texts: the list field
  void* target = nullptr;
  std::size_t elements = 0;      // array elements met so far
  // The 64 bits limit a record to 64 fields, because field i is tracked as bit i.
  std::uint64_t seen = 0;        // fields given, one bit each in declaration order
  Slot member;                   // Object: the slot of the member whose key came last
};

std::string record_expectation(const Spec& spec) {
  if (!spec.expecting.empty()) return std::string(spec.expecting);
  return fmt::format("struct {}", spec.name);
}

std::string record_length_expectation(const Spec& spec) {
  if (!spec.length_expecting.empty()) return std::string(spec.length_expecting);
  return fmt::format("struct {} with {} element{}", spec.name, spec.fields.size(), spec.fields.size() == 1 ? "" : "s");
}

std::string bytes_expectation(std::size_t length) { return fmt::format("an array of length {}", length); }

// The maximum comes from the member's type, so it identifies the width to name: 65535 gives "u16".
std::string unsigned_expectation(std::uint64_t max) {
  switch (max) {
    case 0xFF: return "u8";
    case 0xFFFF: return "u16";
    case 0xFFFF'FFFF: return "u32";
    default: return "u64";
  }
}

// Needs a slot that is not skipped, since it follows `field`. Elements are tested first because
// their `field` is the enclosing list: a wrong value inside a byte array must be told "u8", not
// "an array of length 32".
std::string slot_expectation(const Slot& slot) {
  if (slot.is_byte()) return "u8";
  if (slot.text_element) return "a string";
  switch (slot.field->kind) {
    case Kind::Text: return slot.field->variants.empty() ? "a string" : "variant identifier";
    case Kind::OptionalText: return "a string";
    case Kind::TextList: return "a sequence";
    case Kind::Bool: return "a boolean";
    case Kind::Unsigned: return unsigned_expectation(slot.field->max);
    case Kind::Bytes: return bytes_expectation(slot.field->length);
    case Kind::Record: return record_expectation(*slot.field->record);
  }
  return {};
}

// The events of Boost's streaming parser read against a Spec. The first refusal stops the
// parser with the reader's own message; syntax faults are Boost's and are worded by
// json::parse, which meets them at the same byte.
class FlatHandler : public JsonEventReader<FlatHandler> {
 public:
  // Wrapping the top record in a field of its own lets the outermost value pass through the same
  // slot checks as a nested record. `record` must point to the type that `spec` describes.
  FlatHandler(const Spec& spec, void* record) : top_field_{.name = spec.name, .kind = Kind::Record, .record = &spec},
                                                top_{&top_field_, record} {}

  bool on_object_begin(bj::error_code& ec) {
    // The slot is taken before the push, while the top frame is still the container that holds
    // this object.
    const Slot slot = begin_value();
    if (failure_) return refuse(ec);
    if (slot.skipped()) return push({Frame::Kind::Skip});
    if (slot.whole(Kind::Record)) return push({Frame::Kind::Object, slot.field, slot.target});
    return refuse(ec, invalid_type("map", slot_expectation(slot)));
  }

  bool on_object_end(std::size_t, bj::error_code& ec) {
    const Frame frame = pop();
    // The other frame an object can open is Skip, which has no fields to check.
    if (frame.kind != Frame::Kind::Object) return true;
    const auto& fields = frame.field->record->fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required() && (frame.seen & (std::uint64_t{1} << i)) == 0) {
        return refuse(ec, missing_field(fields[i].name));
      }
    }
    return true;
  }

  bool on_array_begin(bj::error_code& ec) {
    const Slot slot = begin_value();
    if (failure_) return refuse(ec);
    if (slot.skipped()) return push({Frame::Kind::Skip});
    if (slot.whole(Kind::Record)) return push({Frame::Kind::Array, slot.field, slot.target});
    if (slot.whole(Kind::Bytes)) return push({Frame::Kind::Bytes, slot.field, slot.target});
    if (slot.whole(Kind::TextList)) {
      // Elements are appended one by one, so texts already in the member would otherwise stay in
      // front of the new ones.
      static_cast<std::vector<std::string>*>(slot.target)->clear();
      return push({Frame::Kind::Texts, slot.field, slot.target});
    }
    return refuse(ec, invalid_type("sequence", slot_expectation(slot)));
  }

  bool on_array_end(std::size_t, bj::error_code& ec) {
    const Frame frame = pop();
    if (frame.kind == Frame::Kind::Array) {
      const Spec& spec = *frame.field->record;
      // Skipped leading elements do not count as fields: with array_skip 1 and 3 elements, 2
      // fields were given and the check starts at field 2. The comparison keeps the unsigned
      // subtraction from wrapping when the array ends inside the skipped part.
      const std::size_t given = frame.elements > spec.array_skip ? frame.elements - spec.array_skip : 0;
      for (std::size_t i = given; i < spec.fields.size(); ++i) {
        if (!spec.fields[i].required()) continue;
        if (spec.short_array_is_missing) return refuse(ec, missing_field(spec.fields[i].name));
        return refuse(ec, invalid_length(given, record_length_expectation(spec)));
      }
    } else if (frame.kind == Frame::Kind::Bytes && frame.elements < frame.field->length) {
      return refuse(ec, invalid_length(frame.elements, bytes_expectation(frame.field->length)));
    }
    return true;
  }

  bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) {
    // A Skip frame has no field, so this must come before the record's fields are looked up.
    if (in_skip()) return true;
    const std::string key = take_key(s);
    Frame& frame = frames_.back();
    // Clearing the slot makes an undeclared key's value skipped. Without it that value would be
    // written to the field of the key before.
    frame.member = Slot{};
    const auto& fields = frame.field->record->fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != key) continue;
      const std::uint64_t bit = std::uint64_t{1} << i;
      // The repeat is refused at the key, before its second value can overwrite the first.
      if (frame.seen & bit) return refuse(ec, duplicate_field(fields[i].name));
      frame.seen |= bit;
      frame.member = Slot{&fields[i], fields[i].locate(frame.target)};
      break;
    }
    return true;
  }

  bool on_string(bj::string_view s, std::size_t, bj::error_code& ec) {
    const Slot slot = begin_value();
    if (failure_) return refuse(ec);
    if (slot.skipped()) {
      drop_text();
      return true;
    }
    std::string text = take_text(s);
    if (slot.text_element) {
      static_cast<std::vector<std::string>*>(slot.target)->push_back(std::move(text));
      return true;
    }
    if (slot.whole(Kind::Text)) {
      const auto& variants = slot.field->variants;
      if (!variants.empty() && std::find(variants.begin(), variants.end(), text) == variants.end()) {
        return refuse(ec, unknown_variant(text, variants));
      }
      *static_cast<std::string*>(slot.target) = std::move(text);
      return true;
    }
    if (slot.whole(Kind::OptionalText)) {
      *static_cast<std::optional<std::string>*>(slot.target) = std::move(text);
      return true;
    }
    return refuse(ec, invalid_type("string " + quote_debug(text), slot_expectation(slot)));
  }

  bool on_int64(std::int64_t i, bj::string_view, bj::error_code& ec) {
    drop_number();
    const Slot slot = begin_value();
    if (failure_) return refuse(ec);
    const std::string found = fmt::format("integer `{}`", i);
    // Negative numbers are split off here because they fit no field. Where an unsigned number is
    // expected, -1 is the right type but out of range, so it is an invalid value; elsewhere it is
    // an invalid type.
    if (i >= 0) return take_unsigned(static_cast<std::uint64_t>(i), slot, found, ec);
    if (slot.skipped()) return true;
    if (slot.is_byte() || slot.whole(Kind::Unsigned)) return refuse(ec, invalid_value(found, slot_expectation(slot)));
    return refuse(ec, invalid_type(found, slot_expectation(slot)));
  }

  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code& ec) {
    drop_number();
    const Slot slot = begin_value();
    if (failure_) return refuse(ec);
    return take_unsigned(u, slot, fmt::format("integer `{}`", u), ec);
  }

  bool on_double(double boost_value, bj::string_view tail, bj::error_code& ec) {
    const double exact = exact_double(boost_value, tail);
    const Slot slot = begin_value();
    if (failure_) return refuse(ec);
    // No field takes a floating point number, not even a whole one: 1.0 for a u16 field is refused
    // as floating point `1.0`.
    return scalar(slot, fmt::format("floating point `{}`", json::format_double(exact)), ec);
  }

  bool on_bool(bool b, bj::error_code& ec) {
    const Slot slot = begin_value();
    if (failure_) return refuse(ec);
    if (slot.whole(Kind::Bool)) {
      *static_cast<bool*>(slot.target) = b;
      return true;
    }
    return scalar(slot, b ? "boolean `true`" : "boolean `false`", ec);
  }

  bool on_null(bj::error_code& ec) {
    const Slot slot = begin_value();
    if (failure_) return refuse(ec);
    // Null empties an optional text; any other declared field refuses it.
    if (slot.whole(Kind::OptionalText)) {
      static_cast<std::optional<std::string>*>(slot.target)->reset();
      return true;
    }
    return scalar(slot, "null", ec);
  }

  // Containers inside a skipped one push Skip frames too, so each closing bracket pops its own
  // frame and skipping ends with the outermost.
  bool in_skip() const { return !frames_.empty() && frames_.back().kind == Frame::Kind::Skip; }

 private:
  bool push(Frame frame) {
    frames_.push_back(frame);
    return true;
  }

  Frame pop() {
    Frame frame = frames_.back();
    frames_.pop_back();
    return frame;
  }

  // The slot of the value that starts now, counting it in an enclosing array. Sets the
  // failure for an element beyond the record's last field or the byte array's length.
  Slot begin_value() {
    if (frames_.empty()) return top_;
    Frame& frame = frames_.back();
    switch (frame.kind) {
      case Frame::Kind::Skip:
        return Slot{};
      case Frame::Kind::Object:
        return frame.member;
      case Frame::Kind::Array: {
        const Spec& spec = *frame.field->record;
        const std::size_t element = frame.elements++;
        if (element < spec.array_skip) return Slot{};
        // With array_skip 1, element 0 is skipped and element 1 becomes field 0.
        const std::size_t i = element - spec.array_skip;
        if (i < spec.fields.size()) {
          frame.seen |= std::uint64_t{1} << i;
          return Slot{&spec.fields[i], spec.fields[i].locate(frame.target)};
        }
        if (!spec.array_open) failure_ = JsonReadError{"trailing characters"};
        return Slot{};
      }
      case Frame::Kind::Bytes: {
        const std::size_t i = frame.elements++;
        // For length 32 the indexes 0 to 31 are accepted, and the element at index 32 sets the
        // failure before anything is written past the array.
        if (i < frame.field->length) return Slot{frame.field, frame.target, i};
        failure_ = JsonReadError{"trailing characters"};
        return Slot{};
      }
      case Frame::Kind::Texts:
        ++frame.elements;
        // The target is the whole vector, so the element needs no index; on_string appends to it.
        return Slot{.field = frame.field, .target = frame.target, .text_element = true};
    }
    return Slot{};
  }

  // Ends the handling of a value that no declared field at this place can take: it is ignored in a
  // skipped slot and refused in any other.
  bool scalar(const Slot& slot, std::string_view found, bj::error_code& ec) {
    if (slot.skipped()) return true;
    return refuse(ec, invalid_type(found, slot_expectation(slot)));
  }

  bool take_unsigned(std::uint64_t value, const Slot& slot, std::string_view found, bj::error_code& ec) {
    if (slot.skipped()) return true;
    if (slot.is_byte()) {
      if (value > 0xFF) return refuse(ec, invalid_value(found, "u8"));
      static_cast<std::uint8_t*>(slot.target)[slot.byte] = static_cast<std::uint8_t>(value);
      return true;
    }
    if (slot.whole(Kind::Unsigned)) {
      // The range check must come before set_unsigned, which narrows with a plain cast: 65536
      // would be stored in a u16 as 0.
      if (value > slot.field->max) return refuse(ec, invalid_value(found, slot_expectation(slot)));
      slot.field->set_unsigned(slot.target, value);
      return true;
    }
    return scalar(slot, found, ec);
  }

  // top_ holds the address of this member, so the handler must stay where it was built; a copy
  // would still point into the original.
  Field top_field_;
  Slot top_;
  std::vector<Frame> frames_;
};

FlatReadError flat_at_position(std::string message, std::string_view text, std::size_t at) {
  at = std::min(at, text.size());
  const std::string_view before = text.substr(0, at);
  const auto newlines = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t line_start = newlines == 0 ? 0 : before.rfind('\n') + 1;
  return FlatReadError{std::move(message), newlines + 1, at - line_start + 1};
}

}  // namespace

// Members are written as their values arrive, so after a failure the record may be partly filled.
// An optional field that is not given is left untouched, so the caller should pass a fresh record.
std::expected<void, FlatReadError> read(std::string_view text, const Spec& spec, void* record) {
  return read_json_events<FlatHandler>(text, spec, record);
}

FlatReadError stopped_reading(std::string_view text, std::size_t used, const std::optional<std::string>& refusal) {
  // The reader's own refusal comes first, because json::parse may accept the same text: a missing
  // field or a wrong type is still valid JSON.
  if (refusal) return flat_at_position(*refusal, text, used);
  // A syntax fault, or bytes after the value: the project's parser meets it at the same byte
  // and words it as every JSON reader of the system does.
  auto parsed = json::parse(text);
  if (!parsed) return FlatReadError{parsed.error().message, parsed.error().line, parsed.error().column};
  return flat_at_position("trailing characters", text, used);
}

}  // namespace flat_record

std::string FlatReadError::text() const {
  // Lines count from 1, so 0 marks an error without a position, such as running out of memory in
  // json::parse.
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

}  // namespace dravolumen::core
