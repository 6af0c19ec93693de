/*
 * Runs blocking name lookups on a bounded set of threads, so that a caller can leave when its
 * deadline passes or a stop is requested. The caller queues a shared record and waits on that
 * record's descriptor; a worker takes the record, runs the lookup with no lock held, stores the
 * answer and signals the descriptor. Callers and workers share the queue and the counts under the
 * pool's mutex, while the answer has a mutex in its own record.
 */
#include "core/clients/transport/resolver_pool.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "core/base/log.hpp"
#include "core/base/log_targets.hpp"

namespace dravolumen::core {

// One lookup, shared by its caller and the thread that runs it: whichever leaves last frees it.
struct ResolverPool::Lookup {
  std::string host;
  std::string port;
  int ready_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // readable once `result` is set
  std::mutex mutex;
  std::optional<std::expected<ResolvedSocketAddresses, std::string>> result;

  ~Lookup() {
    if (ready_fd >= 0) ::close(ready_fd);
  }

  // The answer is stored before the descriptor is signalled, so a caller woken by it finds
  // `result` set.
  void finish(std::expected<ResolvedSocketAddresses, std::string> out) {
    {
      std::lock_guard lock(mutex);
      result = std::move(out);
    }
    const std::uint64_t one = 1;
    (void)!::write(ready_fd, &one, sizeof one);
  }
};

std::expected<ResolvedSocketAddresses, std::string> system_name_lookup(const std::string& host,
                                                                       const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    // EAI_SYSTEM only says that the cause is in errno; the other codes have their own text.
    return std::unexpected(rc == EAI_SYSTEM ? std::system_category().message(errno) : std::string(::gai_strerror(rc)));
  }
  ResolvedSocketAddresses out;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    sockaddr_storage storage{};
    // Copied because the list is freed below. The length goes with it, since an IPv4 address fills
    // less of the storage than an IPv6 one.
    std::memcpy(&storage, a->ai_addr, a->ai_addrlen);
    out.emplace_back(storage, a->ai_addrlen);
  }
  ::freeaddrinfo(list);
  return out;
}

ResolverPool& ResolverPool::process() {
  // Never destroyed: see the header.
  static ResolverPool* const pool = new ResolverPool(system_name_lookup);
  return *pool;
}

ResolverPool::ResolverPool(NameLookup lookup, std::size_t bound) : lookup_(std::move(lookup)), bound_(bound) {}

ResolverPool::~ResolverPool() {
  // Every thread is asked to stop before the first join, so idle ones wake and end together.
  for (auto& thread : threads_) thread.request_stop();
  threads_.clear();  // joins: a thread inside a lookup first finishes it
}

// Queues the lookup; false when the bound is outstanding or no thread can take it.
bool ResolverPool::submit(std::shared_ptr<Lookup> lookup) {
  std::lock_guard lock(mutex_);
  // Lookups whose caller gave up still count: with a bound of 4 and four hung, a fifth is refused
  // until one returns.
  if (outstanding_ >= bound_) return false;
  if (idle_ == 0 && threads_.size() < bound_) {
    auto thread = OwnedThread::start(ThreadKind::Resolver, [this](std::stop_token stop) { serve(stop); });
    if (!thread) {
      log::kAdapters.warn("name lookup thread not started", {{"error", thread.error().message()}});
      // With other threads alive the lookup is queued all the same, and one of them takes it; with
      // none, nobody would ever run it.
      if (threads_.empty()) return false;
    } else {
      threads_.push_back(std::move(*thread));
      ++idle_;  // counted as waiting before it first takes the lock
    }
  }
  ++outstanding_;
  queued_.push_back(std::move(lookup));
  ready_.notify_one();
  return true;
}

void ResolverPool::serve(std::stop_token stop) {
  for (;;) {
    std::shared_ptr<Lookup> next;
    {
      std::unique_lock lock(mutex_);
      // A stop does not drop queued work: the wait returns false only when the queue is empty as
      // well.
      if (!ready_.wait(lock, stop, [this] { return !queued_.empty(); })) return;
      next = std::move(queued_.front());
      queued_.pop_front();
      --idle_;
    }
    next->finish(lookup_(next->host, next->port));
    // Lets go of the record before taking the lock, so that freeing an abandoned one, and closing
    // its descriptor, does not hold up the pool.
    next.reset();
    std::lock_guard lock(mutex_);
    --outstanding_;
    ++idle_;
  }
}

std::expected<ResolvedSocketAddresses, StreamIoError> ResolverPool::resolve(std::string host, std::string port,
                                                                            const StreamDeadline& deadline) {
  if (deadline.stop_requested()) return std::unexpected(StreamIoError::stopped());
  auto lookup = std::make_shared<Lookup>();
  if (lookup->ready_fd < 0) return std::unexpected(StreamIoError::from_errno(errno));
  // Filled in before submit, because a worker reads both without a lock once the record is queued.
  lookup->host = std::move(host);
  lookup->port = std::move(port);
  if (!submit(lookup)) {
    return std::unexpected(StreamIoError{StreamIoError::Kind::Failed, "too many name lookups outstanding"});
  }
  // Woken by the answer, the stop or the deadline; not polled.
  if (auto ready = stream_wait(lookup->ready_fd, POLLIN, deadline); !ready) return std::unexpected(std::move(ready.error()));
  std::lock_guard lock(lookup->mutex);
  if (!lookup->result) return std::unexpected(StreamIoError::timeout());  // not reached: ready means set
  if (!*lookup->result) return std::unexpected(StreamIoError{StreamIoError::Kind::Failed, std::move(lookup->result->error())});
  // The worker does not touch `result` again after signalling, so the addresses can be moved out.
  return std::move(**lookup->result);
}

std::expected<ResolvedSocketAddresses, StreamIoError> resolve_within(std::string host, std::string port,
                                                                     const StreamDeadline& deadline) {
  return ResolverPool::process().resolve(std::move(host), std::move(port), deadline);
}

}  // namespace dravolumen::core
