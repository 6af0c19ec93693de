#include "core/codec/json.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <new>
#include <system_error>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <fmt/format.h>

namespace dravolumen::core::json {
namespace {

namespace bj = boost::json;

// Builds the value tree for basic_parser. Differs from Boost's own handler in one point: a
// double is re-read from its text with std::from_chars, because Boost 1.81 reads about 29% of
// shortest round-trip doubles one ulp off, and a vertex read back from JSON must keep the
// content (and so the id) it was written with.
class TreeBuilder {
 public:
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  // The values are built with `storage`; the stack's own scratch memory comes from `temp` and
  // then the default resource.
  TreeBuilder(std::string_view input, unsigned char* temp, std::size_t temp_size, RepeatedKeyWatch* watch,
              bj::storage_ptr storage)
      : stack_({}, temp, temp_size), watch_(watch), input_(input) {
    stack_.reset(std::move(storage));
  }

  bj::value release() { return stack_.release(); }

  // The name of the member whose number was too large for a double: the key read last before
  // it (for a number inside an array, the member holding the array). Empty at the top level.
  const std::string& overflow_member() const { return overflow_member_; }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) {
    if (watch_ != nullptr) {
      if (depth_ == 0) {
        framing_depth_ = 1;
        seen_keys_ = repeated_keys_ = 0;
      } else if (depth_ == 1 && top_is_array_) {
        framing_depth_ = 2;
        seen_keys_ = repeated_keys_ = 0;
      }
    }
    ++depth_;
    return true;
  }
  // value_stack builds the object through its unchecked constructor, which keeps the last
  // value of a repeated key (at the position of the first).
  bool on_object_end(std::size_t n, bj::error_code&) {
    stack_.push_object(n);
    if (watch_ != nullptr && depth_ == framing_depth_) {
      if (repeated_keys_ != 0) {
        const std::size_t element = depth_ == 1 ? RepeatedKeys::kWholeText : top_elements_;
        watch_->found.push_back(RepeatedKeys{element, repeated_keys_});
      }
      framing_depth_ = 0;
    }
    --depth_;
    value_done();
    return true;
  }
  bool on_array_begin(bj::error_code&) {
    if (depth_ == 0) top_is_array_ = true;
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t n, bj::error_code&) {
    stack_.push_array(n);
    --depth_;
    value_done();
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    stack_.push_chars(s);
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    stack_.push_key(s);
    // A key read whole from the input is seen there; one in parts or unescaped (in the
    // parser's scratch space, which the next string reuses) is kept.
    if (key_.empty() && s.data() >= input_.data() && s.data() + s.size() <= input_.data() + input_.size()) {
      last_key_ = std::string_view(s.data(), s.size());
    } else {
      key_.append(s.data(), s.size());
      kept_key_.swap(key_);
      key_.clear();
      last_key_ = kept_key_;
    }
    if (framing_depth_ != 0 && depth_ == framing_depth_) note_framing_key();
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    stack_.push_chars(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    stack_.push_string(s);
    value_done();
    return true;
  }
  // A number split across input chunks arrives in parts; the last part comes with the value.
  bool on_number_part(bj::string_view s, bj::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) {
    number_.clear();
    stack_.push_int64(i);
    value_done();
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    number_.clear();
    stack_.push_uint64(u);
    value_done();
    return true;
  }
  bool on_double(double boost_value, bj::string_view tail, bj::error_code& ec) {
    std::string_view text{tail.data(), tail.size()};
    if (!number_.empty()) {
      number_.append(tail.data(), tail.size());
      text = number_;
    }
    double exact = 0.0;
    const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), exact);
    if (err == std::errc::result_out_of_range) {
      // from_chars reports overflow and underflow alike and leaves `exact` unset; Boost's
      // approximation tells them apart (infinite or huge against zero or subnormal).
      if (!(std::fabs(boost_value) < 1.0)) {
        ec = bj::error::exponent_overflow;
        overflow_member_.assign(last_key_);
        return false;
      }
      exact = text.front() == '-' ? -0.0 : 0.0;
    } else if (err != std::errc{} || end != text.data() + text.size()) {
      // Unreachable: the JSON number grammar is a subset of what from_chars reads.
      ec = bj::error::syntax;
      return false;
    }
    number_.clear();
    stack_.push_double(exact);
    value_done();
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    stack_.push_bool(b);
    value_done();
    return true;
  }
  bool on_null(bj::error_code&) {
    stack_.push_null();
    value_done();
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  // Counts the elements of a top-level array as they complete, so that an object beginning
  // inside it knows its index.
  void value_done() {
    if (depth_ == 1 && top_is_array_) ++top_elements_;
  }
  void note_framing_key() {
    const auto& names = watch_->names;
    for (std::size_t i = 0; i < names.size() && i < 32; ++i) {
      if (names[i] == last_key_) {
        const std::uint32_t bit = std::uint32_t{1} << i;
        if ((seen_keys_ & bit) != 0) repeated_keys_ |= bit;
        seen_keys_ |= bit;
        return;
      }
    }
  }

  bj::value_stack stack_;
  RepeatedKeyWatch* watch_ = nullptr;
  std::size_t depth_ = 0;
  std::size_t framing_depth_ = 0;  // depth inside the framing object being read, 0 outside one
  std::size_t top_elements_ = 0;
  bool top_is_array_ = false;
  std::uint32_t seen_keys_ = 0;
  std::uint32_t repeated_keys_ = 0;
  std::string number_;
  std::string_view input_;
  std::string key_;          // the parts of a key being read
  std::string kept_key_;     // the last key when it could not be seen in the input
  std::string_view last_key_;
  std::string overflow_member_;
};

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// What was open at the byte where Boost stopped. Boost's own codes say little ("syntax error"
// for most faults), so the failing text is scanned once more, on the failure path only, to
// name the fault. The scanned prefix is known to be valid JSON up to that byte.
struct FailureContext {
  std::string open;  // '[' or '{' per open container, innermost last
  bool in_string = false;
  bool string_is_key = false;
  bool after_key = false;   // the last token is a key (an object's string before any ':')
  bool in_escape = false;   // a backslash was the last byte
  int hex_left = 0;         // digits a \u escape still needs
  char last = 0;            // last byte of the last token outside strings ('"' for a string)
  char before_last = 0;
};

FailureContext scan_up_to(std::string_view text, std::size_t at) {
  FailureContext ctx;
  for (std::size_t i = 0; i < at; ++i) {
    const char c = text[i];
    if (ctx.in_string) {
      if (ctx.hex_left > 0) {
        --ctx.hex_left;
      } else if (ctx.in_escape) {
        ctx.in_escape = false;
        if (c == 'u') ctx.hex_left = 4;
      } else if (c == '\\') {
        ctx.in_escape = true;
      } else if (c == '"') {
        ctx.in_string = false;
        ctx.after_key = ctx.string_is_key;
        ctx.before_last = ctx.last;
        ctx.last = '"';
      }
      continue;
    }
    if (is_white_space(c)) continue;
    if (c == '"') {
      ctx.in_string = true;
      ctx.string_is_key = !ctx.open.empty() && ctx.open.back() == '{' &&
                          (ctx.last == '{' || ctx.last == ',');
      continue;
    }
    if (c == '[' || c == '{') ctx.open.push_back(c);
    if ((c == ']' || c == '}') && !ctx.open.empty()) ctx.open.pop_back();
    ctx.after_key = false;
    ctx.before_last = ctx.last;
    ctx.last = c;
  }
  return ctx;
}

const char* end_of_input_message(const FailureContext& ctx) {
  if (ctx.in_string) return "EOF while parsing a string";
  if (ctx.open.empty()) return "EOF while parsing a value";
  return ctx.open.back() == '[' ? "EOF while parsing a list" : "EOF while parsing an object";
}

// The byte at `at` cannot continue a number that the last token left unfinished.
bool breaks_number(const FailureContext& ctx, std::string_view text, std::size_t at) {
  const char last = ctx.last;
  if (last == '.' || last == '+' || last == '-') return true;
  if ((last == 'e' || last == 'E') && is_digit(ctx.before_last)) return true;
  // A digit straight after a number's digit can only follow a leading zero ("01").
  return at > 0 && at < text.size() && is_digit(text[at - 1]) && is_digit(text[at]);
}

const char* syntax_message(const FailureContext& ctx, std::string_view text, std::size_t at) {
  if (ctx.in_string) {
    if (ctx.in_escape || ctx.hex_left > 0) return "invalid escape";
    const auto c = at < text.size() ? static_cast<unsigned char>(text[at]) : 0x20;
    if (c < 0x20) return "control character in string";
    if (c >= 0x80) return "invalid UTF-8 in string";
    return "invalid unicode code point";  // a \u escape of one half of a surrogate pair
  }
  if (breaks_number(ctx, text, at)) return "invalid number";
  if (at >= text.size()) return end_of_input_message(ctx);
  const char c = text[at];
  const bool in_object = !ctx.open.empty() && ctx.open.back() == '{';
  if (in_object && (ctx.last == '{' || ctx.last == ',')) {
    return c == '}' && ctx.last == ',' ? "trailing comma" : "key must be a string";
  }
  if (ctx.last == 0 || ctx.last == '[' || ctx.last == ',' || ctx.last == ':') {
    return c == ']' && ctx.last == ',' ? "trailing comma" : "expected value";
  }
  if (ctx.after_key) return "expected `:`";
  return in_object ? "expected `,` or `}`" : "expected `,` or `]`";
}

const char* failure_message(const bj::error_code& ec, std::string_view text, std::size_t at) {
  if (ec == bj::error::too_deep) return "recursion limit exceeded";
  if (ec == bj::error::exponent_overflow) return "number out of range";
  if (ec == bj::error::expected_hex_digit || ec == bj::error::invalid_escape) {
    return "invalid escape";
  }
  if (ec == bj::error::illegal_leading_surrogate || ec == bj::error::illegal_trailing_surrogate ||
      ec == bj::error::expected_utf16_escape) {
    return "invalid unicode code point";
  }
  if (ec == bj::error::string_too_large || ec == bj::error::key_too_large) {
    return "string too large";
  }
  if (ec == bj::error::array_too_large) return "array too large";
  if (ec == bj::error::object_too_large) return "object too large";
  const FailureContext ctx = scan_up_to(text, at);
  if (ec == bj::error::extra_data) {
    return breaks_number(ctx, text, at) ? "invalid number" : "trailing characters";
  }
  if (ec == bj::error::incomplete) return end_of_input_message(ctx);
  return syntax_message(ctx, text, at);
}

ParseError failure_at(const bj::error_code& ec, std::string_view text, std::size_t at) {
  at = std::min(at, text.size());
  const std::string_view before = text.substr(0, at);
  const auto newlines = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t line_start = newlines == 0 ? 0 : before.rfind('\n') + 1;
  return ParseError{failure_message(ec, text, at), newlines + 1, at - line_start + 1};
}

constexpr char kHexDigits[] = "0123456789abcdef";

bool key_less(const bj::key_value_pair& a, const bj::key_value_pair& b) {
  // std::string_view compares through char_traits<char>, which orders bytes as unsigned char.
  return std::string_view(a.key()) < std::string_view(b.key());
}

bool key_less_ptr(const bj::key_value_pair* a, const bj::key_value_pair* b) {
  return key_less(*a, *b);
}

// Calls `f` for each member of `object` in ascending key order. An object already in that
// order is walked as it stands; others through a sorted list of pointers, which stays on the
// stack for up to 16 members.
template <class F>
void for_each_member_sorted(const bj::object& object, F&& f) {
  if (std::is_sorted(object.begin(), object.end(), key_less)) {
    for (const auto& member : object) f(member);
    return;
  }
  boost::container::small_vector<const bj::key_value_pair*, 16> members;
  for (const auto& member : object) members.push_back(&member);
  std::sort(members.begin(), members.end(), key_less_ptr);
  for (const auto* member : members) f(*member);
}

// The shortest round-trip text of a finite double, as `append_double` documents it.
void append_finite(std::string& out, double value) {
  char buf[64];
  const double magnitude = std::fabs(value);
  if (magnitude != 0.0 && (magnitude < 1e-4 || magnitude >= 1e16)) {
    // to_chars writes "1.5e-05" / "1e+300"; the exponent loses its "+" and leading zeros.
    const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string_view text(buf, static_cast<std::size_t>(result.ptr - buf));
    std::size_t i = text.find('e') + 1;
    out.append(text.substr(0, i));
    if (text[i] == '-') out.push_back('-');
    ++i;
    while (i + 1 < text.size() && text[i] == '0') ++i;
    out.append(text.substr(i));
  } else {
    const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    out.append(buf, result.ptr);
    if (std::find(buf, result.ptr, '.') == result.ptr) out.append(".0");
  }
}

template <class Integer>
void append_integer(std::string& out, Integer value) {
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, result.ptr);
}

void append_array(std::string& out, const bj::array& array) {
  out.push_back('[');
  bool first = true;
  for (const auto& element : array) {
    if (!first) out.push_back(',');
    first = false;
    append(out, element);
  }
  out.push_back(']');
}

void append_object(std::string& out, const bj::object& object) {
  out.push_back('{');
  bool first = true;
  for_each_member_sorted(object, [&](const bj::key_value_pair& member) {
    if (!first) out.push_back(',');
    first = false;
    append_string(out, member.key());
    out.push_back(':');
    append(out, member.value());
  });
  out.push_back('}');
}

void append_indent(std::string& out, std::size_t depth) { out.append(2 * depth, ' '); }

void append_pretty(std::string& out, const bj::value& value, std::size_t depth) {
  if (const auto* array = value.if_array(); array != nullptr && !array->empty()) {
    out.push_back('[');
    bool first = true;
    for (const auto& element : *array) {
      out.append(first ? "\n" : ",\n");
      first = false;
      append_indent(out, depth + 1);
      append_pretty(out, element, depth + 1);
    }
    out.push_back('\n');
    append_indent(out, depth);
    out.push_back(']');
  } else if (const auto* object = value.if_object(); object != nullptr && !object->empty()) {
    out.push_back('{');
    bool first = true;
    for_each_member_sorted(*object, [&](const bj::key_value_pair& member) {
      out.append(first ? "\n" : ",\n");
      first = false;
      append_indent(out, depth + 1);
      append_string(out, member.key());
      out.append(": ");
      append_pretty(out, member.value(), depth + 1);
    });
    out.push_back('\n');
    append_indent(out, depth);
    out.push_back('}');
  } else {
    append(out, value);
  }
}

}  // namespace

std::string ParseError::text() const {
  return fmt::format("{} at line {} column {}", message, line, column);
}

namespace {

std::expected<boost::json::value, ParseError> json_parse_watching(std::string_view text, std::size_t max_depth,
                                                             RepeatedKeyWatch* watch, bj::storage_ptr storage) {
  bj::parse_options options;
  options.max_depth = max_depth;
  // Scratch space of the value stack for the first values; larger documents grow on the heap.
  unsigned char temp[4096];
  try {
    bj::basic_parser<TreeBuilder> parser(options, text, temp, sizeof temp, watch, std::move(storage));
    bj::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec) {
      ParseError failure = failure_at(ec, text, used);
      const std::string& member = parser.handler().overflow_member();
      if (ec == bj::error::exponent_overflow && !member.empty()) {
        failure.message = fmt::format("number out of range in member `{}`", member);
      }
      return std::unexpected(std::move(failure));
    }
    // write_some stops after one value and the white space behind it.
    if (used < text.size()) return std::unexpected(failure_at(bj::error::extra_data, text, used));
    return parser.handler().release();
  } catch (const std::bad_alloc&) {
    return std::unexpected(ParseError{"out of memory", 0, 0});
  }
}

}  // namespace

std::expected<boost::json::value, ParseError> parse(std::string_view text, std::size_t max_depth) {
  return json_parse_watching(text, max_depth, nullptr, {});
}

std::expected<boost::json::value, ParseError> parse(std::string_view text, boost::json::storage_ptr storage,
                                                    std::size_t max_depth) {
  return json_parse_watching(text, max_depth, nullptr, std::move(storage));
}

std::expected<boost::json::value, ParseError> parse(std::string_view text, RepeatedKeyWatch& watch,
                                                    std::size_t max_depth) {
  watch.found.clear();
  return json_parse_watching(text, max_depth, &watch, {});
}

std::expected<boost::json::value, ParseError> parse(std::string_view text, RepeatedKeyWatch& watch,
                                                    boost::json::storage_ptr storage, std::size_t max_depth) {
  watch.found.clear();
  return json_parse_watching(text, max_depth, &watch, std::move(storage));
}

void append(std::string& out, const boost::json::value& value) {
  // Boost's serializer is not used: it writes doubles as 1E0 and NaN, and members in the
  // order the object holds them.
  switch (value.kind()) {
    case bj::kind::null:
      out.append("null");
      break;
    case bj::kind::bool_:
      out.append(value.get_bool() ? "true" : "false");
      break;
    case bj::kind::int64:
      append_integer(out, value.get_int64());
      break;
    case bj::kind::uint64:
      append_integer(out, value.get_uint64());
      break;
    case bj::kind::double_:
      append_double(out, value.get_double());
      break;
    case bj::kind::string:
      append_string(out, value.get_string());
      break;
    case bj::kind::array:
      append_array(out, value.get_array());
      break;
    case bj::kind::object:
      append_object(out, value.get_object());
      break;
  }
}

std::string serialize(const boost::json::value& value) {
  // Room for a typical request or record, which spares the first rounds of growth.
  std::string out;
  out.reserve(256);
  append(out, value);
  return out;
}

std::string pretty(const boost::json::value& value) {
  std::string out;
  append_pretty(out, value, 0);
  return out;
}

void append_double(std::string& out, double value) {
  if (std::isfinite(value)) {
    append_finite(out, value);
  } else {
    out.append("null");
  }
}

std::string format_double(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string out;
  append_finite(out, value);
  return out;
}

void append_string(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  const char* copied = text.data();  // start of the bytes not yet in `out`
  const char* const end = text.data() + text.size();
  for (const char* p = text.data(); p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(copied, p);
    copied = p + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0x0f]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out.append(copied, end);
  out.push_back('"');
}

SortedMembers sorted_members(const boost::json::object& object) {
  SortedMembers members;
  members.reserve(object.size());
  for (const auto& member : object) members.push_back(&member);
  std::sort(members.begin(), members.end(), key_less_ptr);
  return members;
}

ObjectWriter::ObjectWriter(std::string& out) : out_(out) {
  out_.push_back('{');
  scopes_.push_back({true, true});
}

ObjectWriter& ObjectWriter::key(std::string_view name) {
  assert(!scopes_.empty() && scopes_.back().object && !key_pending_);
  if (!scopes_.back().empty) out_.push_back(',');
  scopes_.back().empty = false;
  append_string(out_, name);
  out_.push_back(':');
  key_pending_ = true;
  return *this;
}

void ObjectWriter::before_value() {
  assert(!scopes_.empty());
  Scope& scope = scopes_.back();
  if (scope.object) {
    assert(key_pending_);
    key_pending_ = false;
  } else {
    if (!scope.empty) out_.push_back(',');
    scope.empty = false;
  }
}

ObjectWriter& ObjectWriter::value(const boost::json::value& v) {
  before_value();
  append(out_, v);
  return *this;
}

ObjectWriter& ObjectWriter::value(const boost::json::object& v) {
  before_value();
  append_object(out_, v);
  return *this;
}

ObjectWriter& ObjectWriter::value(const boost::json::array& v) {
  before_value();
  append_array(out_, v);
  return *this;
}

ObjectWriter& ObjectWriter::value(const boost::json::string& v) {
  return value(std::string_view(v));
}

ObjectWriter& ObjectWriter::value(std::string_view text) {
  before_value();
  append_string(out_, text);
  return *this;
}

ObjectWriter& ObjectWriter::value(const char* text) { return value(std::string_view(text)); }

ObjectWriter& ObjectWriter::value(bool v) {
  before_value();
  out_.append(v ? "true" : "false");
  return *this;
}

ObjectWriter& ObjectWriter::value(std::int64_t v) {
  before_value();
  append_integer(out_, v);
  return *this;
}

ObjectWriter& ObjectWriter::value(std::uint64_t v) {
  before_value();
  append_integer(out_, v);
  return *this;
}

ObjectWriter& ObjectWriter::value(double v) {
  before_value();
  append_double(out_, v);
  return *this;
}

ObjectWriter& ObjectWriter::value(std::nullptr_t) {
  before_value();
  out_.append("null");
  return *this;
}

ObjectWriter& ObjectWriter::raw(std::string_view json) {
  before_value();
  out_.append(json);
  return *this;
}

ObjectWriter& ObjectWriter::begin_object() {
  before_value();
  out_.push_back('{');
  scopes_.push_back({true, true});
  return *this;
}

ObjectWriter& ObjectWriter::end_object() {
  assert(scopes_.size() > 1 && scopes_.back().object && !key_pending_);
  out_.push_back('}');
  scopes_.pop_back();
  return *this;
}

ObjectWriter& ObjectWriter::begin_array() {
  before_value();
  out_.push_back('[');
  scopes_.push_back({false, true});
  return *this;
}

ObjectWriter& ObjectWriter::end_array() {
  assert(scopes_.size() > 1 && !scopes_.back().object);
  out_.push_back(']');
  scopes_.pop_back();
  return *this;
}

void ObjectWriter::finish() {
  assert(scopes_.size() == 1 && !key_pending_);
  out_.push_back('}');
  scopes_.pop_back();
}

}  // namespace dravolumen::core::json
