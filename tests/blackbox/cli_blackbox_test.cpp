// The one-shot subcommands and the command line's usage errors, as a shell sees them.

#include <gtest/gtest.h>

#include "blackbox/blackbox_support.hpp"

namespace dravolumen::blackbox {
namespace cli_blackbox_test {

// Runs the executable to its end once per argument list and checks the exit status and both output
// streams. Each test walks a table of cases: help and fixed texts expect status 0, usage and
// configuration errors status 2. The fixture gives a test its own temporary directory, and env()
// passes that as XDG_RUNTIME_DIR, the one variable a run gets unless the test adds more. All runs
// within a test share the directory, so a check that it has no entries covers the runs made before
// it.
class CliBlackbox : public ::testing::Test {
 protected:
  TempDir runtime;
  Env env() const { return {{"XDG_RUNTIME_DIR", runtime.path().string()}}; }
};

TEST_F(CliBlackbox, FixedTextsOnStandardOutput) {
  const std::string version_text =
      "dravoLumen v0.14.17\nEdition: C++23\nArchitecture: Wunpak / oxaBin (Pure C++)\n";
  // Whole outputs are compared, final newline included, so a new version number has to be changed
  // in each of these texts.
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"status"}, "dravoLumen v0.14.17\nStatus: Not connected (use `dravolumen server` to start)\n"},
      {{"--version"}, "dravolumen 0.14.17\n"},
      {{"-V"}, "dravolumen 0.14.17\n"},
      {{"version"}, version_text},
  };
  for (const auto& c : cases) {
    const RunResult run = run_dravolumen(c.args, env());
    EXPECT_EQ(run.status, 0) << c.args[0];
    EXPECT_EQ(run.out, c.out) << c.args[0];
    EXPECT_EQ(run.err, "") << c.args[0];
  }
  // One check after the loop is enough: a file left by any of the four runs would still be there.
  EXPECT_TRUE(dir_entries(runtime.path()).empty());
}

TEST_F(CliBlackbox, HelpGoesToStandardOutputWithStatusZero) {
  const std::vector<std::vector<std::string>> cases = {
      {"--help"}, {"-h"}, {"help"}, {"help", "server"}, {"server", "--help"}, {"client", "help"},
      {"client", "-h"}, {"doctor", "-h"}};
  // The messages use args.back(), so each list in this table needs at least one word; the run
  // without arguments is a usage error and is tested apart.
  for (const auto& args : cases) {
    const RunResult run = run_dravolumen(args, env());
    EXPECT_EQ(run.status, 0) << args.back();
    EXPECT_NE(run.out, "") << args.back();
    EXPECT_EQ(run.err, "") << args.back();
  }
  const RunResult root = run_dravolumen({"--help"}, env());
  EXPECT_NE(root.out.find("dravoLumen \u2014 Ephemeral DAG Engine"), std::string::npos) << root.out;
  EXPECT_NE(root.out.find("Pure C++. Capability-based. Sovereign."), std::string::npos) << root.out;
  const RunResult server = run_dravolumen({"server", "--help"}, env());
  EXPECT_NE(server.out.find("--bind"), std::string::npos) << server.out;
  EXPECT_NE(server.out.find("--socket"), std::string::npos) << server.out;
  EXPECT_NE(server.out.find("Quillane standard"), std::string::npos) << server.out;
}

// Each help names the whole command in its usage line and is the help of the command asked
// for, never of the `help` subcommand itself.
TEST_F(CliBlackbox, HelpIsOfTheCommandAskedForAndNamesTheProgram) {
  const struct {
    std::vector<std::string> args;
    std::string usage;  // on standard output, or on standard error for a usage error
    std::string lists;  // a subcommand or option the help shows
  } cases[] = {
      {{"help"}, "Usage: dravolumen [OPTIONS] SUBCOMMAND", "list-sessions"},
      {{"--help"}, "Usage: dravolumen [OPTIONS] SUBCOMMAND", "doctor"},
      {{"help", "server"}, "Usage: dravolumen server [OPTIONS]", "--port"},
      {{"help", "client", "health"}, "Usage: dravolumen client health", "Check server health"},
      {{"client", "help"}, "Usage: dravolumen client [OPTIONS] SUBCOMMAND", "list-sessions"},
      {{"client", "--help"}, "Usage: dravolumen client [OPTIONS] SUBCOMMAND", "--address"},
      {{"client", "help", "metrics"}, "Usage: dravolumen client metrics", "Get service metrics"},
      {{"server", "-h"}, "Usage: dravolumen server [OPTIONS]", "--unix"},
      {{}, "Usage: dravolumen [OPTIONS] SUBCOMMAND", "server"},
      {{"client"}, "Usage: dravolumen client [OPTIONS] SUBCOMMAND", "metrics"},
  };
  for (const auto& c : cases) {
    const RunResult run = run_dravolumen(c.args, env());
    // front() and back() are undefined on an empty vector, and the table has a row without
    // arguments, hence the placeholder.
    const std::string shown = c.args.empty() ? "(none)" : c.args.front() + " " + c.args.back();
    // The rows without a subcommand, {} and {"client"}, exit with 2 and print their help on
    // standard error; the others exit with 0 and print it on standard output. The status picks the
    // stream to search, so one table serves both.
    const std::string& text = run.status == 0 ? run.out : run.err;
    EXPECT_NE(text.find(c.usage), std::string::npos) << shown << "\n" << text;
    EXPECT_NE(text.find(c.lists), std::string::npos) << shown << "\n" << text;
    EXPECT_EQ(text.find("whose help to print"), std::string::npos) << shown << "\n" << text;
  }
  // The long about stands once, under the root's long help alone.
  const std::string footer = "Pure C++. Capability-based. Sovereign.";
  const std::string root = run_dravolumen({"--help"}, env()).out;
  EXPECT_NE(root.find(footer), std::string::npos) << root;
  // Equal first and last positions mean a single occurrence. Both would also be npos if the footer
  // were missing, which is why the line before checks that it is there.
  EXPECT_EQ(root.find(footer), root.rfind(footer)) << root;
  // The loop deduces the list's element type from its first entry, so that one spells out the
  // vector type; the bare braces after it convert to the same type.
  for (const std::vector<std::string> args : {std::vector<std::string>{"server", "--help"}, {"client", "--help"},
                                              {"doctor", "--help"}, {"client", "health", "--help"}}) {
    const std::string sub = run_dravolumen(args, env()).out;
    EXPECT_EQ(sub.find(footer), std::string::npos) << args.front() << "\n" << sub;
  }
}

// A usage error says what was wrong with the word given.
TEST_F(CliBlackbox, UsageErrorsNameTheWordAndTheRange) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> says;
  } cases[] = {
      {{"frobnicate"}, {"unrecognized subcommand 'frobnicate'"}},
      {{"client", "frobnicate"}, {"unrecognized subcommand 'frobnicate'"}},
      {{"client", "-a", "127.0.0.1:9400", "frobnicate"}, {"unrecognized subcommand 'frobnicate'"}},
      {{"server", "--port", "70000"}, {"--port", "'70000'", "0 to 65535"}},
      {{"server", "--port", "-1"}, {"'-1'", "0 to 65535"}},
      {{"server", "-p", "abc"}, {"'abc'", "0 to 65535"}},
      {{"client", "-a", "127.0.0.1:9400"}, {"A subcommand is required"}},
  };
  for (const auto& c : cases) {
    const RunResult run = run_dravolumen(c.args, env());
    EXPECT_EQ(run.status, 2) << c.args.back();
    EXPECT_EQ(run.out, "") << c.args.back();
    for (const std::string& text : c.says) EXPECT_NE(run.err.find(text), std::string::npos) << text << "\n" << run.err;
  }
}

TEST_F(CliBlackbox, UsageErrorsExitTwoBeforeAnythingRuns) {
  // 65536 is the first number above the port range of 0 to 65535.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"client"},
      {"client", "-a", "127.0.0.1:9400"},
      {"client", "frobnicate"},
      {"server", "--port", "65536"},
      {"server", "--port", "-1"},
      {"server", "--port", "abc"},
      {"server", "--port"},
      {"server", "--version"},
      {"server", "--no-such-option"},
      {"doctor", "--comprehensive=yes"},
      {"frobnicate"},
      {"help", "frobnicate"},
  };
  for (const auto& args : cases) {
    const RunResult run = run_dravolumen(args, env());
    const std::string shown = args.empty() ? "(none)" : args.back();
    EXPECT_EQ(run.status, 2) << shown;
    EXPECT_EQ(run.out, "") << shown;
    EXPECT_NE(run.err, "") << shown;
  }
  // No arguments: the level's help is the error text.
  EXPECT_NE(run_dravolumen({}, env()).err.find("server"), std::string::npos);
  // The level shows in what is listed: "list-sessions" is a subcommand of client, so its help has
  // to be the one printed here.
  EXPECT_NE(run_dravolumen({"client"}, env()).err.find("list-sessions"), std::string::npos);
  // Several of the runs name `server`, so this also shows that a rejected command line ends before
  // the server puts anything in its runtime directory.
  EXPECT_TRUE(dir_entries(runtime.path()).empty());
}

TEST_F(CliBlackbox, WorkerThreadsMustBeAPositiveWholeNumber) {
  for (const std::string value : {"0", "abc", "-2", "", "1.5"}) {
    // A fresh copy for each value keeps one run's setting out of the next.
    Env e = env();
    e["DRAVOLUMEN_WORKER_THREADS"] = value;
    // A server that accepted the value would keep running until the 60 s hang guard killed it; the
    // status would then be 128 plus the signal number, and the check for 2 would fail.
    const RunResult run = run_dravolumen({"server"}, e);
    EXPECT_EQ(run.status, 2) << value;
    // The message does not repeat the rejected value, so the same text is expected for each one
    // and the failure output has to add which value it was.
    EXPECT_EQ(run.err,
              "Error: configuration error: DRAVOLUMEN_WORKER_THREADS must be a positive whole number\n")
        << value;
    // Checked inside the loop, so that a leftover entry is reported with the first value that
    // caused it.
    EXPECT_TRUE(dir_entries(runtime.path()).empty()) << value;
  }
}

}  // namespace cli_blackbox_test
}  // namespace dravolumen::blackbox
