#pragma once

// The engine's answer to "which signing provider?": discovered on the first call, kept for the
// engine's life once found. A failed discovery is remembered for 30 seconds only: calls within
// that time take the failure without discovering or logging, the first call after it discovers
// again. One discovery runs at a time; callers that arrive meanwhile wait for it and take its
// answer. Once a client is kept, and while a failure is recent, a call takes no lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/model/core_error.hpp"
#include "core/clients/signing_client.hpp"

namespace dravolumen::core {

class SigningProviderCell {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Discover = std::function<std::expected<SigningClient, CoreError>()>;
  static constexpr std::chrono::seconds kRetryAfter{30};

  explicit SigningProviderCell(Clock clock = &std::chrono::steady_clock::now);

  // The kept client, or null when none is known. After a discovery: INFO "Signing provider
  // discovered — vertices will be signed" when one was found, else DEBUG "No signing provider
  // available — vertices will be unsigned" with the field `error`.
  std::shared_ptr<const SigningClient> get(const Discover& discover);

 private:
  Clock clock_;
  std::mutex mutex_;  // held by the discovery in progress
  std::atomic<bool> found_{false};
  std::shared_ptr<const SigningClient> client_;  // written once, before found_ is released
  // When the last discovery failed, in steady-clock ticks; read without the lock.
  static constexpr std::int64_t kNeverFailed = INT64_MIN;
  bool failed_recently() const;
  std::atomic<std::int64_t> failed_at_ticks_{kNeverFailed};
};

}  // namespace dravolumen::core
