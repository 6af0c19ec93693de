/*
 * Lays the text out in one pass over its bytes, with no tree built and no grammar checked. Strings
 * are copied whole, so brackets, commas and colons inside them change neither the depth nor the
 * line breaks.
 */
#include "core/codec/json_indent.hpp"

#include <cstddef>

namespace dravolumen::core::json {
namespace {

void json_indent_newline(std::string& out, std::size_t depth) {
  out += '\n';
  out.append(depth * 2, ' ');
}

bool json_indent_is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string indent_json_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  std::size_t depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      // Copy the string through its closing quote; a backslash escapes the next byte.
      const std::size_t start = i++;
      while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      out.append(text.substr(start, i - start + 1));
      continue;
    }
    if (json_indent_is_blank(c)) continue;
    switch (c) {
      case '{':
      case '[': {
        std::size_t next = i + 1;
        while (next < text.size() && json_indent_is_blank(text[next])) ++next;
        const char close = c == '{' ? '}' : ']';
        // Looking past the blanks finds an empty container before its line is broken, so `[ ]`
        // gives `[]`; moving i to the closer keeps that closer from lowering the depth.
        if (next < text.size() && text[next] == close) {
          out += c;
          out += close;
          i = next;
          break;
        }
        out += c;
        json_indent_newline(out, ++depth);
        break;
      }
      case '}':
      case ']':
        // A closer without an opener stays at depth 0, since the unsigned counter would wrap below
        // it.
        json_indent_newline(out, depth > 0 ? --depth : 0);
        out += c;
        break;
      case ',':
        out += ',';
        json_indent_newline(out, depth);
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace dravolumen::core::json
