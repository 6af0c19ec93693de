/*
 * Converts vertex metadata and its tagged values to and from Boost.JSON trees. Writing works
 * through a list of pending source and slot pairs: write_one fills one slot and queues the
 * children of a container, and drain repeats this until the list is empty. Reading is recursive
 * instead: read_value finds the variant name, read_variant checks the content, and arrays and maps
 * lead back to read_value. A level count passed along each call bounds that recursion, and the
 * first refusal ends the whole reading. The public functions are thin entries to these two paths.
 */
#include "core/model/forms/metadata_json.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/codec/json.hpp"
#include "core/base/overloaded.hpp"

namespace dravolumen::core {
namespace {

namespace bj = boost::json;

// The position of a name here is the index that read_variant switches on, so the order must stay
// in step with its cases.
constexpr std::array<std::string_view, 8> kVariantNames = {
    kMetadataVariantNames[0], kMetadataVariantNames[1], kMetadataVariantNames[2],
    kMetadataVariantNames[3], kMetadataVariantNames[4], kMetadataVariantNames[5],
    kMetadataVariantNames[6], kMetadataVariantNames[7]};

JsonReadError too_deep() { return JsonReadError{"recursion limit exceeded"}; }

// Room reserved ahead for a list read from JSON: about 1 MiB worth of entries, whatever the
// input holds; longer lists grow as they are read.
constexpr std::size_t kMaxReservedBytes = std::size_t{1} << 20;
constexpr std::size_t kMaxReservedElements = kMaxReservedBytes / sizeof(MetadataValue);

// --- Writing ---
//
// Values are written through an explicit list of pending (source, slot) pairs instead of by
// recursion: a value built in memory may nest far deeper than the stack allows. Each
// container's slots are created in full before any pointer to them is taken, and are not
// touched again except through those pointers, so the pointers stay valid.

struct Pending {
  // Neither pointer owns anything: the source value and the tree that holds the slot must both
  // outlive the entry.
  const MetadataValue* source;
  bj::value* slot;
};

// Fills `out` (empty) with one null member per entry and queues the entries' values.
template <class Map>
void queue_object(const Map& map, bj::object& out, std::vector<Pending>& pending) {
  // Two passes over the map: the first creates every member, the second takes their addresses.
  // Taking addresses while still inserting would leave them dangling if the object moved its
  // storage.
  out.reserve(map.size());
  for (const auto& [key, value] : map) out.emplace(key, nullptr);
  // The object keeps insertion order, which is the map's order.
  auto slot = out.begin();
  // Map and object are walked in lockstep, so the n-th entry must belong to the n-th member. This
  // needs distinct keys, because emplace adds nothing for a key that is already there.
  for (const auto& [key, value] : map) {
    pending.push_back({&value, &slot->value()});
    ++slot;
  }
}

// Writes a single value without descending. Scalars, strings and bytes are finished here; an array
// or object gets its null slots, and its children are queued for drain.
void write_one(const MetadataValue& source, bj::value& slot, std::vector<Pending>& pending) {
  std::visit(
      Overloaded{
          [&](const MetadataNull&) { slot = "Null"; },
          [&](bool b) { slot.emplace_object()["Bool"] = b; },
          [&](std::int64_t n) {
            // The form puts a non-negative Int among the unsigned integers; the parser would hold
            // it as int64, and every reader here (and value equality) takes both kinds alike.
            bj::value number = n >= 0 ? bj::value(static_cast<std::uint64_t>(n)) : bj::value(n);
            slot.emplace_object()["Int"] = std::move(number);
          },
          [&](double x) {
            // Indexing creates the member as null, so a NaN or an infinity just leaves it that way
            // and the member is still present.
            bj::value& content = slot.emplace_object()["Float"];
            if (std::isfinite(x)) content = x;
          },
          [&](const std::string& s) { slot.emplace_object()["String"] = s; },
          [&](const Bytes& bytes) { slot.emplace_object()["Bytes"] = bytes_to_json_array(bytes); },
          [&](const MetadataArray& elements) {
            bj::array& out = slot.emplace_object()["Array"].emplace_array();
            out.resize(elements.size());
            for (std::size_t i = 0; i < elements.size(); ++i)
              pending.push_back({&elements[i], &out[i]});
          },
          [&](const MetadataObject& map) {
            queue_object(map, slot.emplace_object()["Object"].emplace_object(), pending);
          },
      },
      source.value);
}

// Takes the newest entry first. The order has no effect on the result, because each entry already
// knows its own slot.
void drain(std::vector<Pending>& pending) {
  while (!pending.empty()) {
    // Copied and removed before the call, since write_one may append to the same vector and so
    // move its storage or reuse the freed place.
    const Pending next = pending.back();
    pending.pop_back();
    write_one(*next.source, *next.slot, pending);
  }
}

// --- Reading ---

using ValueResult = std::expected<MetadataValue, JsonReadError>;

// The level is the one this value takes up if it is an object. The tag object and its content
// count separately: for {"Array": [{"Int": 1}]} read at level 1, the array is at level 2 and the
// inner object at level 3. Each nested Array or Object therefore uses two levels.
ValueResult read_value(const bj::value& value, std::size_t level);
template <class Map>
std::expected<Map, JsonReadError> read_map(const bj::object& object, std::size_t level);

// Takes both integer kinds a tree can hold, so 5 is read alike as signed or unsigned. A double is
// refused as a wrong type, even a whole one such as 5.0.
ValueResult read_int(const bj::value& content) {
  if (content.is_int64()) return MetadataValue(content.get_int64());
  if (content.is_uint64()) {
    const std::uint64_t n = content.get_uint64();
    // Compared as unsigned before the cast: 9223372036854775807 passes, and 9223372036854775808 is
    // refused instead of turning negative.
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return MetadataValue(static_cast<std::int64_t>(n));
    }
    return std::unexpected(invalid_value(describe_json_value(content), "i64"));
  }
  return std::unexpected(invalid_type(describe_json_value(content), "i64"));
}

// Integers are accepted too, so {"Float": 2} gives 2.0; those too large for a double's 53-bit
// precision may be rounded. Null is refused, so a non-finite value does not survive a round trip.
ValueResult read_float(const bj::value& content) {
  if (content.is_double()) return MetadataValue(content.get_double());
  if (content.is_int64()) return MetadataValue(static_cast<double>(content.get_int64()));
  if (content.is_uint64()) return MetadataValue(static_cast<double>(content.get_uint64()));
  return std::unexpected(invalid_type(describe_json_value(content), "f64"));
}

ValueResult read_array(const bj::value& content, std::size_t level) {
  if (!content.is_array())
    return std::unexpected(invalid_type(describe_json_value(content), "a sequence"));
  // A container at exactly kMaxDepth is still read; the next level down is refused. The check
  // precedes the loop, so it stops the recursion before any element is visited.
  if (level > json::kMaxDepth) return std::unexpected(too_deep());
  const bj::array& elements = content.get_array();
  MetadataArray out;
  out.reserve(std::min(elements.size(), kMaxReservedElements));
  for (const bj::value& element : elements) {
    auto read = read_value(element, level + 1);
    if (!read) return std::unexpected(std::move(read.error()));
    out.push_back(std::move(*read));
  }
  return MetadataValue(std::move(out));
}

ValueResult read_variant(std::string_view name, const bj::value* content,
                         std::size_t content_level) {
  // A linear search over the eight names; an index equal to the size means that none matched.
  std::size_t index = 0;
  while (index < kVariantNames.size() && kVariantNames[index] != name) ++index;
  if (index == kVariantNames.size()) return std::unexpected(unknown_variant(name, kVariantNames));

  // Null is settled first because it is the one variant that may come without content. Both "Null"
  // and {"Null": null} are accepted.
  if (index == 0) {  // Null
    if (content != nullptr && !content->is_null()) {
      return std::unexpected(invalid_type(describe_json_value(*content), "unit"));
    }
    return MetadataValue(MetadataNull{});
  }
  // From here on the content pointer is known to be set, and the cases below dereference it
  // without asking again.
  if (content == nullptr) return std::unexpected(invalid_type("unit variant", "newtype variant"));

  switch (index) {
    case 1:  // Bool
      if (content->is_bool()) return MetadataValue(content->get_bool());
      return std::unexpected(invalid_type(describe_json_value(*content), "a boolean"));
    case 2:  // Int
      return read_int(*content);
    case 3:  // Float
      return read_float(*content);
    case 4:  // String
      if (content->is_string()) return MetadataValue(std::string(content->get_string()));
      return std::unexpected(invalid_type(describe_json_value(*content), "a string"));
    case 5: {  // Bytes
      auto bytes = byte_string_from_json_value(*content);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      return MetadataValue(std::move(*bytes));
    }
    case 6:  // Array
      return read_array(*content, content_level);
    // The index is below eight and the other values are handled above, so this is index 7.
    default: {  // Object
      if (!content->is_object()) {
        return std::unexpected(invalid_type(describe_json_value(*content), "a map"));
      }
      auto map = read_map<MetadataObject>(content->get_object(), content_level);
      if (!map) return std::unexpected(std::move(map.error()));
      return MetadataValue(std::move(*map));
    }
  }
}

ValueResult read_value(const bj::value& value, std::size_t level) {
  // A bare string has no content, so the level passed here goes unused: the variant is either Null
  // or refused before any container is entered.
  if (value.is_string()) return read_variant(value.get_string(), nullptr, level + 1);
  if (value.is_object()) {
    if (level > json::kMaxDepth) return std::unexpected(too_deep());
    const bj::object& object = value.get_object();
    // An empty object names no variant and one with several members is ambiguous, so both fail
    // before a name is looked at. The access to the first member below depends on this.
    if (object.size() != 1) {
      return std::unexpected(invalid_value(describe_json_value(value), "map with a single key"));
    }
    const bj::key_value_pair& member = *object.begin();
    return read_variant(member.key(), &member.value(), level + 1);
  }
  return std::unexpected(invalid_type(describe_json_value(value), "string or map"));
}

// A vertex's metadata (Metadata) or a nested object's entries (MetadataObject).
template <class Map>
std::expected<Map, JsonReadError> read_map(const bj::object& object, std::size_t level) {
  // Checked for an empty object as well, so the limit depends on nesting alone and not on what the
  // object holds.
  if (level > json::kMaxDepth) return std::unexpected(too_deep());
  Map out;
  for (const bj::key_value_pair* member : json::sorted_members(object)) {
    auto read = read_value(member->value(), level + 1);
    if (!read) return std::unexpected(std::move(read.error()));
    // Members come in ascending key order, so each new entry is expected at the end of the map,
    // and the hint spares a search from the root.
    out.emplace_hint(out.end(), std::string(member->key()), std::move(*read));
  }
  return out;
}

}  // namespace

bj::value metadata_value_to_json_value(const MetadataValue& value) {
  bj::value out;
  std::vector<Pending> pending;
  // The root slot is the local `out` itself, so it must stay in place until drain has finished
  // with the pointers into it.
  write_one(value, out, pending);
  drain(pending);
  return out;
}

bj::object metadata_to_json_value(const Metadata& metadata) {
  bj::object out;
  std::vector<Pending> pending;
  queue_object(metadata, out, pending);
  drain(pending);
  return out;
}

void metadata_to_json_field(bj::object& object, const Metadata& metadata) {
  // Assigning through the index replaces a "metadata" member that is already there instead of
  // adding a second one.
  object["metadata"] = metadata_to_json_value(metadata);
}

bj::array bytes_to_json_array(ByteView bytes) {
  bj::array out;
  out.reserve(bytes.size());
  for (std::uint8_t b : bytes) out.emplace_back(static_cast<std::uint64_t>(b));
  return out;
}

std::expected<MetadataValue, JsonReadError> metadata_value_from_json_value(const bj::value& value,
                                                                           std::size_t level) {
  return read_value(value, level);
}

std::expected<MetadataValue, JsonReadError> metadata_value_from_json_variant(
    std::string_view name, const bj::value* content, std::size_t content_level) {
  return read_variant(name, content, content_level);
}

std::expected<Metadata, JsonReadError> metadata_from_json_value(const bj::object& object,
                                                                std::size_t level) {
  return read_map<Metadata>(object, level);
}

std::expected<std::uint8_t, JsonReadError> byte_from_json_value(const bj::value& value) {
  if (value.is_int64()) {
    const std::int64_t n = value.get_int64();
    if (n >= 0 && n <= 255) return static_cast<std::uint8_t>(n);
    return std::unexpected(invalid_value(describe_json_value(value), "u8"));
  }
  // Parsed trees hold unsigned integers only beyond the int64 range, but trees built in memory
  // (our own writers included) hold small ones too.
  if (value.is_uint64()) {
    // The range is tested on the full 64-bit number before narrowing, so 256 is refused and does
    // not wrap to 0.
    if (value.get_uint64() <= 255) return static_cast<std::uint8_t>(value.get_uint64());
    return std::unexpected(invalid_value(describe_json_value(value), "u8"));
  }
  return std::unexpected(invalid_type(describe_json_value(value), "u8"));
}

std::expected<Bytes, JsonReadError> byte_string_from_json_value(const bj::value& value) {
  if (value.is_string()) {
    const bj::string& text = value.get_string();
    // Copies the string's bytes without decoding any notation: "AB" gives the two bytes 65 and 66,
    // and "[1]" gives three bytes, not one.
    return Bytes(text.begin(), text.end());
  }
  if (!value.is_array())
    return std::unexpected(invalid_type(describe_json_value(value), "byte array"));
  const bj::array& elements = value.get_array();
  Bytes out;
  // The cap bounds the memory taken on the strength of the input's length alone; longer arrays
  // still read in full, growing on the way.
  out.reserve(std::min(elements.size(), kMaxReservedBytes));
  for (const bj::value& element : elements) {
    auto byte = byte_from_json_value(element);
    if (!byte) return std::unexpected(std::move(byte.error()));
    out.push_back(*byte);
  }
  return out;
}

}  // namespace dravolumen::core
