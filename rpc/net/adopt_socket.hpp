#pragma once

// Moving an accepted connection's descriptor onto the executor that will serve it (its loop).
// Registering a descriptor with the reactor can fail (the kernel's limit of watched
// descriptors, memory); Asio's adopting constructor then throws, which inside an accept loop
// would end the loop, and with it the server, and leave the descriptor open. Here the failure
// is a value: the descriptor is closed and one connection is lost, nothing else.

#include <unistd.h>

#include <expected>

#include <boost/system/error_code.hpp>

namespace dravolumen::rpc {

// A socket on `executor` owning `fd`, or the registration's error with `fd` closed.
template <class Socket, class Executor>
std::expected<Socket, boost::system::error_code> adopt_socket(const Executor& executor,
                                                              const typename Socket::protocol_type& protocol, int fd) {
  Socket socket(executor);
  boost::system::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) {
    // A failed assign leaves the descriptor with the caller.
    ::close(fd);
    return std::unexpected(ec);
  }
  return socket;
}

}  // namespace dravolumen::rpc
