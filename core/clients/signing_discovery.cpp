/*
 * Double-checked locking around a discovery that the caller supplies: get() tests an atomic flag
 * and the failure window without the lock, then repeats both tests under it before it runs the
 * discovery. The flag guards a plain shared_ptr, which is readable without the lock because it is
 * never written again once the flag is set.
 */
#include "core/clients/signing_discovery.hpp"

#include "core/base/log.hpp"
#include "core/base/log_targets.hpp"

namespace dravolumen::core {

SigningProviderCell::SigningProviderCell(Clock clock) : clock_(std::move(clock)) {}

bool SigningProviderCell::failed_recently() const {
  const std::int64_t ticks = failed_at_ticks_.load(std::memory_order_acquire);
  if (ticks == kNeverFailed) return false;
  const std::chrono::steady_clock::time_point failed_at{std::chrono::steady_clock::duration(ticks)};
  // The bound is strict: a failure at 100 s still counts at 129 s and no longer at 130 s.
  return clock_() - failed_at < kRetryAfter;
}

std::shared_ptr<const SigningClient> SigningProviderCell::get(const Discover& discover) {
  if (found_.load(std::memory_order_acquire)) return client_;
  // The window is checked before the lock, so callers within it never queue behind a discovery.
  if (failed_recently()) return nullptr;
  std::lock_guard lock(mutex_);
  if (found_.load(std::memory_order_relaxed)) return client_;
  if (failed_recently()) return nullptr;  // the discovery this call waited for failed
  auto discovered = discover();
  if (!discovered) {
    log::kSigningClient.debug("No signing provider available — vertices will be unsigned", {{"error", discovered.error().message()}});
    // The clock is read after the discovery returned, so a slow discovery does not use up its own
    // retry window.
    failed_at_ticks_.store(clock_().time_since_epoch().count(), std::memory_order_release);
    return nullptr;
  }
  log::kSigningClient.info("Signing provider discovered — vertices will be signed");
  client_ = std::make_shared<const SigningClient>(std::move(*discovered));
  // This must follow the write of client_: a caller whose acquire load sees true then also sees
  // the finished pointer.
  found_.store(true, std::memory_order_release);
  return client_;
}

}  // namespace dravolumen::core
