#pragma once

// The process logger: structured events with named fields, written as
// "message key=value key=value" to one spdlog logger. It is the only global mutable state of
// the system; everything else is passed by reference.

#include <initializer_list>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace dravolumen::core::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// One named field of an event. Values are rendered once, at the call, into text.
struct Field {
  std::string_view key;
  std::string value;

  template <typename T>
  Field(std::string_view k, const T& v) : key(k), value(fmt::format("{}", v)) {}
};

// Whether an event of `level` would be written; callers that build costly fields test first.
bool enabled(Level level);

void write(Level level, std::string_view message, std::initializer_list<Field> fields = {});

inline void trace(std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Trace, m, f); }
inline void debug(std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Debug, m, f); }
inline void info(std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Info, m, f); }
inline void warn(std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Warn, m, f); }
inline void error(std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Error, m, f); }

// The rendered line of an event without timestamp or level: "message key=value …".
// A value holding a blank, a quote or '=' is written quoted with escapes.
std::string render(std::string_view message, std::initializer_list<Field> fields);

// Sets up the process logger on stderr: level from the filter text ("trace", "debug", "info",
// "warn", "error", "off"; anything else means "info"), colour unless `colour` is false.
void configure(std::string_view filter, bool colour);

// Test support: while a capture is alive every event (at any level) is also appended to it as
// "LEVEL rendered-line". Captures do not nest.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::string text() const;
  bool contains(std::string_view needle) const { return text().find(needle) != std::string::npos; }
  void clear();
};

}  // namespace dravolumen::core::log
