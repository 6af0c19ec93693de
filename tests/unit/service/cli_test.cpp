/*
 * Feeds argument lists, without a program name, to parse_command_line and checks which of two
 * outcomes comes back: a Cli holding the chosen command, or a CliExit holding a status. The parse
 * helper keeps the parser's output in memory, so the tables can run many command lines quietly and
 * one test can read the error text. The last test pins the exact status and version texts and the
 * default client address.
 */
#include "service/cli.hpp"

#include <sstream>

#include <gtest/gtest.h>

namespace dravolumen::service {
namespace cli_test {

// Normal output is dropped, and error output too unless err_text is given, so a test that cares
// about a message has to ask for it.
std::variant<Cli, CliExit> parse(std::vector<std::string_view> args, std::string* err_text = nullptr) {
  std::ostringstream out;
  std::ostringstream err;
  auto result = parse_command_line(args, out, err);
  if (err_text) *err_text = err.str();
  return result;
}

TEST(CommandLine, MapsSubcommandsAndOptions) {
  using cli_command::Client;
  using cli_command::Server;
  // Whole commands are compared, so an option landing in the wrong field fails as well. An option
  // without a value differs from an absent one: "--unix" alone gives "" and not nullopt, and in
  // "--unix --port 9400" the next option is not swallowed as the socket path.
  const struct {
    std::vector<std::string_view> args;
    CliCommand command;
  } cases[] = {
      {{"server"}, Server{}},
      {{"server", "--port", "0"}, Server{0, std::nullopt, std::nullopt}},
      {{"server", "-p", "65535"}, Server{65535, std::nullopt, std::nullopt}},
      {{"server", "--bind", "0.0.0.0", "--socket", "/tmp/x.sock"}, Server{std::nullopt, "0.0.0.0", "/tmp/x.sock"}},
      {{"server", "--host", "", "--unix", "/tmp/x.sock"}, Server{std::nullopt, "", "/tmp/x.sock"}},
      {{"server", "--unix"}, Server{std::nullopt, std::nullopt, ""}},
      {{"server", "--unix", "--port", "9400"}, Server{9400, std::nullopt, ""}},
      {{"status"}, cli_command::Status{}},
      {{"version"}, cli_command::Version{}},
      {{"doctor"}, cli_command::Doctor{false}},
      {{"doctor", "--comprehensive"}, cli_command::Doctor{true}},
      {{"client", "health"}, Client{"127.0.0.1:9400", ClientCommand::Health}},
      {{"client", "-a", "192.168.1.2:7000", "metrics"}, Client{"192.168.1.2:7000", ClientCommand::Metrics}},
      {{"client", "--address", "localhost", "list-sessions"}, Client{"localhost", ClientCommand::ListSessions}},
  };
  for (const auto& c : cases) {
    auto result = parse(c.args);
    // Asserted first because std::get throws when the variant holds the other alternative.
    ASSERT_TRUE(std::holds_alternative<Cli>(result)) << c.args[0] << " " << c.args.size();
    EXPECT_EQ(std::get<Cli>(result).command, c.command) << c.args.size();
  }
}

TEST(CommandLine, UsageErrorsAreStatusTwoAndHelpIsZero) {
  const struct {
    std::vector<std::string_view> args;
    int status;
  } cases[] = {
      {{}, 2}, {{"client"}, 2}, {{"client", "-a", "127.0.0.1:9400"}, 2}, {{"server", "--port", "65536"}, 2},
      {{"server", "--port", "-1"}, 2}, {{"server", "--port", "abc"}, 2}, {{"server", "--version"}, 2},
      {{"doctor", "--comprehensive=yes"}, 2}, {{"unknown"}, 2}, {{"status", "extra"}, 2},
      {{"--help"}, 0}, {{"-h"}, 0}, {{"-V"}, 0}, {{"--version"}, 0}, {{"help"}, 0}, {{"help", "client"}, 0},
      {{"help", "client", "health"}, 0}, {{"client", "help", "metrics"}, 0}, {{"server", "-h"}, 0},
  };
  for (const auto& c : cases) {
    auto result = parse(c.args);
    // The first case has no arguments, and back() on an empty vector is undefined, hence the check
    // in both messages.
    ASSERT_TRUE(std::holds_alternative<CliExit>(result)) << (c.args.empty() ? "" : c.args.back());
    EXPECT_EQ(std::get<CliExit>(result).status, c.status) << (c.args.empty() ? "" : c.args.back());
  }
}

TEST(CommandLine, MissingClientSubcommandIsNamed) {
  std::string err;
  parse({"client", "-a", "127.0.0.1:9400"}, &err);
  EXPECT_NE(err.find("subcommand"), std::string::npos) << err;
}

TEST(CommandLine, FixedTexts) {
  std::ostringstream status;
  print_status(status);
  EXPECT_EQ(status.str(), "dravoLumen v0.14.17\nStatus: Not connected (use `dravolumen server` to start)\n");
  std::ostringstream version;
  print_version(version);
  EXPECT_EQ(version.str(), "dravoLumen v0.14.17\nEdition: C++23\nArchitecture: Wunpak / oxaBin (Pure C++)\n");
  EXPECT_EQ(default_client_address(), "127.0.0.1:9400");
}

}  // namespace cli_test
}  // namespace dravolumen::service
