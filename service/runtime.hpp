#pragma once

// The process's asynchronous runtime: the I/O loops (one io_context per thread; the servers'
// connections, timers and the signal listeners run on them) and the two pools calls leave a
// loop for (rpc/net/call_pools.hpp). The subcommands' own sequences run on the main thread and
// wait on it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "core/config/env_config.hpp"
#include "rpc/net/answer_budget.hpp"
#include "rpc/net/call_pools.hpp"
#include "rpc/net/io_loops.hpp"
#include "rpc/net/outbound_loop.hpp"
#include "rpc/net/worker_pool.hpp"

namespace boost::asio {
class io_context;
}

namespace dravolumen::service {

// DRAVOLUMEN_WORKER_THREADS when set: a positive whole number (decimal digits, one optional
// "+"); any other value fails with the Config text "DRAVOLUMEN_WORKER_THREADS must be a positive
// whole number". Unset: one thread per processor available, one when that is unknown.
std::expected<std::size_t, std::string> worker_threads_from_env(const core::EnvLookup& env = core::process_env);

// How long an I/O loop polls before it sleeps: DRAVOLUMEN_LOOP_POLL_US (microseconds, at most
// 1000) when it is a whole number, else the default.
std::chrono::microseconds loop_poll_from_env(const core::EnvLookup& env = core::process_env);

// The budget of answers in flight (rpc/net/answer_budget.hpp), in bytes:
// DRAVOLUMEN_MAX_ANSWER_BYTES (see core::limit_from_env). The default, an eighth of the
// physical memory, holds a few answers of the largest sessions at once beside the store's
// half, and keeps a burst of them from taking the machine's memory.
std::uint64_t answer_budget_from_env(const core::EnvLookup& env = core::process_env);

// The budget of begun, not yet whole requests across every connection, in bytes:
// DRAVOLUMEN_REQUEST_BUDGET_BYTES (see core::limit_from_env). A connection whose request would
// pass it is not read until there is room. The default, an eighth of the physical memory like
// the answers', lets about two hundred requests of the 16 MiB limit be read at once on a 24 GiB
// machine beside the store's half, where the thousand connections of each listener could
// otherwise hold 16 GiB of half-sent requests; a request of up to 64 KiB is not counted.
std::uint64_t request_budget_from_env(const core::EnvLookup& env = core::process_env);

// The threads of the request pool: one per processor available (one when that is unknown).
std::size_t request_pool_threads();

// The threads of the provider pool. Each of its calls may wait on a sibling service for that
// service's time limits (a connect of up to 5 s, a reply of up to 10 s), and nothing but
// such calls runs there, so its size is how many calls may wait on siblings at once before
// further ones queue: enough for every batch dehydration of the protocol's largest batch (16)
// to run beside a few dozen others, while a thread that waits costs only its stack.
inline constexpr std::size_t kProviderPoolThreads = 64;
class Runtime {
 public:
  // `loops` I/O loops (DRAVOLUMEN_WORKER_THREADS), each polling `poll` before it sleeps, and
  // answers in flight held to `answer_bytes`.
  explicit Runtime(std::size_t loops, std::chrono::microseconds poll = std::chrono::microseconds{0},
                   std::uint64_t answer_bytes = answer_budget_from_env(),
                   std::uint64_t request_bytes = request_budget_from_env());
  // Stops the loops and joins their threads, then the pools.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  rpc::IoLoops& loops() { return loops_; }
  // The first loop: the signal listeners and the servers' accept loops run there.
  boost::asio::io_context& io() { return loops_.loop(0); }
  rpc::CallPools pools();
  rpc::WorkerPool& provider_pool() { return providers_; }
  // The loop of the process's binary RPC client connections; null when its thread could not be
  // started (each connection then tries a loop of its own).
  const std::shared_ptr<rpc::OutboundLoop>& outbound_loop() const { return outbound_loop_; }

  // Ends every wait on a sibling service at once: token verifications (answered as the
  // service stopping), provenance notices and gossip, the binary RPC client connections
  // (signing and storage on TCP, discovery) and their connects, name lookups, and the
  // announcement. The first step of a stop, so that no provider holds it. Idempotent.
  void stop_outbound() { outbound_stop_.request(); }
  const core::StopSignal& outbound_stop() const { return outbound_stop_; }

  // Stops running handlers, joins the loops' threads, then the pools; idempotent.
  void stop();
  // stop(), unless a pool still has a job after `bound` (a call past the drain, waiting on a
  // sibling): then false, with the pools left running; the process should end without them.
  bool stop_within(std::chrono::milliseconds bound);

 private:
  // Declared first: the loops hand work to them, and they post results back to the loops,
  // which are stopped first and destroyed last.
  rpc::WorkerPool requests_;
  rpc::WorkerPool providers_;
  // Before the loops: the leases of answers being written live in their connections' frames,
  // destroyed with the loops.
  rpc::AnswerBudget answers_;
  rpc::AnswerBudget begun_requests_;
  rpc::IoLoops loops_;
  // After the loops: destroyed first, while the loops still exist, so that a call still
  // waiting for a place is handed back to its (stopped) loop rather than to nothing.
  rpc::ProviderShares shares_{kProviderPoolThreads};
  core::StopSignal outbound_stop_;
  std::shared_ptr<rpc::OutboundLoop> outbound_loop_;
};

}  // namespace dravolumen::service
