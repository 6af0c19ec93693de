// The one-shot subcommands and the command line's usage errors, as a shell sees them.

#include <gtest/gtest.h>

#include "blackbox/blackbox_support.hpp"

namespace dravolumen::blackbox {
namespace cli_blackbox_test {

class CliBlackbox : public ::testing::Test {
 protected:
  TempDir runtime;
  Env env() const { return {{"XDG_RUNTIME_DIR", runtime.path().string()}}; }
};

TEST_F(CliBlackbox, FixedTextsOnStandardOutput) {
  const std::string version_text =
      "dravoLumen v0.14.17\nEdition: C++23\nArchitecture: Wunpak / oxaBin (Pure C++)\n";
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
  EXPECT_TRUE(dir_entries(runtime.path()).empty());
}

TEST_F(CliBlackbox, HelpGoesToStandardOutputWithStatusZero) {
  const std::vector<std::vector<std::string>> cases = {
      {"--help"}, {"-h"}, {"help"}, {"help", "server"}, {"server", "--help"}, {"client", "help"},
      {"client", "-h"}, {"doctor", "-h"}};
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

TEST_F(CliBlackbox, UsageErrorsExitTwoBeforeAnythingRuns) {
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
  EXPECT_NE(run_dravolumen({"client"}, env()).err.find("list-sessions"), std::string::npos);
  EXPECT_TRUE(dir_entries(runtime.path()).empty());
}

TEST_F(CliBlackbox, WorkerThreadsMustBeAPositiveWholeNumber) {
  for (const std::string value : {"0", "abc", "-2", "", "1.5"}) {
    Env e = env();
    e["DRAVOLUMEN_WORKER_THREADS"] = value;
    const RunResult run = run_dravolumen({"server"}, e);
    EXPECT_EQ(run.status, 2) << value;
    EXPECT_EQ(run.err,
              "Error: configuration error: DRAVOLUMEN_WORKER_THREADS must be a positive whole number\n")
        << value;
    EXPECT_TRUE(dir_entries(runtime.path()).empty()) << value;
  }
}

}  // namespace cli_blackbox_test
}  // namespace dravolumen::blackbox
