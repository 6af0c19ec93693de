#include "core/clients/signing_discovery.hpp"

#include "core/base/log.hpp"

namespace dravolumen::core {

SigningProviderCell::SigningProviderCell(Clock clock) : clock_(std::move(clock)) {}

std::shared_ptr<const SigningClient> SigningProviderCell::get(const Discover& discover) {
  if (found_.load(std::memory_order_acquire)) return client_;
  std::lock_guard lock(mutex_);
  if (found_.load(std::memory_order_relaxed)) return client_;
  if (failed_at_ && clock_() - *failed_at_ < kRetryAfter) return nullptr;
  auto discovered = discover();
  if (!discovered) {
    log::debug("No signing provider available — vertices will be unsigned", {{"error", discovered.error().message()}});
    failed_at_ = clock_();
    return nullptr;
  }
  log::info("Signing provider discovered — vertices will be signed");
  client_ = std::make_shared<const SigningClient>(std::move(*discovered));
  found_.store(true, std::memory_order_release);
  return client_;
}

}  // namespace dravolumen::core
