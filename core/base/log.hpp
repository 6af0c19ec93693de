#pragma once

// The process logger: structured events with named fields, written as
// "target: message key=value key=value" to one output (the server's queue). Beside the LMDB environment registry
// (LMDB allows one open environment per database file in a process), it is the only global
// mutable state of the system; everything else is passed by reference.
//
// Until a sink is installed (`install` by the server, `configure` by tests) events go nowhere:
// the one-shot subcommands of the executable must not mix log lines into their output.

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace dravolumen::core::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// Any field may hold text a client chose (a method name, a key), so a value keeps at most its
// first kMaxFieldBytes bytes, cut before a UTF-8 sequence that would not fit, followed by
// "…(N bytes)" with N the size of the whole value: one entry stays a line of bounded length.
inline constexpr std::size_t kMaxFieldBytes = 256;

// A message is the program's own text but may have a peer's text inside (an error, a reply):
// one of more than kMaxMessageBytes is cut as a field is.
inline constexpr std::size_t kMaxMessageBytes = 4096;

// `text` as a field keeps it (see kMaxFieldBytes).
std::string bounded_field_text(std::string_view text);
std::string bounded_field_text(std::string&& text);

// `text` with its control characters escaped as a log line escapes them ("\n", "\r", "\t",
// "\uXXXX"): C0 and DEL, C1 (U+0080..U+009F) and U+2028/U+2029. For a text a peer or a user
// chose that is echoed on a terminal (an error on standard error): it stays one line, and no
// escape sequence in it reaches the terminal raw.
std::string escape_controls(std::string_view text);

// The environment variable the server's log filter is read from.
inline constexpr std::string_view kFilterVariable = "SPDLOG_LEVEL";

// One named field of an event. Values are rendered once, at the call, into text; a text value
// is bounded without being copied whole first, and one within the bound is not copied at all:
// a field lives only in the call it is written for, as its argument does. Not copyable, as
// `value` may point into `owned`.
struct Field {
  std::string_view key;
  std::string_view value;
  std::string owned;  // the text when it had to be made: formatted or bounded

  template <typename T>
  Field(std::string_view k, const T& v) : key(k) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      const std::string_view text(v);
      if (text.size() <= kMaxFieldBytes) {
        value = text;
        return;
      }
      owned = bounded_field_text(text);
    } else {
      owned = bounded_field_text(fmt::format("{}", v));
    }
    value = owned;
  }
  Field(const Field&) = delete;
  Field& operator=(const Field&) = delete;
};

// Whether an event of `level` would be written for some target; callers that build costly
// fields test first.
bool enabled(Level level);

// Every event names its module path (log_targets.hpp), so that a filter can pick it out: there
// is no default target, and a line that forgets its module does not compile.
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields);

// Events of one module path ("dravolumen_service::startup"), filtered by that path.
class Source {
 public:
  constexpr explicit Source(std::string_view target) : target_(target) {}
  std::string_view target() const { return target_; }

  void trace(std::string_view m, std::initializer_list<Field> f = {}) const { write(Level::Trace, target_, m, f); }
  void debug(std::string_view m, std::initializer_list<Field> f = {}) const { write(Level::Debug, target_, m, f); }
  void info(std::string_view m, std::initializer_list<Field> f = {}) const { write(Level::Info, target_, m, f); }
  void warn(std::string_view m, std::initializer_list<Field> f = {}) const { write(Level::Warn, target_, m, f); }
  void error(std::string_view m, std::initializer_list<Field> f = {}) const { write(Level::Error, target_, m, f); }

 private:
  std::string_view target_;
};

// A line written again and again with the same text (a warning every call of a kind earns):
// its target, message and fields rendered once, at construction. Each `write` is the write of
// that event — filtered, stamped at the call, captured — without rendering it again.
class PreparedLine {
 public:
  PreparedLine(Level level, const Source& source, std::string_view message, std::initializer_list<Field> fields);
  void write() const;

 private:
  Level level_;
  std::string_view target_;
  std::string text_;        // "target: message key=value …", as the output shows it after the level
  std::size_t line_start_;  // where "message …" begins in text_
};

// Writes the event as `write` does. A thread keeps the line it last made here with what it was
// made of, and writes an equal event (level, target, message, and each field's key and kept
// value) from that line, without rendering it again: for a warning a loop earns on every call of
// one kind. Fields are compared as they are kept (kMaxFieldBytes), which is what is rendered.
void write_repeated(Level level, const Source& source, std::string_view message, std::initializer_list<Field> fields);

// The rendered line of an event without timestamp or level: "message key=value …".
// A value holding a blank, a quote, '=', a backslash or a control character is written quoted
// with escapes; control characters of the message are escaped too (escape_controls), so an
// entry is one line.
std::string render(std::string_view message, std::initializer_list<Field> fields);

// Sets up the process logger on stderr: level from the filter text ("trace", "debug", "info",
// "warn", "error", "off"; anything else means "info"), colour unless `colour` is false.
// Replaces whatever was installed; for tests.
void configure(std::string_view filter, bool colour);

// The server's logger: standard output, UTC timestamps. Lines are queued, each thread's in a queue of its own, and
// written in time order by a thread of their own (log_writer.hpp), so a reader that stops never holds the caller:
// the queues together are bounded in lines and in bytes, past either the oldest lines are dropped, and once the
// writer has caught up it logs WARN "log lines dropped while the output was blocked" (dropped). A line does not wake
// the writer while lines keep coming: it takes them in batches at most 2 ms apart and flushes after each. `filter` is
// the text of the log-filter variable: a comma-separated list of directives, each a level
// ("trace", "debug", "info", "warn", "error", "off", any letter case), "target=level" or a bare
// target (every level of that target). A target covers itself and the paths below it
// ("a" covers "a::b"); the longest matching target decides, else the bare level, else ERROR.
// A target must cover a known one (known_target in log_targets.hpp). Unset, or any one invalid
// directive, gives "info" for everything, and each invalid directive is named in a line on
// standard error ("Ignoring SPDLOG_LEVEL: \"warning\" is neither a level … ; logging at
// \"info\""); set but empty gives no directives (ERROR only). Installs once per process: later
// calls do nothing and return false.
bool install(const std::optional<std::string>& filter, bool colour);

// Waits until every queued line has been written, at most `bound` (woken by the writer when its
// queue runs empty); false when the output is still blocked then (the writer cannot be joined: the process should end without it).
// True at once without an installed logger.
bool drain(std::chrono::milliseconds bound);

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
