/*
 * Accepts connections on one thread and runs the handler for each on another, while every byte
 * received is copied into a per-connection record. All reads of a Connection go through fill(),
 * which appends to the script's private buffer and to the shared record. The records, the read
 * limit and the handler list are guarded by one mutex, and each change of a record signals the
 * condition variable that wait_until() sleeps on. Stopping works by a flag that the polling loops
 * check, so no thread has to be interrupted.
 */
#include "blackbox/fake_siblings/recording_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace dravolumen::fake_siblings {

namespace {

// Every wait polls in slices this long, so a stop is seen within one slice.
constexpr int kSliceMs = 20;

[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

// --- Connection ---------------------------------------------------------------------------

Connection::Connection(RecordingServer& server, int fd, std::size_t index)
    : server_(server), fd_(fd), index_(index) {}

Connection::~Connection() { close(); }

bool Connection::stopping() const { return server_.stopping_.load(); }

// Does at most one successful receive. Timeouts and EINTR go round the loop, so the stop flag and
// the limit are checked again after each slice. The caller passes the start time so that a read
// needing several fills shares one limit: with 30 s, a peer sending a byte every 10 s cannot
// stretch it.
bool Connection::fill(std::chrono::steady_clock::time_point started) {
  if (fd_ < 0 || peer_closed_) return false;
  const auto limit = server_.read_limit();
  while (!stopping()) {
    if (std::chrono::steady_clock::now() - started >= limit) return false;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, kSliceMs);
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      // A receive error counts as the end of the stream too, and later fills then return at once
      // without polling.
      peer_closed_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    // Recorded on arrival and not on consumption, so bytes the script never asks for are in the
    // record as well.
    server_.record_bytes(index_, std::string_view(chunk, static_cast<std::size_t>(n)));
    return true;
  }
  return false;
}

std::optional<std::string> Connection::peek(std::size_t count) {
  const auto started = std::chrono::steady_clock::now();
  while (buffer_.size() < count)
    if (!fill(started)) return std::nullopt;
  return buffer_.substr(0, count);
}

std::optional<std::string> Connection::read_exact(std::size_t count) {
  // On failure the bytes that did arrive stay in buffer_, where a later read finds them.
  if (!peek(count)) return std::nullopt;
  std::string out = buffer_.substr(0, count);
  buffer_.erase(0, count);
  return out;
}

std::optional<std::string> Connection::read_until(std::string_view delimiter) {
  const auto started = std::chrono::steady_clock::now();
  std::size_t searched = 0;
  for (;;) {
    const auto at = buffer_.find(delimiter, searched);
    if (at != std::string::npos) {
      std::string out = buffer_.substr(0, at + delimiter.size());
      buffer_.erase(0, at + delimiter.size());
      return out;
    }
    // The delimiter may be split between two receives, so the next search starts delimiter.size()
    // - 1 bytes before the end. With 10 bytes buffered and a delimiter of 4 it resumes at 7, and
    // bytes already ruled out are not scanned again.
    searched = buffer_.size() >= delimiter.size() ? buffer_.size() - delimiter.size() + 1 : 0;
    if (!fill(started)) return std::nullopt;
  }
}

std::string Connection::read_to_end() {
  const auto started = std::chrono::steady_clock::now();
  while (fill(started)) {
  }
  return std::exchange(buffer_, {});
}

std::string Connection::read_some() {
  if (buffer_.empty()) fill(std::chrono::steady_clock::now());
  return std::exchange(buffer_, {});
}

bool Connection::write(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into a false return; without it SIGPIPE would by default
    // end the whole test process. A send may take only part of the bytes, hence the loop.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return fd_ >= 0;
}

void Connection::close() {
  if (fd_ < 0) return;
  ::close(fd_);
  // Marks the connection closed, so the destructor after an explicit close() neither closes a
  // descriptor number that may already be reused nor records a second end.
  fd_ = -1;
  server_.record_end(index_);
}

void Connection::reset() {
  if (fd_ < 0) return;
  // Lingering switched on with a time of zero makes the close send a RST on TCP; it has to be set
  // while the descriptor is still open.
  linger no_linger{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &no_linger, sizeof no_linger);
  close();
}

void Connection::shutdown_write() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void Connection::hold() {
  buffer_.clear();
  while (!stopping() && !peer_closed_) {
    // fill() gives up at the read limit; holding does not.
    fill(std::chrono::steady_clock::now());
    // fill() has already recorded these bytes, so dropping them only keeps the buffer from growing
    // during a long hold.
    buffer_.clear();
  }
}

// --- RecordingServer ------------------------------------------------------------------------

RecordingServer::RecordingServer(int listen_fd, Handler handler)
    : listen_fd_(listen_fd), handler_(std::move(handler)) {}

std::unique_ptr<RecordingServer> RecordingServer::unix_socket(const std::filesystem::path& path, Handler handler) {
  const std::string text = path.string();
  sockaddr_un address{};
  // The comparison leaves room for the terminating NUL: with Linux's 108-byte sun_path the longest
  // accepted path has 107 characters.
  if (text.size() >= sizeof address.sun_path) throw std::invalid_argument("socket path too long: " + text);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, text.data(), text.size());
  std::error_code ignored;
  // bind() fails when the file exists, even if nobody listens on it any more.
  std::filesystem::remove(path, ignored);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    fail("bind");
  }
  auto server = std::unique_ptr<RecordingServer>(new RecordingServer(fd, std::move(handler)));
  // Set before start(), since handler threads may ask for the address from then on.
  server->path_ = path;
  server->start();
  return server;
}

std::unique_ptr<RecordingServer> RecordingServer::tcp(Handler handler, unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // the old connections may linger
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    fail("bind");
  }
  // With port 0 the system picks the number during bind, so it has to be read back from the
  // socket.
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  auto server = std::unique_ptr<RecordingServer>(new RecordingServer(fd, std::move(handler)));
  server->port_ = ntohs(address.sin_port);
  server->start();
  return server;
}

void RecordingServer::start() {
  // If this throws, the factory's unique_ptr destroys the server, and stop() closes the socket and
  // removes the file.
  if (::listen(listen_fd_, 64) != 0) fail("listen");
  acceptor_ = std::thread([this] { accept_loop(); });
}

RecordingServer::~RecordingServer() { stop(); }

void RecordingServer::stop() {
  // The order matters: the flag ends the accept loop, and joining that thread first ensures that
  // no handler is added after the list is taken below.
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> handlers;
  {
    std::lock_guard lock(mutex_);
    // Handlers take the mutex to record bytes and their end, so joining them while holding it
    // would deadlock. The list is moved out and joined unlocked.
    handlers.swap(handlers_);
  }
  for (auto& thread : handlers) thread.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    if (!path_.empty()) {
      std::error_code ignored;
      std::filesystem::remove(path_, ignored);
    }
  }
  changed_.notify_all();
}

void RecordingServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, kSliceMs) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    const std::size_t index = records_.size();
    // The record is added under the same lock that gave the index, before the handler's thread
    // exists, so the handler always finds its entry.
    records_.push_back({});
    handlers_.emplace_back([this, fd, index] {
      Connection connection(*this, fd, index);
      try {
        handler_(connection);
      } catch (const std::exception&) {
        // A script that throws ends its connection; the test sees the records.
      }
    });
    changed_.notify_all();
  }
}

void RecordingServer::record_bytes(std::size_t index, std::string_view bytes) {
  {
    std::lock_guard lock(mutex_);
    records_[index].received.append(bytes);
  }
  changed_.notify_all();
}

void RecordingServer::record_end(std::size_t index) {
  {
    std::lock_guard lock(mutex_);
    records_[index].ended = true;
  }
  changed_.notify_all();
}

// The empty lock prevents a lost wake-up. A waiter that has just found its predicate false holds
// the mutex until it sleeps, so the notification cannot fall between the check and the sleep. The
// caller must have updated its own state beforehand.
void RecordingServer::notify_changed() const {
  { std::lock_guard lock(mutex_); }
  changed_.notify_all();
}

std::string RecordingServer::address() const {
  return path_.empty() ? "127.0.0.1:" + std::to_string(port_) : path_.string();
}

void RecordingServer::set_read_limit(std::chrono::milliseconds limit) {
  std::lock_guard lock(mutex_);
  read_limit_ = limit;
}

std::chrono::milliseconds RecordingServer::read_limit() const {
  std::lock_guard lock(mutex_);
  return read_limit_;
}

std::size_t RecordingServer::connection_count() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

std::vector<ConnectionRecord> RecordingServer::records() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, because handlers may still be appending to the originals.
  return records_;
}

std::string RecordingServer::received(std::size_t index) const {
  std::lock_guard lock(mutex_);
  return index < records_.size() ? records_[index].received : std::string();
}

bool RecordingServer::wait_until(const std::function<bool(const std::vector<ConnectionRecord>&)>& ready,
                                 std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The predicate runs with mutex_ held, so it must not call methods that lock it, such as
  // received() or connection_count(); it should look only at the records passed in. A stop does
  // not cut the wait short unless it makes the predicate true.
  return changed_.wait_for(lock, limit, [&] { return ready(records_); });
}

bool RecordingServer::wait_for_connections(std::size_t count, std::chrono::milliseconds limit) const {
  return wait_until([count](const auto& records) { return records.size() >= count; }, limit);
}

bool RecordingServer::wait_for_end(std::size_t index, std::chrono::milliseconds limit) const {
  // The bounds check lets a test wait for a connection that has not been accepted yet.
  return wait_until([index](const auto& records) { return index < records.size() && records[index].ended; },
                    limit);
}

}  // namespace dravolumen::fake_siblings
