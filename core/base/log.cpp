#include "core/base/log.hpp"

#include "core/base/log_targets.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/common.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "core/base/log_writer.hpp"

namespace dravolumen::core::log {
namespace {

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

// Where a text of more than `limit` bytes is cut: at most that many bytes, never inside a
// UTF-8 sequence (a cut sequence would leave its lead byte without its continuation bytes).
std::size_t text_cut(std::string_view text, std::size_t limit) {
  std::size_t cut = limit;
  const auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  // A sequence is at most 4 bytes: step back over at most 3 continuation bytes to its lead.
  for (int back = 0; back < 3 && cut > 0 && continuation(cut); ++back) --cut;
  return cut;
}

// `text` kept to its first `limit` bytes and "…(N bytes)", N its whole size.
std::string bounded_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return fmt::format("{}…({} bytes)", text.substr(0, text_cut(text, limit)), text.size());
}

// The length of the control character `text` holds at `i`: 1 for C0 and DEL, 2 for a C1
// character (U+0080..U+009F, C2 80..C2 9F in UTF-8), 3 for the line and paragraph separators
// (U+2028, U+2029), which some readers take for line ends; 0 for any other character. A
// terminal acts on C1 as on an escape sequence, so none of them may reach it raw.
std::size_t control_length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  const unsigned char lead = byte(i);
  if (lead < 0x20 || lead == 0x7f) return 1;
  if (lead == 0xC2 && i + 1 < text.size() && byte(i + 1) >= 0x80 && byte(i + 1) <= 0x9F) return 2;
  if (lead == 0xE2 && i + 2 < text.size() && byte(i + 1) == 0x80 && (byte(i + 2) == 0xA8 || byte(i + 2) == 0xA9)) {
    return 3;
  }
  return 0;
}

// What a line's scan tests of each byte, one table look-up a byte, as a line is almost all
// bytes that need nothing: kMayBeginControl for those that may begin one of control_length's
// characters (so that only these few reach control_length), kQuoteNeeded for those that make a
// value quoted, kEscapedInQuotes for those a quoted value escapes.
constexpr std::uint8_t kMayBeginControl = 1;
constexpr std::uint8_t kQuoteNeeded = 2;
constexpr std::uint8_t kEscapedInQuotes = 4;

constexpr std::array<std::uint8_t, 256> kByteClasses = [] {
  std::array<std::uint8_t, 256> classes{};
  for (int b = 0; b < 0x20; ++b) classes[b] = kMayBeginControl;
  classes[0x7f] = kMayBeginControl;
  classes[0xC2] = kMayBeginControl;
  classes[0xE2] = kMayBeginControl;
  classes[' '] = kQuoteNeeded;
  classes['='] = kQuoteNeeded;
  classes['"'] = kQuoteNeeded | kEscapedInQuotes;
  classes['\\'] = kQuoteNeeded | kEscapedInQuotes;
  return classes;
}();

inline std::uint8_t byte_class(char c) { return kByteClasses[static_cast<unsigned char>(c)]; }

bool needs_quotes(std::string_view value) {
  if (value.empty()) return true;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const std::uint8_t c = byte_class(value[i]);
    if ((c & kQuoteNeeded) != 0) return true;
    if ((c & kMayBeginControl) != 0 && control_length(value, i) != 0) return true;
  }
  return false;
}

// `control` (one of control_length's characters) as an escape: \n, \r, \t or \uXXXX.
void append_control(std::string& out, std::string_view control) {
  const auto byte = [&](std::size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(control[at])); };
  unsigned code = byte(0);
  if (control.size() == 2) code = ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
  if (control.size() == 3) code = ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
  switch (code) {
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default: out += fmt::format("\\u{:04x}", code);
  }
}

// Appends `text` with its control characters escaped and, when `quoted`, its quotes and
// backslashes too: the runs between them go in whole, as a line is almost all such runs.
void append_escaped(std::string& out, std::string_view text, bool quoted) {
  const std::uint8_t stops = quoted ? (kMayBeginControl | kEscapedInQuotes) : kMayBeginControl;
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::uint8_t c = byte_class(text[i]);
    if ((c & stops) == 0) {
      ++i;
      continue;
    }
    const bool quote = quoted && (c & kEscapedInQuotes) != 0;
    const std::size_t control = quote ? 0 : control_length(text, i);
    if (!quote && control == 0) {
      ++i;
      continue;
    }
    out.append(text.data() + run, i - run);
    if (quote) {
      out += '\\';
      out += text[i];
      ++i;
    } else {
      append_control(out, text.substr(i, control));
      i += control;
    }
    run = i;
  }
  out.append(text.data() + run, text.size() - run);
}

void append_value(std::string& out, std::string_view value) {
  if (!needs_quotes(value)) {
    out += value;
    return;
  }
  out += '"';
  append_escaped(out, value, true);
  out += '"';
}

// Messages are the program's own texts, some with an error text inside that a client's bytes
// produced: only their control characters are escaped, and one past kMaxMessageBytes is cut
// as a field is, so that no text a peer chose makes a line of unbounded length.
void append_message(std::string& out, std::string_view message) {
  if (message.size() <= kMaxMessageBytes) {
    append_escaped(out, message, false);
    return;
  }
  append_escaped(out, bounded_text(message, kMaxMessageBytes), false);
}

// The capture buffer of the tests. Guarded by its own mutex; only alive while a Capture is.
struct CaptureState {
  std::mutex mutex;
  std::string text;
  std::atomic<bool> active{false};
};

CaptureState& capture_state() {
  static CaptureState state;
  return state;
}

// The level filter: per-target directives, longest target first. `fallback` applies to targets
// no directive names; nullopt stands for "off".
struct LogFilter {
  struct Directive {
    std::string target;
    std::optional<Level> level;  // nullopt: off
  };
  std::vector<Directive> directives;  // sorted by descending target length
  std::optional<Level> fallback = Level::Info;
  // The lowest level any directive lets through, for `enabled`; nullopt when none does.
  std::optional<Level> loosest;
};

std::optional<Level> log_filter_loosest(const LogFilter& filter) {
  std::optional<Level> loosest = filter.fallback;
  for (const auto& d : filter.directives) {
    if (d.level && (!loosest || *d.level < *loosest)) loosest = d.level;
  }
  return loosest;
}

// No sink installed yet: nothing passes.
std::atomic<std::shared_ptr<const LogFilter>>& log_filter_slot() {
  static std::atomic<std::shared_ptr<const LogFilter>> slot{
      std::make_shared<const LogFilter>(LogFilter{{}, std::nullopt, std::nullopt})};
  return slot;
}

// The filter's loosest level as a number, kept beside it for `enabled`, which every request
// asks once or twice: a relaxed load where loading the filter takes and drops a reference
// under the slot's lock. Above every level while nothing passes.
constexpr int kLogLevelOff = static_cast<int>(Level::Error) + 1;

std::atomic<int>& log_loosest_slot() {
  static std::atomic<int> slot{kLogLevelOff};
  return slot;
}

// Whether the filter names no target, so that its loosest level alone decides: then a line
// need not load the filter (a reference taken and dropped under the slot's lock).
std::atomic<bool>& log_filter_simple_slot() {
  static std::atomic<bool> slot{true};
  return slot;
}

bool log_filter_passes(const LogFilter& filter, Level level, std::string_view target) {
  std::optional<Level> threshold = filter.fallback;
  for (const auto& d : filter.directives) {
    const bool covers = target.starts_with(d.target) &&
                        (target.size() == d.target.size() || target.substr(d.target.size()).starts_with("::"));
    if (covers) {
      threshold = d.level;
      break;
    }
  }
  return threshold && level >= *threshold;
}

// "trace" … "error" in any letter case, and "off" (nullopt inside the outer optional).
std::optional<std::optional<Level>> log_level_from_text(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn") return Level::Warn;
  if (lower == "error") return Level::Error;
  if (lower == "off") return std::optional<Level>{};
  return std::nullopt;
}

bool log_target_is_valid(std::string_view target) {
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

// A filter, or the directives it refuses, each with why, as the refusal lines say them.
struct ParsedLogFilter {
  LogFilter filter;
  std::vector<std::string> refused;
};

constexpr std::string_view kLevelWords = "trace, debug, info, warn, error, off";

// Each directive: a level; "target=level"; a bare target (every level of it). A target must
// cover a known one (log_targets.hpp): a misspelt level such as "warning" would otherwise be
// taken for a target no line has, and the filter would silence everything but ERROR.
ParsedLogFilter parse_log_filter(std::string_view text) {
  ParsedLogFilter parsed{LogFilter{{}, Level::Error, std::nullopt}, {}};
  const auto refuse = [&](std::string_view directive, std::string_view why) {
    parsed.refused.push_back(fmt::format("\"{}\" {}", escape_controls(directive), why));
  };
  const std::string target_why = fmt::format(
      "is neither a level ({}) nor a known target (see \"Logs\" in the README)", kLevelWords);
  for (std::size_t pos = 0; pos <= text.size();) {
    std::size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view directive = text.substr(pos, comma - pos);
    pos = comma + 1;
    if (directive.empty()) continue;
    const std::size_t eq = directive.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = log_level_from_text(directive)) {
        parsed.filter.fallback = *level;
      } else if (log_target_is_valid(directive) && known_target(directive)) {
        parsed.filter.directives.push_back({std::string(directive), Level::Trace});
      } else {
        refuse(directive, target_why);
      }
      continue;
    }
    const std::string_view target = directive.substr(0, eq);
    auto level = log_level_from_text(directive.substr(eq + 1));
    if (!log_target_is_valid(target) || !known_target(target)) {
      refuse(directive, fmt::format("names no known target (see \"Logs\" in the README) before '='"));
    } else if (!level) {
      refuse(directive, fmt::format("names no level ({}) after '='", kLevelWords));
    } else {
      parsed.filter.directives.push_back({std::string(target), *level});
    }
  }
  std::stable_sort(parsed.filter.directives.begin(), parsed.filter.directives.end(),
                   [](const auto& a, const auto& b) { return a.target.size() > b.target.size(); });
  return parsed;
}

void set_log_filter(LogFilter filter) {
  filter.loosest = log_filter_loosest(filter);
  const int loosest = filter.loosest ? static_cast<int>(*filter.loosest) : kLogLevelOff;
  const bool simple = filter.directives.empty();
  log_filter_slot().store(std::make_shared<const LogFilter>(std::move(filter)));
  log_loosest_slot().store(loosest, std::memory_order_relaxed);
  log_filter_simple_slot().store(simple, std::memory_order_relaxed);
}

class LogLevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const std::string_view text = level_column(msg.level);
    dest.append(text.data(), text.data() + text.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LogLevelFlag>(); }
};

// A line as the output shows it: UTC time to the microsecond, the level, the text.
std::unique_ptr<spdlog::formatter> make_line_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  formatter->add_flag<LogLevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v");
  return formatter;
}

// A sink of standard output or error that writes lines as make_line_formatter shows them,
// coloured on a terminal unless `colour` is false.
template <class Sink>
std::shared_ptr<Sink> make_line_sink(bool colour) {
  auto sink = std::make_shared<Sink>(colour ? spdlog::color_mode::automatic : spdlog::color_mode::never);
  sink->set_formatter(make_line_formatter());
  return sink;
}

template <class Sink>
std::shared_ptr<spdlog::logger> make_log_sink_logger(bool colour) {
  auto logger = std::make_shared<spdlog::logger>("dravolumen", make_line_sink<Sink>(colour));
  // Levels are filtered before the sink; the sink writes whatever reaches it.
  logger->set_level(spdlog::level::trace);
  return logger;
}

spdlog::logger& logger() {
  static const bool installed = [] {
    // No sink until one is installed: events are dropped.
    auto logger = std::make_shared<spdlog::logger>("dravolumen");
    logger->set_level(spdlog::level::off);
    spdlog::set_default_logger(std::move(logger));
    return true;
  }();
  (void)installed;
  return *spdlog::default_logger_raw();
}

// The server's writer, once installed: owned here, and read by every line through `lines`, one
// load where the owner would be read under a race with its setting. At the end of the process
// `lines` is cleared before the writer goes (it writes what is queued, then stops), so that a
// late line finds no writer rather than one that is gone.
struct InstalledWriter {
  std::shared_ptr<LogWriter> owner;
  std::atomic<LogWriter*> lines{nullptr};

  ~InstalledWriter() { lines.store(nullptr, std::memory_order_release); }
};

InstalledWriter& log_writer() {
  static InstalledWriter writer;
  return writer;
}

std::atomic<bool>& log_installed_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace

std::string bounded_field_text(std::string_view text) { return bounded_text(text, kMaxFieldBytes); }

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, false);
  return out;
}

std::string bounded_field_text(std::string&& text) {
  if (text.size() <= kMaxFieldBytes) return std::move(text);
  return bounded_field_text(std::string_view(text));
}

bool enabled(Level level) {
  if (capture_state().active) return true;
  return static_cast<int>(level) >= log_loosest_slot().load(std::memory_order_relaxed);
}

namespace {

// Appends the rendered line to `out`, its room reserved once for the usual line.
void render_into(std::string& out, std::string_view message, std::initializer_list<Field> fields) {
  std::size_t size = out.size() + std::min(message.size(), kMaxMessageBytes);
  for (const Field& field : fields) size += field.key.size() + field.value.size() + 4;
  out.reserve(size);
  append_message(out, message);
  for (const Field& field : fields) {
    out += ' ';
    out += field.key;
    out += '=';
    append_value(out, field.value);
  }
}

bool log_passes(Level level, std::string_view target) {
  if (log_filter_simple_slot().load(std::memory_order_relaxed)) {
    return static_cast<int>(level) >= log_loosest_slot().load(std::memory_order_relaxed);
  }
  return log_filter_passes(*log_filter_slot().load(), level, target);
}

}  // namespace

std::string render(std::string_view message, std::initializer_list<Field> fields) {
  std::string line;
  render_into(line, message, fields);
  return line;
}

namespace {
// The room of a thread's line buffer that it keeps between lines.
constexpr std::size_t kKeptLineBytes = 1024;
}  // namespace

namespace {

// Adds the line that starts at `line_start` in `text` to the capture.
void capture_line(Level level, const std::string& text, std::size_t line_start) {
  CaptureState& capture = capture_state();
  std::lock_guard lock(capture.mutex);
  capture.text += level_name(level);
  capture.text += ' ';
  capture.text.append(text, line_start);
  capture.text += '\n';
}

// Writes an event of `level` for `target` whose text `fill(text)` appends to an empty `text`:
// "target: message key=value …", returning where "message" begins. Every line goes through
// here, rendered at the call or prepared before it.
template <class Fill>
void write_line(Level level, std::string_view target, Fill&& fill) {
  const bool capturing = capture_state().active;
  const bool passes = log_passes(level, target);
  if (!capturing && !passes) return;
  // The server's lines are made in their slot of the calling thread's queue and stamped there
  // (the time is the call's), then formatted by the writer; the logger of `configure` formats
  // as it writes.
  if (LogWriter* writer = passes ? log_writer().lines.load(std::memory_order_acquire) : nullptr) {
    LogWriter::LineRoom room = writer->open_line();
    const std::size_t line_start = fill(room.text());
    if (capturing) capture_line(level, room.text(), line_start);
    room.commit(to_spdlog(level));
    return;
  }
  // Otherwise in a buffer the thread keeps for its next line, so that a line costs no
  // allocation; one grown by a long line goes back to the allocator at the next.
  thread_local std::string text;
  if (text.capacity() > kKeptLineBytes) std::string().swap(text);
  text.clear();
  const std::size_t line_start = fill(text);
  if (capturing) capture_line(level, text, line_start);
  if (!passes) return;
  logger().log(to_spdlog(level), spdlog::string_view_t(text.data(), text.size()));
}

// Appends "target: " and the rendered line to `text`; where the rendered line begins.
std::size_t make_line(std::string& text, std::string_view target, std::string_view message,
                      std::initializer_list<Field> fields) {
  text.reserve(text.size() + target.size() + 2 + std::min(message.size(), kMaxMessageBytes));
  text.append(target).append(": ");
  const std::size_t line_start = text.size();
  render_into(text, message, fields);
  return line_start;
}

}  // namespace

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  write_line(level, target, [&](std::string& text) { return make_line(text, target, message, fields); });
}

PreparedLine::PreparedLine(Level level, const Source& source, std::string_view message,
                           std::initializer_list<Field> fields)
    : level_(level), target_(source.target()) {
  line_start_ = make_line(text_, target_, message, fields);
}

void PreparedLine::write() const {
  write_line(level_, target_, [this](std::string& text) {
    text.append(text_);
    return line_start_;
  });
}

void write_repeated(Level level, const Source& source, std::string_view message,
                    std::initializer_list<Field> fields) {
  struct Last {
    Level level = Level::Trace;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;  // key, kept value
    std::optional<PreparedLine> line;

    bool made_of(Level l, std::string_view t, std::string_view m, std::initializer_list<Field> f) const {
      if (!line || level != l || target != t || message != m || fields.size() != f.size()) return false;
      return std::equal(f.begin(), f.end(), fields.begin(),
                        [](const Field& field, const auto& kept) { return field.key == kept.first && field.value == kept.second; });
    }
  };
  if (!capture_state().active && !log_passes(level, source.target())) return;
  thread_local Last last;
  if (!last.made_of(level, source.target(), message, fields)) {
    last.line.emplace(level, source, message, fields);
    last.level = level;
    last.target.assign(source.target());
    last.message.assign(message);
    last.fields.clear();
    for (const Field& field : fields) last.fields.emplace_back(field.key, field.value);
  }
  last.line->write();
}

void configure(std::string_view filter, bool colour) {
  logger();
  spdlog::set_default_logger(make_log_sink_logger<spdlog::sinks::stderr_color_sink_mt>(colour));
  std::optional<std::optional<Level>> level = log_level_from_text(filter);
  set_log_filter(LogFilter{{}, level ? *level : Level::Info, std::nullopt});
}

bool install(const std::optional<std::string>& filter_text, bool colour) {
  if (log_installed_flag().exchange(true)) return false;
  logger();
  InstalledWriter& writer = log_writer();
  writer.owner = std::make_shared<LogWriter>(make_line_sink<spdlog::sinks::stdout_color_sink_mt>(colour));
  writer.lines.store(writer.owner.get(), std::memory_order_release);
  LogFilter filter{{}, Level::Info, std::nullopt};
  if (filter_text) {
    ParsedLogFilter parsed = parse_log_filter(*filter_text);
    if (parsed.refused.empty()) filter = std::move(parsed.filter);
    // Said before any line is logged, on standard error where a mistyped command's errors go:
    // the filter falls back to "info" for the whole value, as for any invalid directive.
    for (const std::string& refusal : parsed.refused) {
      std::fputs(fmt::format("Ignoring {}: {}; logging at \"info\"\n", kFilterVariable, refusal).c_str(), stderr);
    }
    std::fflush(stderr);
  }
  set_log_filter(std::move(filter));
  return true;
}

bool drain(std::chrono::milliseconds bound) {
  const std::shared_ptr<LogWriter>& writer = log_writer().owner;
  if (!writer) return true;
  return writer->wait_idle(std::chrono::steady_clock::now() + bound);
}

bool known_target(std::string_view word) {
  return std::any_of(kKnownTargets.begin(), kKnownTargets.end(), [&](std::string_view target) {
    return target.starts_with(word) && (target.size() == word.size() || target.substr(word.size()).starts_with("::"));
  });
}

Capture::Capture() {
  CaptureState& state = capture_state();
  std::lock_guard lock(state.mutex);
  state.text.clear();
  state.active = true;
}

Capture::~Capture() {
  CaptureState& state = capture_state();
  std::lock_guard lock(state.mutex);
  state.active = false;
  state.text.clear();
}

std::string Capture::text() const {
  CaptureState& state = capture_state();
  std::lock_guard lock(state.mutex);
  return state.text;
}

void Capture::clear() {
  CaptureState& state = capture_state();
  std::lock_guard lock(state.mutex);
  state.text.clear();
}

}  // namespace dravolumen::core::log
