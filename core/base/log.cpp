#include "core/base/log.hpp"

#include <atomic>
#include <memory>
#include <mutex>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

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

bool needs_quotes(std::string_view value) {
  if (value.empty()) return true;
  for (char c : value) {
    if (c == ' ' || c == '"' || c == '=' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return true;
  }
  return false;
}

void append_value(std::string& out, std::string_view value) {
  if (!needs_quotes(value)) {
    out += value;
    return;
  }
  out += '"';
  for (char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  out += '"';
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

std::shared_ptr<spdlog::logger> make_default_logger(bool colour) {
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(
      colour ? spdlog::color_mode::automatic : spdlog::color_mode::never);
  auto logger = std::make_shared<spdlog::logger>("dravolumen", std::move(sink));
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %v", spdlog::pattern_time_type::utc);
  return logger;
}

spdlog::logger& logger() {
  static const bool installed = [] {
    auto logger = make_default_logger(true);
    logger->set_level(spdlog::level::info);
    spdlog::set_default_logger(std::move(logger));
    return true;
  }();
  (void)installed;
  return *spdlog::default_logger_raw();
}

}  // namespace

bool enabled(Level level) {
  if (capture_state().active) return true;
  return logger().should_log(to_spdlog(level));
}

std::string render(std::string_view message, std::initializer_list<Field> fields) {
  std::string line(message);
  for (const Field& field : fields) {
    line += ' ';
    line += field.key;
    line += '=';
    append_value(line, field.value);
  }
  return line;
}

void write(Level level, std::string_view message, std::initializer_list<Field> fields) {
  CaptureState& capture = capture_state();
  const bool capturing = capture.active;
  spdlog::logger& sink = logger();
  if (!capturing && !sink.should_log(to_spdlog(level))) return;
  const std::string line = render(message, fields);
  if (capturing) {
    std::lock_guard lock(capture.mutex);
    capture.text += level_name(level);
    capture.text += ' ';
    capture.text += line;
    capture.text += '\n';
  }
  sink.log(to_spdlog(level), "{}", line);
}

void configure(std::string_view filter, bool colour) {
  auto logger = make_default_logger(colour);
  spdlog::level::level_enum level = spdlog::level::info;
  if (filter == "trace") level = spdlog::level::trace;
  else if (filter == "debug") level = spdlog::level::debug;
  else if (filter == "warn") level = spdlog::level::warn;
  else if (filter == "error") level = spdlog::level::err;
  else if (filter == "off") level = spdlog::level::off;
  logger->set_level(level);
  spdlog::set_default_logger(std::move(logger));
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
