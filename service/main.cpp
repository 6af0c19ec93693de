// The `dravolumen` executable: parse the command line, run the subcommand, turn its outcome
// into output and an exit status (0 success, 2 usage or configuration, 3 server failure).

#include <malloc.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <vector>

#include "core/base/log.hpp"
#include "service/cli.hpp"
#include "service/client.hpp"
#include "service/doctor.hpp"
#include "service/runtime.hpp"
#include "service/service_error.hpp"
#include "service/startup.hpp"

namespace {

int dravolumen_main(std::span<const std::string_view> args) {
  using namespace dravolumen::service;
  auto parsed = parse_command_line(args, std::cout, std::cerr);
  if (auto* exit = std::get_if<CliExit>(&parsed)) return exit->status;
  const Cli& cli = std::get<Cli>(parsed);

  if (std::holds_alternative<cli_command::Status>(cli.command)) {
    print_status(std::cout);
    return kExitSuccess;
  }
  if (std::holds_alternative<cli_command::Version>(cli.command)) {
    print_version(std::cout);
    return kExitSuccess;
  }

  if (const auto* doctor = std::get_if<cli_command::Doctor>(&cli.command)) {
    run_doctor(doctor->comprehensive, std::cout);
    return kExitSuccess;
  }

  auto threads = worker_threads_from_env();
  if (!threads) {
    std::cerr << "Error: " << ServiceError::config(threads.error()).message() << "\n";
    return kExitUsage;
  }
  Runtime runtime(*threads, loop_poll_from_env());
  std::expected<void, ServiceError> outcome;
  if (const auto* server = std::get_if<cli_command::Server>(&cli.command)) {
    outcome = run_service(runtime, *server);
  } else if (const auto* client = std::get_if<cli_command::Client>(&cli.command)) {
    outcome = run_client(client->address, client->command, std::cout);
  }
  const int status = outcome ? kExitSuccess : outcome.error().exit_status();
  // A call cut by the stop may still wait on a sibling, and a log reader may have stopped:
  // neither is waited for beyond a moment, and then the process ends without them. The log
  // is drained first, so that on one pipe the final "Error:" line follows the lines that led
  // to it; the error may hold a path or text from the environment, echoed with its control
  // characters escaped.
  constexpr std::chrono::milliseconds kExitBound{2000};
  const bool stopped = runtime.stop_within(kExitBound);
  const bool drained = dravolumen::core::log::drain(kExitBound);
  if (!outcome) {
    std::cerr << "Error: " << dravolumen::core::log::escape_controls(outcome.error().message()) << "\n" << std::flush;
  }
  if (!drained || !stopped) {
    // The log's writer, blocked on a reader that stopped, holds standard output's lock: a flush
    // would wait on it for ever.
    if (drained) std::cout.flush();
    std::_Exit(status);
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that went away makes a write fail instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Blocks of 1 MiB and more get mappings of their own, returned to the system when freed.
  // Left to itself the allocator raises this threshold to the largest block freed so far, up to
  // 32 MiB, and then keeps what a client's large lines, frames and bodies took resident in
  // its heaps long after they are freed (20 connections that sent a 15 MiB line each: about
  // 300 MB instead of 4 MB).
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  std::vector<std::string_view> args(argv + 1, argv + argc);
  return dravolumen_main(args);
}
