#include "rpc/net/adopt_socket.hpp"

#include <unistd.h>

namespace dravolumen::rpc {

std::expected<boost::asio::ip::tcp::socket, boost::system::error_code> adopt_tcp_socket(
    const boost::asio::any_io_executor& executor, const boost::asio::ip::tcp& protocol, int fd) {
  boost::asio::ip::tcp::socket socket(executor);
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
