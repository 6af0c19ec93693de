/*
 * Turns the program's arguments into either a command to run or an exit status. parse_command_line
 * first scans for `--help`, because the help texts are fixed while CliDefinition builds the
 * parser, then lets CLI11 fill that object's members. Afterwards it asks which subcommand was
 * parsed and copies the values into a plain Cli, so nothing of the parser outlives the call. Help
 * topics are looked up in the same tree, and usage errors come out as status 2.
 */
#include "service/cli.hpp"

#include <charconv>
#include <mutex>
#include <ostream>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

namespace dravolumen::service {
namespace {

constexpr std::string_view kCliAbout = "dravoLumen \u2014 Ephemeral DAG Engine";
constexpr std::string_view kCliLongAbout =
    "Ephemeral DAG engine for the oxaTarvels ecosystem.\n"
    "Captures, links, and commits events to permanent storage.\n"
    "Pure C++. Capability-based. Sovereign.";

// The parser's own conversion error names neither the option's range nor the value's form.
CLI::Validator cli_port_validator() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        // Parsing into a wider type than the port's 16 bits lets 70000 be read and then refused by
        // the range test. `last != end` refuses trailing characters, as in "80x", and from_chars
        // takes no sign for an unsigned, so "-1" fails too.
        unsigned port = 0;
        const char* end = value.data() + value.size();
        const auto [last, ec] = std::from_chars(value.data(), end, port);
        if (value.empty() || ec != std::errc() || last != end || port > 65535) {
          return fmt::format("'{}' is no port: give a whole number from 0 to 65535", value);
        }
        // For a CLI11 validator the empty text means the value is accepted; any other text is the
        // error.
        return std::string();
      },
      "0..65535");
}

// The parser's tree and the values it fills. `long_help` picks the long texts that `--help`
// shows in place of the short ones of `-h`.
struct CliDefinition {
  // The options below write straight into this object's members by reference, so it has to stay in
  // place from construction until the values have been read.
  CLI::App root{std::string(kCliAbout), "dravolumen"};
  CLI::App* server = nullptr;
  CLI::App* status = nullptr;
  CLI::App* version = nullptr;
  CLI::App* doctor = nullptr;
  CLI::App* client = nullptr;
  CLI::App* client_health = nullptr;
  CLI::App* client_list_sessions = nullptr;
  CLI::App* client_metrics = nullptr;
  CLI::App* root_help = nullptr;
  CLI::App* client_help = nullptr;
  std::vector<std::string> root_help_topic;
  std::vector<std::string> client_help_topic;

  std::uint16_t port = 0;
  CLI::Option* port_option = nullptr;
  std::string host;
  CLI::Option* host_option = nullptr;
  std::string unix_path;
  CLI::Option* unix_option = nullptr;
  bool comprehensive = false;
  std::string address = default_client_address();

  explicit CliDefinition(bool long_help) {
    root.set_version_flag("-V,--version", fmt::format("dravolumen {}", kVersion), "Print version");
    // Exactly one subcommand has to follow; without one the parse throws RequiredError, which
    // parse_command_line catches.
    root.require_subcommand(1);

    server = root.add_subcommand("server", "Start the RPC service (UDS unconditional, TCP opt-in)");
    port_option = server
                      ->add_option("-p,--port", port,
                                   long_help ? "Opt-in TCP: bind binrpc + JSON-RPC on this port.\n\n"
                                               "When omitted and no `DRAVOLUMEN_PORT` env var is set, only the "
                                               "UDS transport is started (Quillane standard)."
                                             : "Opt-in TCP: bind binrpc + JSON-RPC on this port")
                      ->type_name("PORT")
                      ->check(cli_port_validator());
    host_option = server->add_option("--host,--bind", host, "TCP bind address (only used when TCP is active)")
                      ->type_name("HOST");
    // Zero or one value is accepted, so a bare `--unix` is valid as well as `--unix PATH`.
    unix_option = server
                      ->add_option("--unix,--socket", unix_path,
                                   long_help ? "Override the UDS socket path.\n\nUDS is always active on Unix. Use "
                                               "this to override the default "
                                               "`$XDG_RUNTIME_DIR/quaddex/dravolumen.sock` path."
                                             : "Override the UDS socket path")
                      ->type_name("[PATH]")
                      ->expected(0, 1);

    status = root.add_subcommand("status", "Show service status and version information");
    version = root.add_subcommand("version", "Print version and build information");

    doctor = root.add_subcommand("doctor", "Run health diagnostics (`Wunpak` Architecture Standard)");
    // With the override disabled, the flag can't be turned off by writing `--comprehensive=false`.
    doctor->add_flag("--comprehensive", comprehensive, "Run detailed checks including discovery connectivity")
        ->disable_flag_override();

    client = root.add_subcommand("client", "Connect to a running dravoLumen server and execute RPC commands");
    client->add_option("-a,--address", address, "Server address to connect to")
        ->type_name("ADDRESS")
        ->capture_default_str();
    client->require_subcommand(1);
    client_health = client->add_subcommand("health", "Check server health");
    client_list_sessions = client->add_subcommand("list-sessions", "List active sessions");
    client_metrics = client->add_subcommand("metrics", "Get service metrics");
    client_help = client->add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    client_help->add_option("command", client_help_topic, "The subcommand whose help to print");

    root_help = root.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    root_help->add_option("command", root_help_topic, "The subcommand whose help to print");

    // Set last: a subcommand copies its parent's footer when it is added, and the long about
    // belongs under the root's help alone.
    if (long_help) root.footer(std::string(kCliLongAbout));
  }
};

// The help of `app` with the whole command path in its usage line ("dravolumen client health"),
// and never the help of a subcommand selected under it, which CLI11's own help() would show.
std::string cli_help_text(const CLI::App* app) {
  // Walking up to the root puts each parent's name in front: `health`, then `client health`, then
  // `dravolumen client health`.
  std::string path = app->get_name();
  for (const CLI::App* parent = app->get_parent(); parent; parent = parent->get_parent()) {
    path = fmt::format("{} {}", parent->get_name(), path);
  }
  return app->get_formatter()->make_help(app, path, CLI::AppFormatMode::Normal);
}

// Runs before the parser exists, so it looks at the raw words only. `-h` doesn't count and leaves
// the short texts, and after `--` no word is taken as an option.
bool cli_wants_long_help(std::span<const std::string_view> args) {
  for (std::string_view arg : args) {
    if (arg == "--") return false;
    if (arg == "--help") return true;
  }
  return false;
}

// The help of the `help` subcommand's topic, found from `level` down; none for a name that is
// no subcommand there.
CLI::App* cli_help_target(CLI::App* level, const std::vector<std::string>& topic, std::string& unknown) {
  // Each word of the topic goes one level deeper: `client health` finds `client` under the root,
  // then `health` under that. An empty topic gives back the starting level, and `unknown` is
  // written only on failure.
  for (const std::string& name : topic) {
    CLI::App* next = nullptr;
    // The filter that accepts everything is needed because get_subcommands() without one returns
    // just the subcommands that were parsed.
    for (CLI::App* sub : level->get_subcommands([](CLI::App*) { return true; })) {
      if (sub->get_name() == name) next = sub;
    }
    if (!next) {
      unknown = name;
      return nullptr;
    }
    level = next;
  }
  return level;
}

int cli_print_help_topic(CLI::App* level, const std::vector<std::string>& topic, std::ostream& out,
                         std::ostream& err) {
  std::string unknown;
  CLI::App* target = cli_help_target(level, topic, unknown);
  if (!target) {
    err << fmt::format("error: the subcommand '{}' wasn't recognized\n", unknown);
    return 2;
  }
  out << cli_help_text(target);
  return 0;
}

}  // namespace

const std::string& default_client_address() {
  static std::once_flag once;
  static std::string address;
  std::call_once(once, [] { address = fmt::format("{}:{}", "127.0.0.1", 9400); });
  return address;
}

std::variant<Cli, CliExit> parse_command_line(std::span<const std::string_view> args, std::ostream& out,
                                              std::ostream& err) {
  CliDefinition cli(cli_wants_long_help(args));

  // No arguments at all at a level with subcommands: that level's help is the usage error.
  if (args.empty()) {
    err << cli_help_text(&cli.root);
    return CliExit{2};
  }
  if (args.size() == 1 && args[0] == "client") {
    err << cli_help_text(cli.client);
    return CliExit{2};
  }

  // The argument views need not end in a null character, so the parser gets pointers into owned
  // copies. Those pointers are taken only once `owned` is full, since growing it could move the
  // strings and leave them dangling.
  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.emplace_back("dravolumen");
  for (std::string_view arg : args) owned.emplace_back(arg);
  std::vector<const char*> argv;
  for (const std::string& arg : owned) argv.push_back(arg.c_str());

  try {
    // RequiredError derives from ParseError, so its handler has to stay first or it would never
    // run.
    cli.root.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::RequiredError& e) {
    // A word where a subcommand was required is named, rather than reported as missing.
    const std::vector<std::string> unknown = cli.root.remaining(true);
    // Nothing left over means that something required is really missing, and CLI11 prints its own
    // message. Otherwise the first leftover word is the name to report.
    if (unknown.empty()) return CliExit{cli.root.exit(e, out, err) == 0 ? 0 : 2};
    err << fmt::format("error: unrecognized subcommand '{}'\nRun with --help for the subcommands.\n",
                       unknown.front());
    return CliExit{2};
  } catch (const CLI::ParseError& e) {
    // Help and version requests arrive here as exceptions too; exit() prints their text and
    // returns 0.
    const int code = cli.root.exit(e, out, err);
    // CLI11 has its own codes per error; every usage error is status 2, help and version 0.
    return CliExit{code == 0 ? 0 : 2};
  }

  if (cli.root_help->parsed()) return CliExit{cli_print_help_topic(&cli.root, cli.root_help_topic, out, err)};
  if (cli.server->parsed()) {
    cli_command::Server server;
    // count() tells an option that was given from one left out, so `--port 0` stores 0 while no
    // `--port` leaves the field absent.
    if (cli.port_option->count() > 0) server.port = cli.port;
    if (cli.host_option->count() > 0) server.host = cli.host;
    if (cli.unix_option->count() > 0) server.unix = cli.unix_option->results().empty() ? std::string() : cli.unix_path;
    return Cli{server};
  }
  if (cli.status->parsed()) return Cli{cli_command::Status{}};
  if (cli.version->parsed()) return Cli{cli_command::Version{}};
  if (cli.doctor->parsed()) return Cli{cli_command::Doctor{cli.comprehensive}};
  if (cli.client->parsed()) {
    if (cli.client_help->parsed()) {
      return CliExit{cli_print_help_topic(cli.client, cli.client_help_topic, out, err)};
    }
    // Health is only a starting value: the last branch below refuses the parse unless one of the
    // three was really selected.
    ClientCommand command = ClientCommand::Health;
    if (cli.client_list_sessions->parsed()) command = ClientCommand::ListSessions;
    else if (cli.client_metrics->parsed()) command = ClientCommand::Metrics;
    else if (!cli.client_health->parsed()) {
      err << "error: a subcommand is required but one was not provided\n";
      return CliExit{2};
    }
    return Cli{cli_command::Client{cli.address, command}};
  }
  err << "error: a subcommand is required but one was not provided\n";
  return CliExit{2};
}

// The text is fixed and no server is asked, so it reads the same while one is running.
void print_status(std::ostream& out) {
  out << fmt::format("dravoLumen v{}\n", kVersion)
      << "Status: Not connected (use `dravolumen server` to start)\n";
}

void print_version(std::ostream& out) {
  out << fmt::format("dravoLumen v{}\n", kVersion) << "Edition: C++23\n"
      << "Architecture: Wunpak / oxaBin (Pure C++)\n";
}

}  // namespace dravolumen::service
