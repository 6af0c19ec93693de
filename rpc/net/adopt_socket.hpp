#pragma once

// Moving an accepted connection's descriptor onto the executor that will serve it (its own
// strand). Registering a descriptor with the reactor can fail (the kernel's limit of watched
// descriptors, memory); Asio's adopting constructor then throws, which inside an accept loop
// would end the loop, and with it the server, and leave the descriptor open. Here the failure
// is a value: the descriptor is closed and one connection is lost, nothing else.

#include <expected>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace dravolumen::rpc {

// A socket on `executor` owning `fd`, or the registration's error with `fd` closed.
std::expected<boost::asio::ip::tcp::socket, boost::system::error_code> adopt_tcp_socket(
    const boost::asio::any_io_executor& executor, const boost::asio::ip::tcp& protocol, int fd);

}  // namespace dravolumen::rpc
