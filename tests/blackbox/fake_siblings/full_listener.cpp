/*
 * Makes an address where connecting hangs: each constructor listens with a backlog of 0 and then
 * uses up the accept queue with client sockets of its own. Nothing ever accepts, so those sockets
 * must stay open until the destructor closes them together with the listener.
 */
#include "blackbox/fake_siblings/full_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace dravolumen::fake_siblings {

FullListener::FullListener(const std::filesystem::path& path) : path_(path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 0) != 0) {
    // A constructor that throws gets no destructor call, so the descriptor is released here.
    if (listener_ >= 0) ::close(listener_);
    throw std::runtime_error("full listener: cannot listen at " + path.string());
  }
  // Non-blocking connects until the queue refuses one (EAGAIN): from then on a blocking connect
  // waits.
  for (;;) {
    // A blocking socket would hang this constructor itself once the queue is full.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) break;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      break;
    }
    queued_.push_back(fd);
  }
}

FullListener::FullListener(unsigned short port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  // Lets the bind succeed while earlier connections on the port are still in TIME_WAIT.
  if (listener_ >= 0) (void)::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 0) != 0) {
    if (listener_ >= 0) ::close(listener_);
    throw std::runtime_error("full listener: cannot listen on port " + std::to_string(port));
  }
  // The queue of a backlog of 0 holds one connection: later handshakes go unanswered.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    queued_.push_back(fd);
  } else if (fd >= 0) {
    ::close(fd);
  }
}

FullListener::~FullListener() {
  for (int fd : queued_) ::close(fd);
  ::close(listener_);
  // Only the Unix constructor sets path_, so a TCP listener has no file to remove. The error_code
  // overload keeps the destructor from throwing.
  if (!path_.empty()) {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
}

}  // namespace dravolumen::fake_siblings
