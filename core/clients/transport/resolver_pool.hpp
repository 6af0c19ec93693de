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

#include <cstddef>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include "core/clients/transport/stream_io.hpp"

namespace dravolumen::core {

// Lookups outstanding at once: a provider address or two being resolved at start-up, and the
// same again while a slow resolver still holds the first ones.
inline constexpr std::size_t kResolverLookups = 4;

using ResolvedSocketAddresses = std::vector<std::pair<sockaddr_storage, socklen_t>>;

// The stream addresses `host` and `port` resolve to, in the resolver's order (an empty list
// when it finds none). Fails with TimedOut ("timed out") past the deadline, Stopped when the
// deadline's stop is requested, Failed with the resolver's text, and Failed "too many name
// lookups outstanding" when kResolverLookups are.
std::expected<ResolvedSocketAddresses, StreamIoError> resolve_within(std::string host, std::string port,
                                                                     const StreamDeadline& deadline);

}  // namespace dravolumen::core
