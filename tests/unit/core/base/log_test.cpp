#include "core/base/log.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/base/log_targets.hpp"

namespace dravolumen::core::log {
namespace log_test {

// A logged text stays one line and reaches a terminal with no character it would act on: C0,
// DEL, C1 (as UTF-8) and the Unicode line and paragraph separators are escaped, in messages,
// in field values and in an echoed error; any other character, multi-byte ones included, is
// written as it came.
TEST(Log, EveryControlCharacterIsEscapedAndNothingElse) {
  struct Case {
    std::string_view text;
    std::string_view escaped;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string_view("nul\0end", 7), "nul\\u0000end"},
      {"\x1b[31mred", "\\u001b[31mred"},
      {"del\x7f", "del\\u007f"},
      {"nel\xC2\x85" "csi\xC2\x9B" "2J", "nel\\u0085csi\\u009b2J"},
      {"ls\xE2\x80\xA8" "ps\xE2\x80\xA9", "ls\\u2028ps\\u2029"},
      {"\xC2\xA0nbsp \xC3\xA9t\xC3\xA9 \xE2\x80\xA6 \xE2\x82\xAC", "\xC2\xA0nbsp \xC3\xA9t\xC3\xA9 \xE2\x80\xA6 \xE2\x82\xAC"},
      {"cut\xC2", "cut\xC2"},          // a lead byte at the end is no C1 character
      {"cut\xE2\x80", "cut\xE2\x80"},  // nor an unfinished separator
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escape_controls(c.text), c.escaped) << c.text;
    EXPECT_EQ(render(c.text, {}), c.escaped) << c.text;
    const std::string field = render("m", {{"k", c.text}});
    const bool quoted = c.escaped != c.text || c.text.find(' ') != std::string_view::npos;
    EXPECT_EQ(field, quoted ? "m k=\"" + std::string(c.escaped) + "\"" : "m k=" + std::string(c.escaped)) << c.text;
  }
  // Quotes and backslashes are escaped inside a quoted value only; an echoed text keeps them.
  EXPECT_EQ(render("m", {{"k", "say \"hi\" \\ \xC2\x85"}}), "m k=\"say \\\"hi\\\" \\\\ \\u0085\"");
  EXPECT_EQ(escape_controls("a \"b\" \\n"), "a \"b\" \\n");
}

// A message with a peer's text inside is cut as a field is, at a UTF-8 boundary, with the size
// it had: no line is as long as what a peer sent.
TEST(Log, LongMessagesAndFieldsAreCutWithTheirSize) {
  const std::string message = std::string(kMaxMessageBytes - 1, 'm') + "\xC3\xA9" + std::string(5000, 'x');
  const std::string line = render(message, {});
  EXPECT_EQ(line, std::string(kMaxMessageBytes - 1, 'm') + "…(" + std::to_string(message.size()) + " bytes)");
  const std::string short_message(kMaxMessageBytes, 'm');
  EXPECT_EQ(render(short_message, {}), short_message);

  const std::string value(3 * 1024 * 1024, 'v');
  EXPECT_EQ(render("m", {{"k", value}}), "m k=\"" + std::string(kMaxFieldBytes, 'v') + "…(3145728 bytes)\"");
  EXPECT_EQ(bounded_field_text(value).size(), kMaxFieldBytes + std::string_view("…(3145728 bytes)").size());
}

// A prepared line is the event it was made of, written again: each write gives the entry the
// event's own write gives, quotes, escapes and formatted fields included.
TEST(Log, APreparedLineWritesTheEventItWasMadeOf) {
  const std::string_view message = "gate — \"said\"\tthen";
  const PreparedLine line(Level::Warn, kMethodGate, message, {{"method", "a b"}, {"count", 7}, {"origin", "Unix"}});
  Capture capture;
  kMethodGate.warn(message, {{"method", "a b"}, {"count", 7}, {"origin", "Unix"}});
  const std::string written = capture.text();
  EXPECT_EQ(written, "WARN gate — \"said\"\\tthen method=\"a b\" count=7 origin=Unix\n");
  capture.clear();
  line.write();
  line.write();
  EXPECT_EQ(capture.text(), written + written);
}

// A filter word is a target when it names a module path or one above it, whole segments only.
TEST(Log, KnownTargetsAreModulePathsAndTheirParents) {
  struct Case {
    std::string_view word;
    bool known;
  };
  const Case cases[] = {
      {"dravo_lumen_core::safe_env", true},
      {"dravo_lumen_rpc::jsonrpc::method_gate", true},
      {"dravo_lumen_rpc::jsonrpc", true},
      {"dravo_lumen_rpc", true},
      {"dravolumen_service", true},
      {"dravolumen_service::startup", true},
      {"dravolumen", false},  // no line logs without its module
      {"warning", false},
      {"dravo_lumen_rpc::json", false},
      {"dravo_lumen_rpc::jsonrpc::method_gate::more", false},
      {"dravo_lumen_rpc:", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(known_target(c.word), c.known) << c.word;
  // The targets the lifecycle and the gate are filtered by are among them.
  EXPECT_EQ(kMethodGate.target(), "dravo_lumen_rpc::jsonrpc::method_gate");
  EXPECT_EQ(kSafeEnv.target(), "dravo_lumen_core::safe_env");
}

}  // namespace log_test
}  // namespace dravolumen::core::log
