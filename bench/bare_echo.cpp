/*
 * Serves fixed replies over a Unix socket from one or more epoll loops. The start function opens
 * the descriptors and the constructor takes them over, builds the reply once, times the work and
 * launches the threads. Loop 0 accepts and places each connection in one loop's set; from then on
 * that loop alone reads, answers and drops it, so unfinished input needs no lock. The set of open
 * descriptors is shared and guarded by a mutex, and the destructor closes what is left in it after
 * joining the threads.
 */
#include "bare_echo.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "rpc/net/unix_listener.hpp"

namespace dravolumen::bench {

namespace {

// What one connection has read of a request it has not had all of.
struct EchoConnection {
  // Holds the bytes after the last whole request, and is empty when a read ended exactly on a
  // request boundary.
  std::vector<char> pending;
};

// How many whole requests `bytes` holds from its start, and how many bytes they take.
std::pair<std::size_t, std::size_t> whole_requests(EchoFraming framing, const char* bytes, std::size_t size) {
  std::size_t count = 0;
  std::size_t used = 0;
  if (framing == EchoFraming::Lines) {
    while (const void* newline = std::memchr(bytes + used, '\n', size - used)) {
      used = static_cast<std::size_t>(static_cast<const char*>(newline) - bytes) + 1;
      ++count;
    }
    return {count, used};
  }
  while (size - used >= 4) {
    const auto* header = reinterpret_cast<const std::uint8_t*>(bytes + used);
    const std::size_t length = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                               (std::size_t{header[2]} << 8) | header[3];
    // The loop condition guarantees 4 bytes here, so the subtraction cannot wrap.
    if (size - used - 4 < length) break;
    used += 4 + length;
    ++count;
  }
  return {count, used};
}

// Returns true only once every byte is sent, carrying on after short sends and interrupts.
// MSG_NOSIGNAL makes a departed peer an error return rather than a SIGPIPE that would end the
// process.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// `rounds` dependent multiplies: the chain cannot be shortened, and it touches no memory.
std::uint64_t multiply_chain(std::uint64_t rounds) {
  std::uint64_t h = 0xcbf29ce484222325;
  for (std::uint64_t i = 0; i < rounds; ++i) {
    h ^= i;
    h *= 0x100000001b3;
  }
  return h;
}

// The rounds of multiply_chain that take `work` on this thread while it is hot: the fastest of
// a few timed runs, so that a run the machine slowed does not count.
std::uint64_t rounds_taking(std::chrono::nanoseconds work) {
  if (work.count() <= 0) return 0;
  constexpr std::uint64_t kProbeRounds = 100'000;
  std::chrono::nanoseconds fastest = std::chrono::nanoseconds::max();
  for (int run = 0; run < 20; ++run) {
    const auto begun = std::chrono::steady_clock::now();
    // The volatile store keeps the compiler from discarding the chain as unused.
    volatile std::uint64_t kept = multiply_chain(kProbeRounds);
    (void)kept;
    const auto took = std::chrono::steady_clock::now() - begun;
    fastest = std::min(fastest, std::chrono::duration_cast<std::chrono::nanoseconds>(took));
  }
  // If the fastest probe took 200,000 ns, a round costs 2 ns and 5,000 ns of work becomes 2,500
  // rounds. The floor of 1 ns avoids a division by zero.
  const auto per_round = static_cast<double>(std::max<std::int64_t>(fastest.count(), 1)) / kProbeRounds;
  return static_cast<std::uint64_t>(static_cast<double>(work.count()) / per_round);
}

}  // namespace

std::expected<std::unique_ptr<BareEcho>, std::string> BareEcho::start(const std::filesystem::path& path,
                                                                      EchoFraming framing, std::size_t reply_size,
                                                                      std::chrono::nanoseconds work,
                                                                      std::size_t loops) {
  // Both sizes are checked before anything is opened: the constructor subtracts 4 from a frame's
  // size, which would wrap, and writes the last character of a line's reply, which must exist.
  if (framing == EchoFraming::Frames && reply_size < 4) return std::unexpected("a frame reply holds its header");
  if (reply_size == 0) return std::unexpected("a line reply holds its newline");
  auto listener = rpc::bind_unix_listener(path);
  if (!listener) return std::unexpected(listener.error().message);
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) return std::unexpected(std::string("eventfd: ") + std::strerror(errno));
  std::vector<int> pollers;
  // Zero loops count as one, since loop 0 must exist to accept and connections are dealt modulo
  // the number of sets.
  for (std::size_t i = 0; i < std::max<std::size_t>(loops, 1); ++i) {
    const int poller = ::epoll_create1(EPOLL_CLOEXEC);
    if (poller < 0) {
      // The message is built before the closes, which may overwrite errno. Nothing owns these
      // plain descriptors yet, so this path has to close them itself.
      const std::string failure = std::string("epoll_create1: ") + std::strerror(errno);
      for (int made : pollers) ::close(made);
      ::close(wake);
      return std::unexpected(failure);
    }
    pollers.push_back(poller);
  }
  return std::unique_ptr<BareEcho>(
      new BareEcho(path, listener->release(), wake, framing, reply_size, work, std::move(pollers)));
}

BareEcho::BareEcho(std::filesystem::path path, int listener, int wake, EchoFraming framing, std::size_t reply_size,
                   std::chrono::nanoseconds work, std::vector<int> pollers)
    : path_(std::move(path)),
      listener_(listener),
      wake_(wake),
      framing_(framing),
      reply_(reply_size, 'x'),
      work_(work),
      pollers_(std::move(pollers)) {
  if (framing_ == EchoFraming::Lines) {
    reply_.back() = '\n';
  } else {
    const std::size_t body = reply_size - 4;
    // Most significant byte first: a reply of 260 bytes has a body of 256 and a header of 0 0 1 0.
    for (int i = 0; i < 4; ++i) reply_[i] = static_cast<char>((body >> (8 * (3 - i))) & 0xff);
  }
  work_rounds_ = rounds_taking(work_);
  // Each loop writes its id before it serves; the constructor returns once all have.
  std::atomic<std::size_t> started{0};
  // Sized before any thread starts, so each thread writes its own element and the vector never
  // reallocates under them.
  thread_ids_.resize(pollers_.size());
  for (std::size_t i = 0; i < pollers_.size(); ++i) {
    threads_.emplace_back([this, i, &started] {
      thread_ids_[i] = ::gettid();
      // Pairs with the acquire loads below, making the ids visible to the constructor before it
      // returns.
      started.fetch_add(1, std::memory_order_release);
      started.notify_all();
      serve(i);
    });
  }
  for (std::size_t n = started.load(std::memory_order_acquire); n != pollers_.size();
       n = started.load(std::memory_order_acquire)) {
    started.wait(n, std::memory_order_acquire);
  }
}

BareEcho::~BareEcho() {
  // Level-triggered in every loop's set, the one write stops them all.
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  for (std::thread& thread : threads_) thread.join();
  // With the threads joined, the set can be read without its mutex.
  for (int fd : open_) ::close(fd);
  for (int poller : pollers_) ::close(poller);
  ::close(wake_);
  ::close(listener_);
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

void BareEcho::serve(std::size_t index) {
  const int poller = pollers_[index];
  auto watch = [](int set, int fd) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    ::epoll_ctl(set, EPOLL_CTL_ADD, fd, &event);
  };
  if (index == 0) watch(poller, listener_);
  watch(poller, wake_);
  std::unordered_map<int, EchoConnection> connections;
  std::vector<char> input(64 * 1024);
  std::string replies;
  epoll_event events[128];
  auto drop = [&](int fd) {
    ::epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr);
    {
      // The number leaves the set before it is closed. Once closed, the kernel may hand it to a
      // new connection, whose entry a later erase would remove.
      std::lock_guard lock(open_mutex_);
      open_.erase(fd);
    }
    ::close(fd);
    connections.erase(fd);
  };
  for (bool stopping = false; !stopping;) {
    const int ready = ::epoll_wait(poller, events, 128, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (int i = 0; i < ready; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wake_) {
        stopping = true;
      } else if (fd == listener_) {
        // The listener is non-blocking: take every connection waiting, each to the next loop.
        for (int accepted; (accepted = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
          {
            // Recorded before it is watched, because another loop may read and drop the connection
            // as soon as it is in that loop's set.
            std::lock_guard lock(open_mutex_);
            open_.insert(accepted);
          }
          // With 3 loops, successive connections go to loops 0, 1, 2, 0.
          watch(pollers_[turn_.fetch_add(1, std::memory_order_relaxed) % pollers_.size()], accepted);
        }
      } else {
        const ssize_t n = ::read(fd, input.data(), input.size());
        if (n <= 0) {
          // An interrupted read loses nothing: the set is level-triggered, so the next wait
          // reports the descriptor again. End of stream and other errors drop the connection.
          if (n < 0 && errno == EINTR) continue;
          drop(fd);
          continue;
        }
        EchoConnection& connection = connections[fd];
        // The common case, a whole request in one read and nothing kept, copies nothing.
        const char* bytes = input.data();
        std::size_t size = static_cast<std::size_t>(n);
        if (!connection.pending.empty()) {
          connection.pending.insert(connection.pending.end(), input.data(), input.data() + n);
          bytes = connection.pending.data();
          size = connection.pending.size();
        }
        const auto [count, used] = whole_requests(framing_, bytes, size);
        // The tail is copied out before the swap because bytes may point into pending itself.
        std::vector<char> rest(bytes + used, bytes + size);
        connection.pending.swap(rest);
        if (count == 0) continue;
        // Work is spent per request, not per read: 3 requests in one read run the chain 3 times
        // before any reply leaves.
        for (std::size_t r = 0; r < count && work_rounds_ != 0; ++r) {
          volatile std::uint64_t kept = multiply_chain(work_rounds_);
          (void)kept;
        }
        bool written = true;
        if (count == 1) {
          written = write_all(fd, reply_.data(), reply_.size());
        } else {
          replies.clear();
          // Replies to requests that arrived together are joined so that they go out in one write.
          for (std::size_t r = 0; r < count; ++r) replies += reply_;
          written = write_all(fd, replies.data(), replies.size());
        }
        if (!written) drop(fd);
      }
    }
  }
}

}  // namespace dravolumen::bench
