#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "core/base/bytes.hpp"
#include "core/codec/json_read_error.hpp"
#include "core/model/metadata.hpp"
#include "core/model/metadata_value.hpp"

// The JSON form of vertex metadata: a map is an object with one member per entry; a value is
// tagged by its variant name: "Null", or a one-member object {"Bool": true}, {"Int": -2},
// {"Float": 1.5}, {"String": "x"}, {"Bytes": [0, 255]}, {"Array": [...]}, {"Object": {...}}.
// A non-finite Float is written as {"Float": null}, which the reader refuses.
//
// Nesting: the writers build the tree without recursion, so any value held in memory can be
// written. The readers count the arrays and objects they enter and refuse a container deeper
// than json::kMaxDepth levels with "recursion limit exceeded"; a tree from json::parse never
// reaches that, since the parser stops at the same depth. `level` parameters give the nesting
// level of the container handed over within the whole tree (1 at the top), so the count is
// the parser's. A reader that refuses its input produces nothing; no partial map escapes.
namespace dravolumen::core {

// --- Writers (they do not fail) ---

boost::json::value metadata_value_to_json_value(const MetadataValue& value);

// One member per entry; the value tree sorts them by key when written as text.
boost::json::object metadata_to_json_value(const Metadata& metadata);

// Adds the member "metadata" holding metadata_to_json_value(metadata).
void metadata_to_json_field(boost::json::object& object, const Metadata& metadata);

// One unsigned integer per byte, in order; [] for none.
boost::json::array bytes_to_json_array(ByteView bytes);

// --- Readers ---

// A string names a variant without content; a one-member object names it by its member and
// holds the content. An object of another size fails with
// "invalid value: map, expected map with a single key"; any other value with
// "invalid type: {found}, expected string or map".
std::expected<MetadataValue, JsonReadError> metadata_value_from_json_value(
    const boost::json::value& value, std::size_t level = 1);

// Matches `name` byte for byte against the eight variant names, then reads `content` (nullptr
// when the name stood alone) for that variant; an unknown name fails before the content is
// looked at. `content_level` is the level an array or object content would occupy.
std::expected<MetadataValue, JsonReadError> metadata_value_from_json_variant(
    std::string_view name, const boost::json::value* content, std::size_t content_level = 1);

// Reads the members in byte order of their names; the first refused member ends the reading.
std::expected<Metadata, JsonReadError> metadata_from_json_value(const boost::json::object& object,
                                                                std::size_t level = 1);

// A byte value: an integer 0 to 255. Other integers fail with invalid value, floats and
// non-numbers with invalid type, both expecting "u8".
std::expected<std::uint8_t, JsonReadError> byte_from_json_value(const boost::json::value& value);

// A byte string: an array of byte values (the first bad one ends the reading), or a string
// whose UTF-8 bytes are taken as they stand; anything else fails expecting "byte array".
std::expected<Bytes, JsonReadError> byte_string_from_json_value(const boost::json::value& value);

}  // namespace dravolumen::core
