#pragma once

// The shares of the provider pool. The pool's threads may each wait on a sibling service for
// that service's time limits, so one hung provider could take every thread and hold calls that
// never needed it. Each kind of sibling therefore has a share: a call takes a place in the share
// of every kind it may wait on before it leaves its loop for the pool, and gives it back when it
// returns. A call that finds a share full waits suspended, holding no thread, and is resumed on
// its own executor when a place frees, first come first served; its wait counts inside its time
// limit, and a wait that reaches that limit ends in a refusal, never in silence.
//
// Thread-safe. Waiters left when it is destroyed are refused on their executors (which then run
// or destroy them as they shut down).

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "rpc/net/suspended_semaphore.hpp"

namespace dravolumen::rpc {

// One bounded share: at most `places` holders at once, one place each.
class ProviderShare {
 public:
  explicit ProviderShare(std::size_t places) : places_(places) {}

  // A held place; gives it back when destroyed. Move-only.
  using Lease = SuspendedSemaphore::Lease;

  // A place, at once when one is free, else once one is given back; none when `deadline`
  // passes first (or the share is destroyed meanwhile).
  boost::asio::awaitable<std::optional<Lease>> acquire(std::chrono::steady_clock::time_point deadline) {
    return places_.acquire(1, deadline);
  }
  // A place only when one is free now and nobody waits; never suspends.
  std::optional<Lease> try_acquire() { return places_.try_acquire(1); }

  std::size_t free_places() const { return static_cast<std::size_t>(places_.available()); }
  std::size_t waiting() const { return places_.waiting(); }

 private:
  SuspendedSemaphore places_;
};

// The kinds of sibling a call may wait on, each with its own share.
enum class ProviderKind : std::uint8_t { Signing, Storage, Provenance, Gossip, Verification, Dehydration };
inline constexpr std::size_t kProviderKindCount = 6;
// "signing", "storage", "provenance", "gossip", "verification", "dehydration".
std::string_view provider_kind_name(ProviderKind kind);

// What a call needs of the shares: a bit per kind (1 << kind) and how long it may wait for
// them, which is the time limits of the providers it waits on (a place frees at the latest
// when a call ahead has used all of its own).
struct ShareNeed {
  std::uint8_t kinds = 0;
  std::chrono::milliseconds wait{0};

  constexpr bool needs(ProviderKind kind) const { return (kinds & (1u << static_cast<unsigned>(kind))) != 0; }
};

template <ProviderKind... Kinds>
constexpr std::uint8_t kinds_of = static_cast<std::uint8_t>(((1u << static_cast<unsigned>(Kinds)) | ... | 0u));

// The places held by one call, one per kind it needs.
using ShareLeases = std::vector<ProviderShare::Lease>;

// The provider pool's shares, one per kind. The sizes are of a pool of `pool_threads`
// (provider_share.cpp says why each is what it is).
class ProviderShares {
 public:
  explicit ProviderShares(std::size_t pool_threads);

  ProviderShare& of(ProviderKind kind) { return *shares_[static_cast<std::size_t>(kind)]; }

  // A place in the share of every kind `need` names, taken in the order of the kinds (so two
  // calls never hold each other's next place), within `need.wait` from now; else the
  // refusal's text ("the provenance share of the provider pool stayed full for 53 s"), with
  // every place taken so far given back.
  boost::asio::awaitable<std::expected<ShareLeases, std::string>> enter(ShareNeed need);

 private:
  std::array<std::unique_ptr<ProviderShare>, kProviderKindCount> shares_;
};

}  // namespace dravolumen::rpc
