#pragma once

// The indented form of JSON text that is already written, keeping its member order: the
// declaration-order writers produce compact text, and the command-line client and the
// capability manifest show it indented.

#include <string>
#include <string_view>

namespace dravolumen::core::json {

// `text` (one valid JSON value) re-laid out with two spaces per level: an opening bracket ends
// its line, every member or element stands on a line of its own, a member as "key": value with
// one blank after the colon, a closing bracket on its own line at the opener's indentation,
// empty containers as [] and {}. White space between tokens is dropped; strings are copied as
// they stand. No final newline.
std::string indent_json_text(std::string_view text);

}  // namespace dravolumen::core::json
