#include "service/runtime.hpp"

#include <algorithm>
#include <thread>

#include "core/base/log.hpp"
#include "core/base/log_targets.hpp"

namespace dravolumen::service {

std::expected<std::size_t, std::string> worker_threads_from_env(const core::EnvLookup& env) {
  auto value = env("DRAVOLUMEN_WORKER_THREADS");
  if (!value) return request_pool_threads();
  auto count = core::parse_unsigned_decimal(*value);
  if (!count || *count == 0) return std::unexpected("DRAVOLUMEN_WORKER_THREADS must be a positive whole number");
  // More threads than this cannot help and could exhaust the process's thread limit.
  constexpr std::uint64_t kMaxWorkerThreads = 1024;
  return static_cast<std::size_t>(std::min(*count, kMaxWorkerThreads));
}

std::chrono::microseconds loop_poll_from_env(const core::EnvLookup& env) {
  // A loop that has just answered keeps asking for 20 µs before it sleeps, so a client that
  // sends its next request within that window finds the loop awake: the wake-up it saves is
  // about a seventh of a one-connection append's round trip on the Unix socket (measured on a
  // quiet machine: 1.84x the bare echo's without, 1.61x with; 50 µs did no better). It costs
  // at most 20 µs of CPU each time a loop falls idle, and a core for each loop that requests
  // keep busy, which it yields to any other thread that wants it.
  constexpr std::chrono::microseconds kDefaultLoopPoll{20};
  auto value = env("DRAVOLUMEN_LOOP_POLL_US");
  if (!value) return kDefaultLoopPoll;
  auto micros = core::parse_unsigned_decimal(*value, 1000);
  return micros ? std::chrono::microseconds(static_cast<std::int64_t>(*micros)) : kDefaultLoopPoll;
}

std::size_t request_pool_threads() {
  const unsigned processors = std::thread::hardware_concurrency();
  return processors == 0 ? 1 : processors;
}

std::uint64_t answer_budget_from_env(const core::EnvLookup& env) {
  return core::limit_from_env("DRAVOLUMEN_MAX_ANSWER_BYTES", core::half_physical_memory() / 4, env);
}

std::uint64_t request_budget_from_env(const core::EnvLookup& env) {
  return core::limit_from_env("DRAVOLUMEN_REQUEST_BUDGET_BYTES", core::half_physical_memory() / 4, env);
}

Runtime::Runtime(std::size_t loops, std::chrono::microseconds poll, std::uint64_t answer_bytes,
                 std::uint64_t request_bytes)
    : requests_(request_pool_threads()),
      providers_(kProviderPoolThreads),
      answers_(answer_bytes),
      begun_requests_(request_bytes),
      loops_(loops, poll) {
  if (auto outbound = rpc::OutboundLoop::start()) {
    outbound_loop_ = std::move(*outbound);
  } else {
    core::log::kStartup.warn("outbound loop not started", {{"error", outbound.error().message()}});
  }
}

Runtime::~Runtime() { stop(); }

rpc::CallPools Runtime::pools() {
  rpc::CallPools pools(requests_, providers_);
  pools.shares = &shares_;
  pools.outbound_stop = &outbound_stop_;
  pools.answers = &answers_;
  pools.begun_requests = &begun_requests_;
  return pools;
}

bool Runtime::stop_within(std::chrono::milliseconds bound) {
  loops_.stop();
  const auto until = std::chrono::steady_clock::now() + bound;
  auto left = [&until] {
    return std::max(std::chrono::milliseconds{0},
                    std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
  };
  if (!requests_.wait_idle(left()) || !providers_.wait_idle(left())) return false;
  stop();
  return true;
}

void Runtime::stop() {
  loops_.stop();
  requests_.join();
  providers_.join();
}

}  // namespace dravolumen::service
