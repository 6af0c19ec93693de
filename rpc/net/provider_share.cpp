#include "rpc/net/provider_share.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace dravolumen::rpc {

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
