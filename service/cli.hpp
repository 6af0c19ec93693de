#pragma once

// The command line of `dravolumen`: five subcommands (server, status, version, doctor,
// client), the parse into `Cli`, and the fixed texts of `status` and `version`.
//
// Usage errors end the process with status 2 before any subcommand code runs; help (`-h`,
// `--help`, the `help` subcommands) and `-V`/`--version` print to standard output and end with
// status 0. With no arguments at all, the root and `client` print their help on standard error
// as the usage error.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace dravolumen::service {

inline constexpr std::string_view kVersion = "0.14.17";

// "127.0.0.1:9400": the fixed default binary RPC port, whatever the environment says.
const std::string& default_client_address();

enum class ClientCommand : std::uint8_t { Health, ListSessions, Metrics };

namespace cli_command {
struct Server {
  std::optional<std::uint16_t> port;
  std::optional<std::string> host;
  // Absent without --unix; the empty text for --unix without a value.
  std::optional<std::string> unix;
  friend bool operator==(const Server&, const Server&) = default;
};
struct Status { friend bool operator==(const Status&, const Status&) = default; };
struct Version { friend bool operator==(const Version&, const Version&) = default; };
struct Doctor {
  bool comprehensive = false;
  friend bool operator==(const Doctor&, const Doctor&) = default;
};
struct Client {
  std::string address;
  ClientCommand command = ClientCommand::Health;
  friend bool operator==(const Client&, const Client&) = default;
};
}  // namespace cli_command

using CliCommand = std::variant<cli_command::Server, cli_command::Status, cli_command::Version,
                                cli_command::Doctor, cli_command::Client>;

struct Cli {
  CliCommand command;
  friend bool operator==(const Cli&, const Cli&) = default;
};

// The parse ended the process's business: help or version was printed (status 0), or a usage
// error was reported (status 2).
struct CliExit {
  int status;
};

// Parses `args` (without the program name). Help, version and usage errors are written to
// `out` and `err` as the parser reports them.
std::variant<Cli, CliExit> parse_command_line(std::span<const std::string_view> args, std::ostream& out,
                                              std::ostream& err);

// "dravoLumen v0.14.17\nStatus: Not connected (use `dravolumen server` to start)\n".
void print_status(std::ostream& out);
// "dravoLumen v0.14.17\nEdition: C++23\nArchitecture: Wunpak / oxaBin (Pure C++)\n".
void print_version(std::ostream& out);

}  // namespace dravolumen::service
