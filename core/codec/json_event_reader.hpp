#pragma once

// What every reader that takes a JSON text straight from Boost's streaming parser's events has
// in common (the flat records, the discovery service's reply): the parser's size limits, the
// events none of them looks at, the keys, strings and numbers that come in parts, the first
// refusal that stops the parser, and the run over the whole text that reports where reading
// stopped. Such a reader derives from JsonEventReader<itself> and declares a public
// `bool in_skip() const`: whether the value being read is one it skips (its keys and strings
// are then not gathered).

#include <charconv>
#include <cstddef>
#include <expected>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/basic_parser_impl.hpp>

#include "core/codec/flat_record_reader.hpp"
#include "core/codec/json.hpp"
#include "core/codec/json_read_error.hpp"

namespace dravolumen::core {

template <class Reader>
class JsonEventReader {
 public:
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  const std::optional<JsonReadError>& failure() const { return failure_; }

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }

  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (!skipping()) key_.append(s.data(), s.size());
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (!skipping()) text_.append(s.data(), s.size());
    return true;
  }
  bool on_number_part(boost::json::string_view s, boost::json::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }

  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

 protected:
  // Keeps `error` as the reader's failure and stops the parser.
  bool refuse(boost::json::error_code& ec, JsonReadError error) {
    failure_ = std::move(error);
    return refuse(ec);
  }
  // Stops the parser on the failure kept already.
  bool refuse(boost::json::error_code& ec) {
    // Any code stops the parser; the reader's own failure is what is reported.
    ec = boost::json::error::syntax;
    return false;
  }

  // The whole key whose last part is `last` (on_key), taken out.
  std::string take_key(boost::json::string_view last) {
    key_.append(last.data(), last.size());
    return std::exchange(key_, std::string());
  }
  // The whole string whose last part is `last` (on_string), taken out.
  std::string take_text(boost::json::string_view last) {
    text_.append(last.data(), last.size());
    return std::exchange(text_, std::string());
  }
  // Drops the parts of a string that is skipped.
  void drop_text() { text_.clear(); }
  // Drops the parts of an integer (on_int64, on_uint64), which comes with its value.
  void drop_number() { number_.clear(); }
  // The floating-point number whose last part is `tail` (on_double), read again from its text:
  // Boost's own reading may be one ulp off, and a message shows the number as it was written.
  double exact_double(double boost_value, boost::json::string_view tail) {
    number_.append(tail.data(), tail.size());
    double exact = boost_value;
    std::from_chars(number_.data(), number_.data() + number_.size(), exact);
    number_.clear();
    return exact;
  }

  std::optional<JsonReadError> failure_;

 private:
  bool skipping() const { return static_cast<const Reader&>(*this).in_skip(); }

  std::string key_;
  std::string text_;
  std::string number_;
};

// Reads the whole of `text` with a Reader made from `args`, at most json::kMaxDepth arrays and
// objects deep. A failure is the reader's first refusal, a syntax fault or anything after the
// value, at the place reading stopped (flat_record::stopped_reading), or "out of memory" without
// a position.
template <class Reader, class... Args>
std::expected<void, FlatReadError> read_json_events(std::string_view text, Args&&... args) {
  boost::json::parse_options options;
  options.max_depth = json::kMaxDepth;
  try {
    boost::json::basic_parser<Reader> parser(options, std::forward<Args>(args)...);
    boost::json::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (const auto& failure = parser.handler().failure()) {
      return std::unexpected(flat_record::stopped_reading(text, used, failure->message));
    }
    if (ec || used < text.size()) return std::unexpected(flat_record::stopped_reading(text, used, std::nullopt));
    return {};
  } catch (const std::bad_alloc&) {
    return std::unexpected(FlatReadError{"out of memory", 0, 0});
  }
}

}  // namespace dravolumen::core
