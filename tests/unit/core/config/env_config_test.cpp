/*
 * Checks how settings are read from environment variables: number parsing, fallbacks, name
 * precedence, trimming and warnings. Most tests walk a table of cases, build a map holding just
 * the variables of one case, and pass it to the reader through table(), so the result depends on
 * that map alone. Where logging matters, a log::Capture stands around the call and its whole text
 * is compared, so an extra or missing event fails too. The last test goes through the real process
 * environment, with ScopedEnv putting the variable back after each block.
 */
#include "core/config/env_config.hpp"

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/base/log.hpp"

namespace dravolumen::core {
namespace env_config_test {

using Vars = std::map<std::string, std::string, std::less<>>;

// An environment made of a table, so that no test changes the real one.
EnvLookup table(Vars vars) {
  // The lambda owns the map, moved into it, so the lookup stays valid after table() returns. The
  // transparent comparator std::less<> in Vars is what lets find() take a string_view without
  // building a std::string. A name that is absent gives nullopt, while one stored with an empty
  // value gives an empty string, and several tests depend on that difference.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    if (auto it = vars.find(name); it != vars.end()) return it->second;
    return std::nullopt;
  };
}

TEST(UnsignedDecimal, AcceptsDigitsWithOneOptionalPlus) {
  // The largest accepted number is 2^64 - 1; the next one up must be refused, not wrapped to 0.
  // The value of twenty nines has the same number of digits as the maximum, so counting digits
  // would not be enough to catch overflow. A sign needs a digit after it, a minus is refused even
  // before zero, and blanks are not skipped.
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"15", 15},
      {"+15", 15},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"++1", std::nullopt},
      {"1+", std::nullopt},
      {"15s", std::nullopt},
      {" 15", std::nullopt},
      {"15 ", std::nullopt},
      {"1 5", std::nullopt},
      {"0x50", std::nullopt},
      {"1.5", std::nullopt},
      {"\xef\xbc\x91", std::nullopt},  // a full-width digit one
  };
  // The input text is streamed into the failure message, because otherwise a failing row could not
  // be told from the others.
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_unsigned_decimal(text), expected) << text;
}

// The limit applies to the value, not to the length of the text: "+00065535" has nine characters
// and still gives 65535, while 65536 is one too many.
TEST(UnsignedDecimal, HonoursTheWidthLimit) {
  EXPECT_EQ(parse_unsigned_decimal("65535", UINT16_MAX), 65535u);
  EXPECT_EQ(parse_unsigned_decimal("65536", UINT16_MAX), std::nullopt);
  EXPECT_EQ(parse_unsigned_decimal("+00065535", UINT16_MAX), 65535u);
  EXPECT_EQ(parse_unsigned_decimal("655350", UINT16_MAX), std::nullopt);
}

// The expected warnings below spell this name out again, so a change here has to be made in those
// texts as well.
constexpr std::string_view kPoll = "DRAVOLUMEN_MESH_POLL_INTERVAL_SECS";

// Unusable text and zero both give the default of 30, but with different messages. The expected
// text holds the complete line with its newline, so a second event for the same value would make
// the comparison fail.
TEST(DurationSecsFromEnv, ReadsSecondsAndWarnsOnceForABadValue) {
  struct Case {
    // nullopt leaves the variable out of the map altogether; an empty string sets it to nothing,
    // which counts as a bad value and is warned about.
    std::optional<std::string> value;
    std::uint64_t expected;
    std::string_view warning;  // empty: no event at all
  };
  // The logged value is quoted when it is empty or has a blank in it, as in value=" 15", and
  // stands bare otherwise, as in value=15s. Zero is recognised after parsing, so "+000" gets the
  // zero warning and is logged as it was written.
  const Case cases[] = {
      {std::nullopt, 30, ""},
      {"15", 15, ""},
      {"+15", 15, ""},
      {"18446744073709551615", UINT64_MAX, ""},
      {"15s",
       30,
       "WARN Failed to parse duration (seconds), using default "
       "key=DRAVOLUMEN_MESH_POLL_INTERVAL_SECS value=15s\n"},
      {" 15",
       30,
       "WARN Failed to parse duration (seconds), using default "
       "key=DRAVOLUMEN_MESH_POLL_INTERVAL_SECS value=\" 15\"\n"},
      {"-1",
       30,
       "WARN Failed to parse duration (seconds), using default "
       "key=DRAVOLUMEN_MESH_POLL_INTERVAL_SECS value=-1\n"},
      {"",
       30,
       "WARN Failed to parse duration (seconds), using default "
       "key=DRAVOLUMEN_MESH_POLL_INTERVAL_SECS value=\"\"\n"},
      {"+",
       30,
       "WARN Failed to parse duration (seconds), using default "
       "key=DRAVOLUMEN_MESH_POLL_INTERVAL_SECS value=+\n"},
      {"18446744073709551616",
       30,
       "WARN Failed to parse duration (seconds), using default "
       "key=DRAVOLUMEN_MESH_POLL_INTERVAL_SECS value=18446744073709551616\n"},
      // A zero period would spin the task: refused with a warning of its own.
      {"0",
       30,
       "WARN Zero duration is not allowed, using default "
       "key=DRAVOLUMEN_MESH_POLL_INTERVAL_SECS value=0\n"},
      {"+000",
       30,
       "WARN Zero duration is not allowed, using default "
       "key=DRAVOLUMEN_MESH_POLL_INTERVAL_SECS value=+000\n"},
  };
  for (const Case& c : cases) {
    Vars vars;
    if (c.value) vars.emplace(kPoll, *c.value);
    // The capture must exist before the call below and is made anew for each case, so its text
    // holds the events of this case only.
    log::Capture capture;
    EXPECT_EQ(duration_secs_from_env(kPoll, 30, table(vars)), c.expected) << c.value.value_or("<unset>");
    EXPECT_EQ(capture.text(), c.warning) << c.value.value_or("<unset>");
  }
}

// Unlike the reader for seconds, this one logs nothing for text it cannot parse: "250ms" gives
// 5000 without a word. Only a zero, which parses but is not allowed, is reported.
TEST(DurationMillisFromEnv, FallsBackSilentlyExceptForZero) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t expected;
    std::string_view warning;
  };
  const Case cases[] = {
      {std::nullopt, 5000, ""},
      {"250", 250, ""},
      {"+250", 250, ""},
      {"250ms", 5000, ""},
      {"-5", 5000, ""},
      {"", 5000, ""},
      {"+", 5000, ""},
      {"-", 5000, ""},
      {"18446744073709551616", 5000, ""},
      {"0", 5000, "WARN Zero duration is not allowed, using default key=PROVENANCE_TIMEOUT_MS value=0\n"},
  };
  for (const Case& c : cases) {
    Vars vars;
    if (c.value) vars.emplace("PROVENANCE_TIMEOUT_MS", *c.value);
    log::Capture capture;
    EXPECT_EQ(provenance_timeout_ms_from_env(table(vars)), c.expected) << c.value.value_or("<unset>");
    EXPECT_EQ(capture.text(), c.warning) << c.value.value_or("<unset>");
  }
}

// The variable names are built from the prefix, here DISCOVERY plus _ENDPOINT or _ADDRESS. The
// endpoint wins whenever it is set, and the value comes back byte for byte, without trimming or a
// check of its form.
TEST(EndpointFromEnv, TakesEndpointThenAddressUnchanged) {
  struct Case {
    Vars vars;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"DISCOVERY_ADDRESS", "unix:///run/d.sock"}}, "unix:///run/d.sock"},
      {{{"DISCOVERY_ENDPOINT", "tcp://1.2.3.4:9"}, {"DISCOVERY_ADDRESS", "x"}}, "tcp://1.2.3.4:9"},
      // An empty value is a value: the address is not looked at.
      {{{"DISCOVERY_ENDPOINT", ""}, {"DISCOVERY_ADDRESS", "x"}}, ""},
      {{{"DISCOVERY_ENDPOINT", "  spaced  "}}, "  spaced  "},
      {{{"OTHER_ENDPOINT", "x"}}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(endpoint_from_env("DISCOVERY", table(c.vars)), c.expected);
}

// The values "1" to "4" stand for the rank of each variable, so a wrong order shows up as a wrong
// digit.
TEST(EndpointFromEnv, ProvenanceTakesTheFirstSetOfFourVariables) {
  const Vars all = {{"PROVENANCE_QUERY_ENDPOINT", "1"},
                    {"PROVENANCE_QUERY_ADDRESS", "2"},
                    {"PROVENANCE_ENDPOINT", "3"},
                    {"PROVENANCE_ADDRESS", "4"}};
  const std::string_view order[] = {"PROVENANCE_QUERY_ENDPOINT", "PROVENANCE_QUERY_ADDRESS",
                                    "PROVENANCE_ENDPOINT", "PROVENANCE_ADDRESS"};
  Vars vars = all;
  // Each round expects the first variable still set and then removes it. With all four set the
  // answer is "1", after one removal "2", and so on, until the map is empty and the answer is
  // nullopt.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(provenance_endpoint_from_env(table(vars)), all.find(order[i])->second);
    vars.erase(vars.find(order[i]));
  }
  EXPECT_EQ(provenance_endpoint_from_env(table(vars)), std::nullopt);
  // An empty first variable still decides: the result is "", not the "3" of the later name.
  EXPECT_EQ(provenance_endpoint_from_env(table({{"PROVENANCE_QUERY_ENDPOINT", ""}, {"PROVENANCE_ENDPOINT", "3"}})),
            "");
}

// Being set is what counts, not being filled: an empty option or an empty DRAVOLUMEN_RPC_HOST is
// returned as it is and does not fall through to the next source.
TEST(BindHost, OptionThenRpcHostThenHostThenLoopback) {
  struct Case {
    std::optional<std::string> option;
    Vars vars;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, {}, "127.0.0.1"},
      {std::nullopt, {{"DRAVOLUMEN_HOST", "10.0.0.2"}}, "10.0.0.2"},
      {std::nullopt, {{"DRAVOLUMEN_RPC_HOST", "10.0.0.1"}, {"DRAVOLUMEN_HOST", "10.0.0.2"}}, "10.0.0.1"},
      {std::nullopt, {{"DRAVOLUMEN_RPC_HOST", ""}, {"DRAVOLUMEN_HOST", "10.0.0.2"}}, ""},
      {"0.0.0.0", {{"DRAVOLUMEN_RPC_HOST", "10.0.0.1"}}, "0.0.0.0"},
      {"", {{"DRAVOLUMEN_RPC_HOST", "10.0.0.1"}}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_bind_host(c.option, table(c.vars)), c.expected);
    // rpc_host_from_env takes no option, so the two functions can agree only in the cases that
    // have none.
    if (!c.option) {
      EXPECT_EQ(rpc_host_from_env(table(c.vars)), c.expected);
    }
  }
}

// An unusable port reads the same as an unset one, nullopt, and nothing is logged. Zero is a valid
// port here and stays distinct from nullopt, so a caller can tell "0" from a missing value.
TEST(PortFromEnv, AcceptsOnlyDecimalPortNumbersSilently) {
  const std::pair<std::optional<std::string>, std::optional<std::uint16_t>> cases[] = {
      {std::nullopt, std::nullopt}, {"65535", 65535},        {"0", 0},
      {"+9400", 9400},              {"65536", std::nullopt}, {"0x50", std::nullopt},
      {"", std::nullopt},           {"-1", std::nullopt},    {"80 ", std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    Vars vars;
    if (value) vars.emplace("DRAVOLUMEN_RPC_PORT", *value);
    log::Capture capture;
    EXPECT_EQ(port_from_env_var("DRAVOLUMEN_RPC_PORT", table(vars)), expected) << value.value_or("<unset>");
    EXPECT_EQ(capture.text(), "");
  }
}

// The switch fails open: anything but the exact word false leaves RPC on, including "0", "no" and
// an empty value. The value is not trimmed, so " false" with its leading blank means on.
TEST(RpcEnabledFromEnv, OffOnlyForFalseInAnyCase) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true}, {"false", false}, {"FALSE", false}, {"False", false}, {"fAlSe", false},
      {"0", true},          {"no", true},     {"", true},       {" false", true}, {"falsey", true},
  };
  for (const auto& [value, expected] : cases) {
    Vars vars;
    if (value) vars.emplace("DRAVOLUMEN_RPC_ENABLED", *value);
    EXPECT_EQ(rpc_enabled_from_env(table(vars)), expected) << value.value_or("<unset>");
  }
}

// A trailing slash in the variable does not double the separator: "/run/user/1000/" and
// "/run/user/1000" give the same path. An empty value is still a value and yields the relative
// path "quaddex"; only an unset variable leads to /run.
TEST(RuntimeSocketDir, JoinsQuaddexToTheRuntimeDirectory) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "/run/quaddex"},
      {"/run/user/1000/", "/run/user/1000/quaddex"},
      {"/run/user/1000", "/run/user/1000/quaddex"},
      {"", "quaddex"},
      {"rel", "rel/quaddex"},
  };
  for (const auto& [value, expected] : cases) {
    Vars vars;
    if (value) vars.emplace("XDG_RUNTIME_DIR", *value);
    EXPECT_EQ(runtime_socket_dir(table(vars)).string(), expected) << value.value_or("<unset>");
  }
}

// The value is trimmed first and compared with "default" afterwards, so " default " gives none.
// That comparison respects case, so "Default" is an ordinary id, and blanks inside a value are
// kept.
TEST(FamilyIdFromEnv, TrimsAndTreatsBlankOrDefaultAsNone) {
  struct Case {
    Vars vars;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"DRAVOLUMEN_FAMILY_ID", "  lab-7\t"}}, "lab-7"},
      {{{"DRAVOLUMEN_FAMILY_ID", " default "}}, std::nullopt},
      {{{"DRAVOLUMEN_FAMILY_ID", "Default"}}, "Default"},
      {{{"DRAVOLUMEN_FAMILY_ID", "lab 7"}}, "lab 7"},
      {{{"FAMILY_ID", "lab-7"}}, "lab-7"},
      {{{"FAMILY_ID", " default"}}, std::nullopt},
      {{{"DRAVOLUMEN_FAMILY_ID", "a"}, {"FAMILY_ID", "b"}}, "a"},
      // Set but blank or "default": FAMILY_ID is not consulted.
      {{{"DRAVOLUMEN_FAMILY_ID", "   "}, {"FAMILY_ID", "b"}}, std::nullopt},
      {{{"DRAVOLUMEN_FAMILY_ID", ""}, {"FAMILY_ID", "b"}}, std::nullopt},
      {{{"DRAVOLUMEN_FAMILY_ID", "default"}, {"FAMILY_ID", "b"}}, std::nullopt},
      // White space beyond ASCII: no-break space and ideographic space.
      {{{"DRAVOLUMEN_FAMILY_ID", "\u00a0lab-7\u3000"}}, "lab-7"},
  };
  for (const Case& c : cases) EXPECT_EQ(family_id_from_env("DRAVOLUMEN", table(c.vars)), c.expected);
}

// Trimming serves only to decide whether the seed is blank; the seed itself is returned with its
// white space, so " S\n" stays three bytes long.
TEST(FamilySeedEnv, FirstSetVariableDecidesAndStaysUntrimmed) {
  struct Case {
    Vars vars;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"FAMILY_SEED", " S\n"}}, " S\n"},
      {{{"OSTRUNE_FAMILY_SEED", "third"}}, "third"},
      {{{"DRAVOLUMEN_FAMILY_SEED", "first"}, {"FAMILY_SEED", "second"}, {"OSTRUNE_FAMILY_SEED", "third"}}, "first"},
      {{{"FAMILY_SEED", "second"}, {"OSTRUNE_FAMILY_SEED", "third"}}, "second"},
      // Blank is no seed, and the later names are not consulted.
      {{{"DRAVOLUMEN_FAMILY_SEED", "   "}, {"FAMILY_SEED", "second"}}, std::nullopt},
      {{{"FAMILY_SEED", ""}, {"OSTRUNE_FAMILY_SEED", "third"}}, std::nullopt},
      {{{"DRAVOLUMEN_FAMILY_SEED", "\u3000"}, {"FAMILY_SEED", "second"}}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(read_family_seed_env(table(c.vars)), c.expected);
}

// The comparison respects case, so "TRUE" and "Yes" leave the mode off. Whatever is not one of the
// three accepted words counts as off, which keeps a typing error from switching the mode on.
TEST(InsecureModeFromEnv, OnForOneTrueOrYesAfterTrimming) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"1", true},     {"true", true}, {"yes", true},  {"  yes \n", true},
      {"TRUE", false},       {"Yes", false},  {"on", false},  {"2", false},   {"", false},
      {"y", false},          {"1 1", false},
  };
  for (const auto& [value, expected] : cases) {
    Vars vars;
    if (value) vars.emplace("QUADDEX_INSECURE", *value);
    EXPECT_EQ(insecure_mode_from_env(table(vars)), expected) << value.value_or("<unset>");
  }
}

// The text is UTF-8, so a white space character may take several bytes and has to be removed
// whole: U+3000 takes three. The "é" row checks that a multi-byte character which is not white
// space survives.
TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\n\r\v\f", ""},
      {" a b ", "a b"},
      {"\u2003x\u2028", "x"},
      {"\u0085x\u00a0", "x"},
      {"é", "é"},
      {"\u200bx", "\u200bx"},  // zero-width space is not white space
      {"x\u3000\u3000", "x"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(trim_white_space(text), expected) << text;
}

// The process environment itself. These are the only tests that change it; gtest runs tests
// of one binary one after another, and each restores what it changed.
class ScopedEnv {
 public:
  // The old value is copied into a std::string before setenv runs, because the pointer from getenv
  // may no longer be good once the variable changes.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  // A variable that was unset before is removed again, not set to an empty string, since
  // process_env tells these two apart.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time when it is destroyed, possibly after something
  // else had changed it.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive this object; the test below passes a
  // constant.
  const char* name_;
  // nullopt records that the variable did not exist before.
  std::optional<std::string> old_;
};

TEST(ProcessEnv, CountsAVariableAsSetOnlyWhenItsValueIsUtf8) {
  // A name used by this test alone, so that changing it disturbs no setting that other code reads.
  constexpr const char* kName = "DRAVOLUMEN_ENV_CONFIG_TEST_VALUE";
  ::unsetenv(kName);
  EXPECT_EQ(process_env(kName), std::nullopt);
  {
    ScopedEnv env(kName, "");
    EXPECT_EQ(process_env(kName), "");
  }
  {
    // The bytes c3 a9 are valid UTF-8 for é, and the blanks around the text come back too: this
    // layer does not trim.
    ScopedEnv env(kName, " lab\xc3\xa9 ");
    EXPECT_EQ(process_env(kName), " lab\xc3\xa9 ");
  }
  {
    // The byte ff cannot occur in UTF-8, so the variable is reported as unset although it exists.
    ScopedEnv env(kName, "bad\xff");
    EXPECT_EQ(process_env(kName), std::nullopt);
    // An unusable value falls back exactly like an unset one, silently.
    log::Capture capture;
    // Called without a lookup, the reader uses the process environment; the "12" in the next block
    // shows that it really does and is not just returning the default of 45.
    EXPECT_EQ(duration_secs_from_env(kName, 45), 45u);
    EXPECT_EQ(capture.text(), "");
  }
  {
    ScopedEnv env(kName, "12");
    EXPECT_EQ(duration_secs_from_env(kName, 45), 12u);
  }
}

}  // namespace env_config_test
}  // namespace dravolumen::core
