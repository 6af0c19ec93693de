#pragma once

// Name lookups under a deadline. The system's resolver blocks without a bound of its own and
// cannot be interrupted, so each lookup runs on one of a few threads kept for the purpose while
// its caller waits for the answer, the deadline or the stop signal, whichever comes first. A
// lookup its caller gave up on runs to its end unobserved and keeps its place meanwhile: at
// most kResolverLookups are outstanding (waiting or running), and a lookup beyond that is
// refused at once, so a hung resolver holds a bounded number of threads, never one more per
// call.
//
// One pool for the process, started on first use (its threads start as lookups need them, up
// to kResolverLookups), never torn down: a thread inside the resolver cannot be joined, so the
// pool ends with the process. Thread-safe.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include "core/base/owned_thread.hpp"
#include "core/clients/transport/stream_io.hpp"

namespace dravolumen::core {

// Lookups outstanding at once: a provider address or two being resolved at start-up, and the
// same again while a slow resolver still holds the first ones.
inline constexpr std::size_t kResolverLookups = 4;

using ResolvedSocketAddresses = std::vector<std::pair<sockaddr_storage, socklen_t>>;

// Looks one name up, blocking for as long as the resolver takes: the stream addresses in the
// resolver's order, or its failure text.
using NameLookup =
    std::function<std::expected<ResolvedSocketAddresses, std::string>(const std::string& host, const std::string& port)>;

// The system's resolver (getaddrinfo, any family, stream sockets).
std::expected<ResolvedSocketAddresses, std::string> system_name_lookup(const std::string& host,
                                                                       const std::string& port);

class ResolverPool {
 public:
  // The process's pool, over the system's resolver.
  static ResolverPool& process();

  // A pool of its own over `lookup` (tests give one that hangs). Its destruction waits for the
  // lookups under way, so `lookup` must end by then.
  explicit ResolverPool(NameLookup lookup, std::size_t bound = kResolverLookups);
  ~ResolverPool();
  ResolverPool(const ResolverPool&) = delete;
  ResolverPool& operator=(const ResolverPool&) = delete;

  // As resolve_within, on this pool.
  std::expected<ResolvedSocketAddresses, StreamIoError> resolve(std::string host, std::string port,
                                                                const StreamDeadline& deadline);

  struct Lookup;

 private:
  bool submit(std::shared_ptr<Lookup> lookup);
  void serve(std::stop_token stop);

  const NameLookup lookup_;
  const std::size_t bound_;
  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<std::shared_ptr<Lookup>> queued_;
  std::size_t outstanding_ = 0;  // queued or running
  std::size_t idle_ = 0;         // threads waiting for a lookup
  std::vector<OwnedThread> threads_;  // last: joined before the rest goes
};

// The stream addresses `host` and `port` resolve to, in the resolver's order (an empty list
// when it finds none), on the process's pool. Fails with TimedOut ("timed out") past the
// deadline, Stopped when the deadline's stop is requested, Failed with the resolver's text, and
// Failed "too many name lookups outstanding" when kResolverLookups are.
std::expected<ResolvedSocketAddresses, StreamIoError> resolve_within(std::string host, std::string port,
                                                                     const StreamDeadline& deadline);

}  // namespace dravolumen::core
