#include "service/runtime.hpp"

#include <algorithm>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace dravolumen::service {

struct Runtime::WorkGuard {
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
};

std::expected<std::size_t, std::string> worker_threads_from_env(const core::EnvLookup& env) {
  auto value = env("DRAVOLUMEN_WORKER_THREADS");
  if (!value) {
    const unsigned processors = std::thread::hardware_concurrency();
    return processors == 0 ? 1 : processors;
  }
  auto count = core::parse_unsigned_decimal(*value);
  if (!count || *count == 0) return std::unexpected("DRAVOLUMEN_WORKER_THREADS must be a positive whole number");
  // More threads than this cannot help and could exhaust the process's thread limit.
  constexpr std::uint64_t kMaxWorkerThreads = 1024;
  return static_cast<std::size_t>(std::min(*count, kMaxWorkerThreads));
}

Runtime::Runtime(std::size_t threads)
    : io_(std::make_unique<boost::asio::io_context>(static_cast<int>(threads))),
      guard_(std::make_unique<WorkGuard>(WorkGuard{boost::asio::make_work_guard(*io_)})) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([io = io_.get()] { io->run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  guard_.reset();
  io_->stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
  pool_.join();
}

}  // namespace dravolumen::service
