#include "core/clients/transport/resolver_pool.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "core/base/log.hpp"
#include "core/base/owned_thread.hpp"

namespace dravolumen::core {
namespace {

// One lookup, shared by its caller and the thread that runs it: whichever leaves last frees it.
struct ResolverLookup {
  std::string host;
  std::string port;
  int ready_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // readable once `result` is set
  std::mutex mutex;
  std::optional<std::expected<ResolvedSocketAddresses, std::string>> result;

  ~ResolverLookup() {
    if (ready_fd >= 0) ::close(ready_fd);
  }

  void run() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    std::expected<ResolvedSocketAddresses, std::string> out;
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    if (rc != 0) {
      out = std::unexpected(rc == EAI_SYSTEM ? std::system_category().message(errno) : std::string(::gai_strerror(rc)));
    } else {
      for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
        sockaddr_storage storage{};
        std::memcpy(&storage, a->ai_addr, a->ai_addrlen);
        out->emplace_back(storage, a->ai_addrlen);
      }
      ::freeaddrinfo(list);
    }
    {
      std::lock_guard lock(mutex);
      result = std::move(out);
    }
    const std::uint64_t one = 1;
    (void)!::write(ready_fd, &one, sizeof one);
  }
};

class ResolverPool {
 public:
  static ResolverPool& process() {
    // Never destroyed: see the header.
    static ResolverPool* const pool = new ResolverPool();
    return *pool;
  }

  // Queues the lookup; false when the bound is outstanding or no thread can take it.
  bool submit(std::shared_ptr<ResolverLookup> lookup) {
    std::lock_guard lock(mutex_);
    if (outstanding_ >= kResolverLookups) return false;
    if (idle_ == 0 && threads_.size() < kResolverLookups) {
      auto thread = OwnedThread::start(ThreadKind::Resolver, [this](std::stop_token) { serve(); });
      if (!thread) {
        log::warn("name lookup thread not started", {{"error", thread.error().message()}});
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

 private:
  void serve() {
    for (;;) {
      std::shared_ptr<ResolverLookup> next;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !queued_.empty(); });
        next = std::move(queued_.front());
        queued_.pop_front();
        --idle_;
      }
      next->run();
      next.reset();
      std::lock_guard lock(mutex_);
      --outstanding_;
      ++idle_;
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::shared_ptr<ResolverLookup>> queued_;
  std::size_t outstanding_ = 0;  // queued or running
  std::size_t idle_ = 0;         // threads waiting for a lookup
  std::vector<OwnedThread> threads_;
};

}  // namespace

std::expected<ResolvedSocketAddresses, StreamIoError> resolve_within(std::string host, std::string port,
                                                                     const StreamDeadline& deadline) {
  if (deadline.stop_requested()) return std::unexpected(StreamIoError::stopped());
  auto lookup = std::make_shared<ResolverLookup>();
  if (lookup->ready_fd < 0) return std::unexpected(StreamIoError::from_errno(errno));
  lookup->host = std::move(host);
  lookup->port = std::move(port);
  if (!ResolverPool::process().submit(lookup)) {
    return std::unexpected(StreamIoError{StreamIoError::Kind::Failed, "too many name lookups outstanding"});
  }
  // Woken by the answer, the stop or the deadline; not polled.
  if (auto ready = stream_wait(lookup->ready_fd, POLLIN, deadline); !ready) return std::unexpected(std::move(ready.error()));
  std::lock_guard lock(lookup->mutex);
  if (!lookup->result) return std::unexpected(StreamIoError::timeout());  // not reached: ready means set
  if (!*lookup->result) return std::unexpected(StreamIoError{StreamIoError::Kind::Failed, std::move(lookup->result->error())});
  return std::move(**lookup->result);
}

}  // namespace dravolumen::core
