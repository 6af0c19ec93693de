#include "core/records/commit_ref.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include "core/codec/debug_writer.hpp"
#include "core/codec/json.hpp"
#include "core/codec/json_read_error.hpp"
#include "core/model/forms/record_json_writer.hpp"

namespace dravolumen::core {
namespace {

namespace bj = boost::json;

// What the next value of the text stands for.
enum class Slot { Response, Ref, SpineId, EntryHash, HashByte, Index, Skip };

enum class FrameKind { ResponseObject, ResponseArray, RefObject, RefArray, HashArray, Skip };

struct Frame {
  FrameKind kind;
  std::size_t elements = 0;  // array elements met so far
  Slot member_slot = Slot::Skip;  // object frames: the slot of the member whose key came last
};

// Reads a CommitRef or a CommitResponse from the events of Boost's streaming parser, so that
// what a value tree would hide stays visible: a repeated key, an array longer than its record,
// the position of the value that is refused. The first refusal stops the parser; syntax faults
// are Boost's and are worded by json::parse, which meets them at the same byte.
class CommitReader {
 public:
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  explicit CommitReader(bool response) : top_(response ? Slot::Response : Slot::Ref) {}

  const std::optional<JsonReadError>& failure() const { return failure_; }
  CommitResponse release() { return std::move(result_); }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_object_begin(bj::error_code& ec) {
    const Slot slot = begin_value();
    if (failure_) return refuse(ec);
    switch (slot) {
      case Slot::Response: return push({FrameKind::ResponseObject});
      case Slot::Ref: return push({FrameKind::RefObject});
      case Slot::Skip: return push({FrameKind::Skip});
      case Slot::SpineId: return refuse(ec, invalid_type("map", "a string"));
      case Slot::EntryHash: return refuse(ec, invalid_type("map", "an array of length 32"));
      case Slot::HashByte: return refuse(ec, invalid_type("map", "u8"));
      case Slot::Index: return refuse(ec, invalid_type("map", "u64"));
    }
    return true;
  }

  bool on_object_end(std::size_t, bj::error_code& ec) {
    const Frame frame = frames_.back();
    frames_.pop_back();
    if (frame.kind == FrameKind::ResponseObject && !seen_commit_ref_) {
      return refuse(ec, missing_field("commit_ref"));
    }
    if (frame.kind == FrameKind::RefObject) {
      if (!seen_spine_id_) return refuse(ec, missing_field("spine_id"));
      if (!seen_entry_hash_) return refuse(ec, missing_field("entry_hash"));
      if (!seen_index_) return refuse(ec, missing_field("index"));
    }
    return true;
  }

  bool on_array_begin(bj::error_code& ec) {
    const Slot slot = begin_value();
    if (failure_) return refuse(ec);
    switch (slot) {
      case Slot::Response: return push({FrameKind::ResponseArray});
      case Slot::Ref: return push({FrameKind::RefArray});
      case Slot::EntryHash: return push({FrameKind::HashArray});
      case Slot::Skip: return push({FrameKind::Skip});
      case Slot::SpineId: return refuse(ec, invalid_type("sequence", "a string"));
      case Slot::HashByte: return refuse(ec, invalid_type("sequence", "u8"));
      case Slot::Index: return refuse(ec, invalid_type("sequence", "u64"));
    }
    return true;
  }

  bool on_array_end(std::size_t, bj::error_code& ec) {
    const Frame frame = frames_.back();
    frames_.pop_back();
    switch (frame.kind) {
      case FrameKind::ResponseArray:
        if (frame.elements < 1) {
          return refuse(ec, invalid_length(frame.elements, "struct CommitResponse with 1 element"));
        }
        break;
      case FrameKind::RefArray:
        if (frame.elements < 3) {
          return refuse(ec, invalid_length(frame.elements, "struct CommitRef with 3 elements"));
        }
        break;
      case FrameKind::HashArray:
        if (frame.elements < 32) return refuse(ec, invalid_length(frame.elements, "an array of length 32"));
        break;
      default:
        break;
    }
    return true;
  }

  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (in_skip()) return true;
    key_.append(s.data(), s.size());
    return true;
  }

  bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) {
    if (in_skip()) return true;
    key_.append(s.data(), s.size());
    Frame& frame = frames_.back();
    frame.member_slot = Slot::Skip;
    if (frame.kind == FrameKind::ResponseObject && key_ == "commit_ref") {
      if (seen_commit_ref_) return refuse(ec, duplicate_field("commit_ref"));
      seen_commit_ref_ = true;
      frame.member_slot = Slot::Ref;
    } else if (frame.kind == FrameKind::RefObject) {
      if (!mark_ref_field(key_, ec)) return false;
    }
    key_.clear();
    return true;
  }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (!in_skip()) text_.append(s.data(), s.size());
    return true;
  }

  bool on_string(bj::string_view s, std::size_t, bj::error_code& ec) {
    const Slot slot = begin_value();
    text_.append(s.data(), s.size());
    std::string text = std::move(text_);
    text_.clear();
    if (failure_) return refuse(ec);
    if (slot == Slot::Skip) return true;
    if (slot == Slot::SpineId) {
      result_.commit_ref.spine_id = std::move(text);
      return true;
    }
    return refuse(ec, invalid_type("string " + quote_debug(text), expectation(slot)));
  }

  bool on_number_part(bj::string_view s, bj::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }

  bool on_int64(std::int64_t i, bj::string_view, bj::error_code& ec) {
    number_.clear();
    const Slot slot = begin_value();
    if (failure_) return refuse(ec);
    const std::string found = fmt::format("integer `{}`", i);
    if (i >= 0) return take_unsigned(static_cast<std::uint64_t>(i), slot, found, ec);
    if (slot == Slot::HashByte || slot == Slot::Index) return refuse(ec, invalid_value(found, expectation(slot)));
    return scalar(slot, found, ec);
  }

  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code& ec) {
    number_.clear();
    const Slot slot = begin_value();
    if (failure_) return refuse(ec);
    return take_unsigned(u, slot, fmt::format("integer `{}`", u), ec);
  }

  bool on_double(double boost_value, bj::string_view tail, bj::error_code& ec) {
    number_.append(tail.data(), tail.size());
    // Re-read for the message: Boost's own reading may be one ulp off.
    double exact = boost_value;
    std::from_chars(number_.data(), number_.data() + number_.size(), exact);
    number_.clear();
    const Slot slot = begin_value();
    if (failure_) return refuse(ec);
    return scalar(slot, fmt::format("floating point `{}`", json::format_double(exact)), ec);
  }

  bool on_bool(bool b, bj::error_code& ec) {
    const Slot slot = begin_value();
    if (failure_) return refuse(ec);
    return scalar(slot, b ? "boolean `true`" : "boolean `false`", ec);
  }

  bool on_null(bj::error_code& ec) {
    const Slot slot = begin_value();
    if (failure_) return refuse(ec);
    return scalar(slot, "null", ec);
  }

  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  bool in_skip() const { return !frames_.empty() && frames_.back().kind == FrameKind::Skip; }

  bool push(Frame frame) {
    frames_.push_back(frame);
    return true;
  }

  bool refuse(bj::error_code& ec, JsonReadError error) {
    failure_ = std::move(error);
    return refuse(ec);
  }
  bool refuse(bj::error_code& ec) {
    // Any code stops the parser; the reader's own failure is what is reported.
    ec = bj::error::syntax;
    return false;
  }

  bool mark_ref_field(const std::string& key, bj::error_code& ec) {
    Frame& frame = frames_.back();
    bool* seen = nullptr;
    if (key == "spine_id") {
      seen = &seen_spine_id_;
      frame.member_slot = Slot::SpineId;
    } else if (key == "entry_hash") {
      seen = &seen_entry_hash_;
      frame.member_slot = Slot::EntryHash;
    } else if (key == "index") {
      seen = &seen_index_;
      frame.member_slot = Slot::Index;
    } else {
      return true;
    }
    if (*seen) return refuse(ec, duplicate_field(key));
    *seen = true;
    return true;
  }

  // The slot of the value that starts now, counting it in an enclosing array. Sets the failure
  // for an element beyond the record's last field.
  Slot begin_value() {
    if (frames_.empty()) return top_;
    Frame& frame = frames_.back();
    switch (frame.kind) {
      case FrameKind::Skip:
        return Slot::Skip;
      case FrameKind::ResponseObject:
      case FrameKind::RefObject:
        return frame.member_slot;
      case FrameKind::ResponseArray:
        if (frame.elements++ == 0) return seen_commit_ref_ = true, Slot::Ref;
        failure_ = JsonReadError{"trailing characters"};
        return Slot::Skip;
      case FrameKind::RefArray: {
        const std::size_t i = frame.elements++;
        if (i == 0) return seen_spine_id_ = true, Slot::SpineId;
        if (i == 1) return seen_entry_hash_ = true, Slot::EntryHash;
        if (i == 2) return seen_index_ = true, Slot::Index;
        failure_ = JsonReadError{"trailing characters"};
        return Slot::Skip;
      }
      case FrameKind::HashArray:
        if (frame.elements++ < 32) return Slot::HashByte;
        failure_ = JsonReadError{"trailing characters"};
        return Slot::Skip;
    }
    return Slot::Skip;
  }

  static std::string_view expectation(Slot slot) {
    switch (slot) {
      case Slot::Response: return "struct CommitResponse";
      case Slot::Ref: return "struct CommitRef";
      case Slot::SpineId: return "a string";
      case Slot::EntryHash: return "an array of length 32";
      case Slot::HashByte: return "u8";
      case Slot::Index: return "u64";
      case Slot::Skip: break;
    }
    return "";
  }

  bool scalar(Slot slot, std::string_view found, bj::error_code& ec) {
    if (slot == Slot::Skip) return true;
    return refuse(ec, invalid_type(found, expectation(slot)));
  }

  bool take_unsigned(std::uint64_t value, Slot slot, std::string_view found, bj::error_code& ec) {
    if (slot == Slot::Index) {
      result_.commit_ref.index = value;
      return true;
    }
    if (slot == Slot::HashByte) {
      if (value > 255) return refuse(ec, invalid_value(found, "u8"));
      result_.commit_ref.entry_hash[frames_.back().elements - 1] = static_cast<std::uint8_t>(value);
      return true;
    }
    return scalar(slot, found, ec);
  }

  const Slot top_;
  std::vector<Frame> frames_;
  std::string key_;
  std::string text_;
  std::string number_;
  bool seen_commit_ref_ = false;
  bool seen_spine_id_ = false;
  bool seen_entry_hash_ = false;
  bool seen_index_ = false;
  std::optional<JsonReadError> failure_;
  CommitResponse result_;
};

CommitReadError at_position(std::string message, std::string_view text, std::size_t at) {
  at = std::min(at, text.size());
  const std::string_view before = text.substr(0, at);
  const auto newlines = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t line_start = newlines == 0 ? 0 : before.rfind('\n') + 1;
  return CommitReadError{std::move(message), newlines + 1, at - line_start + 1};
}

std::expected<CommitResponse, CommitReadError> read_commit(std::string_view text, bool response) {
  bj::parse_options options;
  options.max_depth = json::kMaxDepth;
  try {
    bj::basic_parser<CommitReader> parser(options, response);
    bj::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (const auto& failure = parser.handler().failure()) {
      return std::unexpected(at_position(failure->message, text, used));
    }
    if (ec || used < text.size()) {
      // A syntax fault, or bytes after the value: the project's parser meets it at the same
      // byte and words it as every JSON reader of the system does.
      auto parsed = json::parse(text);
      if (!parsed) {
        return std::unexpected(
            CommitReadError{parsed.error().message, parsed.error().line, parsed.error().column});
      }
      return std::unexpected(at_position("trailing characters", text, used));
    }
    return parser.handler().release();
  } catch (const std::bad_alloc&) {
    return std::unexpected(CommitReadError{"out of memory", 0, 0});
  }
}

}  // namespace

CommitRef CommitRef::local_only(const SessionId& session, const Hash32& merkle_root) {
  return CommitRef{fmt::format("local-{}", session.to_string()), merkle_root, 0};
}

boost::json::value commit_ref_to_json(const CommitRef& ref) { return record_json::to_json(ref); }

std::string CommitReadError::text() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::expected<CommitRef, CommitReadError> read_commit_ref(std::string_view text) {
  auto read = read_commit(text, false);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(read->commit_ref);
}

std::expected<CommitResponse, CommitReadError> read_commit_response(std::string_view text) {
  return read_commit(text, true);
}

}  // namespace dravolumen::core
