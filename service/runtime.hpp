#pragma once

// The process's asynchronous runtime: one io_context run on a fixed number of worker threads.
// The servers' connections, timers and the signal listeners run on it; the subcommands' own
// sequences run on the main thread and wait on it.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/config/env_config.hpp"
#include "rpc/net/worker_pool.hpp"

namespace boost::asio {
class io_context;
}

namespace dravolumen::service {

// DRAVOLUMEN_WORKER_THREADS when set: a positive whole number (decimal digits, one optional
// "+"); any other value fails with the Config text "DRAVOLUMEN_WORKER_THREADS must be a positive
// whole number". Unset: one thread per processor available, one when that is unknown.
std::expected<std::size_t, std::string> worker_threads_from_env(const core::EnvLookup& env = core::process_env);

class Runtime {
 public:
  explicit Runtime(std::size_t threads);
  // Stops the io_context and joins its threads.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return *io_; }
  // Runs the servers' facade calls off the I/O threads.
  rpc::WorkerPool& pool() { return pool_; }

  // Stops running handlers, joins the worker threads, then the pool; idempotent.
  void stop();

 private:
  struct WorkGuard;
  // Declared first: I/O handlers hand work to it, so it outlives the io_context.
  rpc::WorkerPool pool_;
  std::unique_ptr<boost::asio::io_context> io_;
  std::unique_ptr<WorkGuard> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace dravolumen::service
