#include "core/base/log.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <spdlog/common.h>
#include <spdlog/details/circular_q.h>
#include <spdlog/details/log_msg_buffer.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "core/base/owned_thread.hpp"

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

bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

bool needs_quotes(std::string_view value) {
  if (value.empty()) return true;
  for (char c : value) {
    if (c == ' ' || c == '"' || c == '=' || c == '\\' || is_control(c)) return true;
  }
  return false;
}

void append_control(std::string& out, char c) {
  switch (c) {
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default: out += fmt::format("\\u{:04x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
  }
}

// Appends `text` with each character `escaped(c)` asks for written by `escape(out, c)`: the
// runs between them go in whole, as a line is almost all such runs.
template <class Escaped, class Escape>
void append_escaping(std::string& out, std::string_view text, Escaped escaped, Escape escape) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!escaped(text[i])) continue;
    out.append(text.data() + run, i - run);
    escape(out, text[i]);
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

void append_value(std::string& out, std::string_view value) {
  if (!needs_quotes(value)) {
    out += value;
    return;
  }
  out += '"';
  append_escaping(
      out, value, [](char c) { return c == '"' || c == '\\' || is_control(c); },
      [](std::string& to, char c) {
        if (c == '"' || c == '\\') {
          to += '\\';
          to += c;
        } else {
          append_control(to, c);
        }
      });
  out += '"';
}

// Messages are the program's own texts, some with an error text inside that a client's bytes
// produced: only their control characters are escaped.
void append_message(std::string& out, std::string_view message) {
  append_escaping(out, message, is_control, append_control);
}

// Where a value of more than kMaxFieldBytes is cut: at most that many bytes, never inside a
// UTF-8 sequence (a cut sequence would leave its lead byte without its continuation bytes).
std::size_t field_cut(std::string_view text) {
  std::size_t cut = kMaxFieldBytes;
  const auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  // A sequence is at most 4 bytes: step back over at most 3 continuation bytes to its lead.
  for (int back = 0; back < 3 && cut > 0 && continuation(cut); ++back) --cut;
  return cut;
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

std::optional<LogFilter> parse_log_filter(std::string_view text) {
  LogFilter filter{{}, Level::Error, std::nullopt};
  for (std::size_t pos = 0; pos <= text.size();) {
    std::size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view directive = text.substr(pos, comma - pos);
    pos = comma + 1;
    if (directive.empty()) continue;
    const std::size_t eq = directive.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = log_level_from_text(directive)) {
        filter.fallback = *level;
      } else if (log_target_is_valid(directive)) {
        filter.directives.push_back({std::string(directive), Level::Trace});
      } else {
        return std::nullopt;
      }
      continue;
    }
    const std::string_view target = directive.substr(0, eq);
    auto level = log_level_from_text(directive.substr(eq + 1));
    if (!level || !log_target_is_valid(target)) return std::nullopt;
    filter.directives.push_back({std::string(target), *level});
  }
  std::stable_sort(filter.directives.begin(), filter.directives.end(),
                   [](const auto& a, const auto& b) { return a.target.size() > b.target.size(); });
  return filter;
}

void set_log_filter(LogFilter filter) {
  filter.loosest = log_filter_loosest(filter);
  const int loosest = filter.loosest ? static_cast<int>(*filter.loosest) : kLogLevelOff;
  const bool simple = filter.directives.empty();
  log_filter_slot().store(std::make_shared<const LogFilter>(std::move(filter)));
  log_loosest_slot().store(loosest, std::memory_order_relaxed);
  log_filter_simple_slot().store(simple, std::memory_order_relaxed);
}

// The level as the line shows it, upper case and padded to five columns.
class LogLevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view text = "INFO ";
    switch (msg.level) {
      case spdlog::level::trace: text = "TRACE"; break;
      case spdlog::level::debug: text = "DEBUG"; break;
      case spdlog::level::info: text = " INFO"; break;
      case spdlog::level::warn: text = " WARN"; break;
      case spdlog::level::err: text = "ERROR"; break;
      default: break;
    }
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

// The server's output: a queue of lines that one thread writes out, so that a request never
// waits for standard output. A full queue drops its oldest line and counts it; once the writer
// has caught up after lines were dropped, it writes one WARN with their count. The writer
// flushes after each batch it takes (so a line, WARN and ERROR included, is out at most a
// batch wait after it was logged), never per line.
//
// A line does not wake the writer: while lines keep coming the writer takes them in batches,
// at most kLogBatchWait apart, so a request adds no system call and no thread switch for its
// lines. Only a writer that found the queue empty after such a wait sleeps until the next line
// wakes it, so an idle service does not wake at all.
constexpr std::size_t kLogQueueLines = 8192;
constexpr std::chrono::milliseconds kLogBatchWait{2};

class LogWriter {
  // A ring of lines made once: a line is copied into a slot, never allocated.
  using Lines = spdlog::details::circular_q<spdlog::details::log_msg_buffer>;

 public:
  // `inner` writes coloured lines to a terminal; anything else gets a batch's lines formatted
  // together and written at once, one system call a batch where the sink makes one a line.
  explicit LogWriter(std::shared_ptr<spdlog::sinks::stdout_color_sink_mt> inner)
      : inner_(std::move(inner)), per_line_(inner_->should_color()) {
    auto thread = OwnedThread::start(ThreadKind::LogWriter, [this](std::stop_token) { run(); });
    if (thread) {
      thread_ = std::move(*thread);
      return;
    }
    // Without a thread of its own every line is written by the thread that logs it.
    direct_ = true;
    const std::string text = fmt::format("{}: log writer not started, lines are written as they come error=\"{}\"",
                                         kDefaultTarget, thread.error().message());
    inner_->log(spdlog::details::log_msg("dravolumen", spdlog::level::warn, text));
    inner_->flush();
  }
  ~LogWriter() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();  // what is queued is written first
  }

  void push(const spdlog::details::log_msg& msg) {
    if (direct_) {
      std::lock_guard lock(mutex_);
      inner_->log(msg);
      inner_->flush();
      return;
    }
    spdlog::details::log_msg_buffer line(msg);
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (queued_.full()) ++dropped_;  // the oldest line makes room
      queued_.push_back(std::move(line));
      wake = asleep_;
      asleep_ = false;
    }
    if (wake) wake_.notify_one();
  }

  // Whether every line pushed so far has been written.
  bool idle() {
    std::lock_guard lock(mutex_);
    return queued_.empty() && !writing_;
  }

 private:
  void run() {
    Lines batch(kLogQueueLines);
    std::unique_lock lock(mutex_);
    bool found_lines = true;  // at the last wake-up
    while (true) {
      if (!queued_.empty()) {
        std::swap(batch, queued_);
        writing_ = true;
        lock.unlock();
        write(batch);
        lock.lock();
        writing_ = false;
        found_lines = true;
        continue;
      }
      if (dropped_ != reported_) {
        const std::size_t dropped = dropped_ - reported_;
        reported_ = dropped_;
        writing_ = true;
        lock.unlock();
        report_dropped(dropped);
        lock.lock();
        writing_ = false;
        continue;
      }
      if (stopping_) return;
      if (found_lines) {
        found_lines = false;
        wake_.wait_for(lock, kLogBatchWait);
      } else {
        asleep_ = true;
        wake_.wait(lock, [this] { return !queued_.empty() || stopping_; });
        asleep_ = false;
      }
    }
  }

  // Writes the batch and empties it.
  void write(Lines& batch) {
    if (per_line_) {
      for (; !batch.empty(); batch.pop_front()) inner_->log(batch.front());
      inner_->flush();
      return;
    }
    text_.clear();
    for (; !batch.empty(); batch.pop_front()) formatter_->format(batch.front(), text_);
    std::fwrite(text_.data(), 1, text_.size(), stdout);
    std::fflush(stdout);
  }

  void report_dropped(std::size_t dropped) {
    const std::string line = render("log lines dropped while the output was blocked", {{"dropped", dropped}});
    const std::string text = fmt::format("{}: {}", kDefaultTarget, line);
    inner_->log(spdlog::details::log_msg("dravolumen", spdlog::level::warn, text));
    inner_->flush();
  }

  std::shared_ptr<spdlog::sinks::stdout_color_sink_mt> inner_;
  const bool per_line_;
  std::unique_ptr<spdlog::formatter> formatter_ = make_line_formatter();
  spdlog::memory_buf_t text_;  // a batch's formatted lines, its room kept from batch to batch
  std::mutex mutex_;
  std::condition_variable wake_;
  Lines queued_{kLogQueueLines};
  std::size_t dropped_ = 0;
  std::size_t reported_ = 0;
  bool asleep_ = false;    // the writer waits for a line's wake-up
  bool writing_ = false;   // the writer is inside a write (which may wait on a stopped reader)
  bool stopping_ = false;
  bool direct_ = false;    // no writer thread: push() writes
  OwnedThread thread_;     // last: joined before the rest goes
};

// The logger's sink: hands each line to the writer.
class LogOutputSink final : public spdlog::sinks::sink {
 public:
  explicit LogOutputSink(std::shared_ptr<LogWriter> writer) : writer_(std::move(writer)) {}
  void log(const spdlog::details::log_msg& msg) override { writer_->push(msg); }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::shared_ptr<LogWriter> writer_;
};

// The server's writer, once installed.
std::shared_ptr<LogWriter>& log_writer() {
  static std::shared_ptr<LogWriter> writer;
  return writer;
}

std::atomic<bool>& log_installed_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace

std::string bounded_field_text(std::string_view text) {
  if (text.size() <= kMaxFieldBytes) return std::string(text);
  return fmt::format("{}…({} bytes)", text.substr(0, field_cut(text)), text.size());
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
  std::size_t size = out.size() + message.size();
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

void write(Level level, std::string_view message, std::initializer_list<Field> fields) {
  write(level, kDefaultTarget, message, fields);
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  CaptureState& capture = capture_state();
  const bool capturing = capture.active;
  const bool passes = log_passes(level, target);
  if (!capturing && !passes) return;
  // "target: line" as the output shows it after the level, made once.
  std::string text;
  text.reserve(target.size() + 2 + message.size());
  text.append(target).append(": ");
  const std::size_t line_start = text.size();
  render_into(text, message, fields);
  const std::string_view line = std::string_view(text).substr(line_start);
  if (capturing) {
    std::lock_guard lock(capture.mutex);
    capture.text += level_name(level);
    capture.text += ' ';
    capture.text += line;
    capture.text += '\n';
  }
  if (passes) logger().log(to_spdlog(level), spdlog::string_view_t(text.data(), text.size()));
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
  std::shared_ptr<LogWriter>& writer = log_writer();
  writer = std::make_shared<LogWriter>(make_line_sink<spdlog::sinks::stdout_color_sink_mt>(colour));
  auto queued = std::make_shared<spdlog::logger>("dravolumen", std::make_shared<LogOutputSink>(writer));
  queued->set_level(spdlog::level::trace);
  spdlog::set_default_logger(std::move(queued));
  std::optional<LogFilter> filter;
  if (filter_text) filter = parse_log_filter(*filter_text);
  set_log_filter(filter ? std::move(*filter) : LogFilter{{}, Level::Info, std::nullopt});
  return true;
}

bool drain(std::chrono::milliseconds bound) {
  const std::shared_ptr<LogWriter>& writer = log_writer();
  if (!writer) return true;
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!writer->idle()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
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
