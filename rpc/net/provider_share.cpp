#include "rpc/net/provider_share.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace dravolumen::rpc {

ProviderShare::~ProviderShare() {
  std::deque<std::shared_ptr<Waiter>> left;
  {
    std::lock_guard lock(mutex_);
    left.swap(waiters_);
  }
  for (auto& waiter : left) std::move(waiter->resume)(false);
}

// GCC names the frame of a coroutine that holds a lambda a type "without linkage" once a unity
// batch includes this source; the frame never crosses a translation unit.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif
boost::asio::awaitable<std::optional<ProviderShare::Lease>> ProviderShare::acquire(
    std::chrono::steady_clock::time_point deadline) {
  namespace asio = boost::asio;
  const bool granted = co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [this, deadline](auto handler) {
        auto executor = asio::get_associated_executor(handler);
        // Touched only on the waiting call's executor: armed here, cancelled by the resume.
        auto timer = std::make_shared<asio::steady_timer>(executor, deadline);
        auto waiter = std::make_shared<Waiter>();
        waiter->resume = [handler = std::move(handler), executor, timer](bool got) mutable {
          asio::post(executor, [handler = std::move(handler), timer, got]() mutable {
            timer->cancel();
            std::move(handler)(got);
          });
        };
        std::unique_lock lock(mutex_);
        if (free_ > 0) {
          --free_;
          auto resume = std::move(waiter->resume);
          lock.unlock();
          resume(true);
          return;
        }
        waiters_.push_back(waiter);
        lock.unlock();
        timer->async_wait([this, weak = std::weak_ptr<Waiter>(waiter)](boost::system::error_code error) {
          if (error) return;  // cancelled: the place came first
          if (auto waiting = weak.lock()) expire(waiting);
        });
      },
      asio::use_awaitable);
  if (!granted) co_return std::nullopt;
  co_return std::optional<Lease>(std::in_place, this);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

std::optional<ProviderShare::Lease> ProviderShare::try_acquire() {
  std::lock_guard lock(mutex_);
  if (free_ == 0 || !waiters_.empty()) return std::nullopt;
  --free_;
  return std::optional<Lease>(std::in_place, this);
}

void ProviderShare::expire(const std::shared_ptr<Waiter>& waiter) {
  std::unique_lock lock(mutex_);
  const auto found = std::find(waiters_.begin(), waiters_.end(), waiter);
  if (found == waiters_.end()) return;  // handed a place meanwhile
  waiters_.erase(found);
  auto resume = std::move(waiter->resume);
  lock.unlock();
  resume(false);
}

void ProviderShare::release() {
  std::unique_lock lock(mutex_);
  if (waiters_.empty()) {
    ++free_;
    return;
  }
  // The place goes straight to the first waiter: it never counts as free in between, so a
  // newcomer cannot overtake the queue.
  std::shared_ptr<Waiter> next = std::move(waiters_.front());
  waiters_.pop_front();
  auto resume = std::move(next->resume);
  lock.unlock();
  resume(true);
}

std::size_t ProviderShare::free_places() const {
  std::lock_guard lock(mutex_);
  return free_;
}

std::size_t ProviderShare::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

std::string_view provider_kind_name(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::Signing: return "signing";
    case ProviderKind::Storage: return "storage";
    case ProviderKind::Provenance: return "provenance";
    case ProviderKind::Gossip: return "gossip";
    case ProviderKind::Verification: return "verification";
    case ProviderKind::Dehydration: return "dehydration";
  }
  return "provider";
}

ProviderShares::ProviderShares(std::size_t pool_threads) {
  // Each sibling kind may hold at most three eighths of the pool (24 of 64 threads): one hung
  // provider then leaves more than half of the pool to the calls that do not need it, and two
  // hung at once still leave a quarter. Token verifications are a kind of their own although
  // they reach the signing provider too: a flood of tokened requests must not hold the appends
  // and merges that sign, nor those the verifications.
  const std::size_t kind_share = std::max<std::size_t>(1, pool_threads * 3 / 8);
  // Dehydrations wait on storage, provenance and gossip one after another; a quarter of the pool
  // (16 of 64, the largest batch's runs) keeps them from holding all three shares whole, and a
  // batch's helper runs take places of the same share.
  const std::size_t dehydration_share = std::max<std::size_t>(1, pool_threads / 4);
  for (std::size_t i = 0; i < kProviderKindCount; ++i) {
    const bool dehydration = static_cast<ProviderKind>(i) == ProviderKind::Dehydration;
    shares_[i] = std::make_unique<ProviderShare>(dehydration ? dehydration_share : kind_share);
  }
}

boost::asio::awaitable<std::expected<ShareLeases, std::string>> ProviderShares::enter(ShareNeed need) {
  const auto deadline = std::chrono::steady_clock::now() + need.wait;
  ShareLeases leases;
  // Dehydration first: a dehydration queues on its own share before it takes places of the
  // kinds it then waits on, so the dehydrations waiting their turn hold nothing.
  constexpr std::array<ProviderKind, kProviderKindCount> kOrder{ProviderKind::Dehydration, ProviderKind::Signing,
                                                                ProviderKind::Storage,     ProviderKind::Provenance,
                                                                ProviderKind::Gossip,      ProviderKind::Verification};
  for (ProviderKind kind : kOrder) {
    if (!need.needs(kind)) continue;
    // Named before the co_await: GCC 12 destroys temporaries of a co_await expression twice.
    auto acquiring = of(kind).acquire(deadline);
    std::optional<ProviderShare::Lease> place = co_await std::move(acquiring);
    if (!place) {
      co_return std::unexpected(
          fmt::format("the {} share of the provider pool stayed full for {} s", provider_kind_name(kind),
                      std::chrono::duration_cast<std::chrono::seconds>(need.wait).count()));
    }
    leases.push_back(std::move(*place));
  }
  co_return leases;
}

}  // namespace dravolumen::rpc
