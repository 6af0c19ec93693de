#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/bytes.hpp"

// Debug texts: fixed, human-readable renderings of values for logs and diagnosis, never parsed.
// Each exists in a compact one-line form and a multi-line form that the caller chooses for the
// whole value, nested values included. DebugWriter knows the shapes and the indentation; the
// values themselves are written by the `write_debug` overloads of core/debug_text.hpp.
//
//   compact                    multi-line
//   Name                       Name
//   Name(value)                Name(
//                                  value,
//                              )
//   Name { a: 1, b: 2 }        Name {
//                                  a: 1,
//                                  b: 2,
//                              }
//   [x, y]   {k: v}            [            {
//                                  x,           k: v,
//                                  y,       }
//                              ]
//
// In the multi-line form every line that a nested value writes is indented four spaces per
// level, so a closing brace lines up with the line its value began on. A struct without fields
// prints its name alone; an empty list or map is [] or {} in both forms.
namespace dravolumen::core {

// `text` as a quoted literal: between double quotes; NUL, tab, line feed and carriage return as
// \0 \t \n \r; '"' and '\' preceded by a backslash; the other control characters, every
// character that is not printable (Unicode categories Other and Separator, except the ASCII
// space) and every grapheme-extending character as \u{hex} with the code point in lower-case
// hexadecimal without leading zeros; every other character, beyond ASCII included, as it
// stands. The single quote is not escaped. A byte that does not belong to well-formed UTF-8 is
// written as \x and two lower-case hex digits. The result never holds a line feed.
// The JSON readers describe a string found as "string {}" with this same text.
void append_quoted_debug(std::string& out, std::string_view text);
std::string quote_debug(std::string_view text);

// A byte string as b"...": byte 0 as \0; tab, line feed, carriage return as \t \n \r; '"' and
// '\' preceded by a backslash; the other bytes from 32 to 126 as ASCII; every other byte as \x
// and exactly two lower-case hex digits.
void append_debug_bytes(std::string& out, ByteView bytes);

class DebugWriter {
 public:
  DebugWriter(std::string& out, bool alternate) : out_(out), alternate_(alternate) {}
  DebugWriter(const DebugWriter&) = delete;
  DebugWriter& operator=(const DebugWriter&) = delete;

  // True for the multi-line form.
  bool alternate() const { return alternate_; }

  // Writes a piece as it stands. In the multi-line form every line the piece starts is indented
  // first, line feeds inside the piece included (an identifier text is not escaped).
  void write(std::string_view piece);

  // The output, indented for a piece that holds no line feed: single-line texts (ids, numbers,
  // quoted text) are appended to it directly instead of being built apart first.
  std::string& inline_out();

  void write_quoted(std::string_view text) { append_quoted_debug(inline_out(), text); }
  void write_bytes(ByteView bytes) { append_debug_bytes(inline_out(), bytes); }
  void write_bool(bool value) { write(value ? "true" : "false"); }
  void write_unsigned(std::uint64_t value);
  void write_signed(std::int64_t value);
  // Shortest round-trip digits, ".0" after a whole number, exponent form at a magnitude of at
  // least 1e16 or below 1e-4 (1e16, 1.5e-5); "NaN", "inf", "-inf".
  void write_float(double value);

  // The tuple form, `value` being a callable that writes the content into the writer it is given.
  template <class F>
  void tuple(std::string_view name, F&& value);

  class Struct;
  class List;
  class Map;
  // The struct form: field(...) for each field in order, then finish().
  Struct debug_struct(std::string_view name);
  // The list form: item(...) for each item in order, then finish().
  List debug_list();
  // The map form: entry(...) for each entry in order, then finish().
  Map debug_map();

 private:
  // Runs `f` one indentation level deeper.
  template <class F>
  void nested(F&& f) {
    ++indent_;
    f(*this);
    --indent_;
  }

  std::string& out_;
  const bool alternate_;
  int indent_ = 0;
  bool line_start_ = true;
};

class DebugWriter::Struct {
 public:
  template <class F>
  Struct& field(std::string_view name, F&& value) {
    if (w_.alternate_) {
      if (!has_fields_) w_.write(" {\n");
      w_.nested([&](DebugWriter& w) {
        w.write(name);
        w.write(": ");
        value(w);
        w.write(",\n");
      });
    } else {
      w_.write(has_fields_ ? ", " : " { ");
      w_.write(name);
      w_.write(": ");
      value(w_);
    }
    has_fields_ = true;
    return *this;
  }

  void finish() {
    if (has_fields_) w_.write(w_.alternate_ ? "}" : " }");
  }

  // Ends a struct whose form leaves some fields out: "Name { a: 1, .. }", or a last line ".."
  // in the multi-line form.
  void finish_non_exhaustive() {
    if (w_.alternate_) {
      if (!has_fields_) w_.write(" {\n");
      w_.nested([](DebugWriter& w) { w.write("..\n"); });
      w_.write("}");
    } else {
      w_.write(has_fields_ ? ", .. }" : " { .. }");
    }
  }

 private:
  friend class DebugWriter;
  explicit Struct(DebugWriter& w) : w_(w) {}
  DebugWriter& w_;
  bool has_fields_ = false;
};

class DebugWriter::List {
 public:
  template <class F>
  List& item(F&& value) {
    if (w_.alternate_) {
      if (!has_items_) w_.write("\n");
      w_.nested([&](DebugWriter& w) {
        value(w);
        w.write(",\n");
      });
    } else {
      if (has_items_) w_.write(", ");
      value(w_);
    }
    has_items_ = true;
    return *this;
  }

  void finish() { w_.write("]"); }

 private:
  friend class DebugWriter;
  explicit List(DebugWriter& w) : w_(w) { w_.write("["); }
  DebugWriter& w_;
  bool has_items_ = false;
};

class DebugWriter::Map {
 public:
  template <class K, class V>
  Map& entry(K&& key, V&& value) {
    const auto write_entry = [&](DebugWriter& w) {
      key(w);
      w.write(": ");
      value(w);
    };
    if (w_.alternate_) {
      if (!has_entries_) w_.write("\n");
      w_.nested([&](DebugWriter& w) {
        write_entry(w);
        w.write(",\n");
      });
    } else {
      if (has_entries_) w_.write(", ");
      write_entry(w_);
    }
    has_entries_ = true;
    return *this;
  }

  void finish() { w_.write("}"); }

 private:
  friend class DebugWriter;
  explicit Map(DebugWriter& w) : w_(w) { w_.write("{"); }
  DebugWriter& w_;
  bool has_entries_ = false;
};

template <class F>
void DebugWriter::tuple(std::string_view name, F&& value) {
  write(name);
  if (alternate_) {
    write("(\n");
    nested([&](DebugWriter& w) {
      value(w);
      w.write(",\n");
    });
  } else {
    write("(");
    value(*this);
  }
  write(")");
}

inline DebugWriter::Struct DebugWriter::debug_struct(std::string_view name) {
  write(name);
  return Struct(*this);
}
inline DebugWriter::List DebugWriter::debug_list() { return List(*this); }
inline DebugWriter::Map DebugWriter::debug_map() { return Map(*this); }

}  // namespace dravolumen::core
