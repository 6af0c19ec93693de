/*
 * Opens, binds and listens on a TCP socket through a short-lived Asio acceptor, then moves the
 * bare descriptor into a TcpListener with its address text, port and loopback flag. One error code
 * runs through the Asio calls, so the first failure skips the remaining ones and becomes the
 * ListenError. A descriptor of -1 means nothing is owned, and then neither the destructor nor move
 * assignment closes anything.
 */
#include "rpc/net/tcp_listener.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

namespace dravolumen::rpc {

namespace asio = boost::asio;

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    ipv6_ = other.ipv6_;
    port_ = other.port_;
    address_text_ = std::move(other.address_text_);
    loopback_ = other.loopback_;
  }
  return *this;
}

TcpListener::~TcpListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<TcpListener, ListenError> bind_tcp_listener(const std::string& host, std::uint16_t port) {
  boost::system::error_code error;
  const auto address = asio::ip::make_address(host, error);
  if (error) return std::unexpected(ListenError{EINVAL, "invalid socket address syntax"});
  // A private context only to open and bind: the server assigns the descriptor to its own.
  asio::io_context binding;
  asio::ip::tcp::acceptor acceptor(binding);
  const asio::ip::tcp::endpoint requested(address, port);
  acceptor.open(requested.protocol(), error);
  if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) acceptor.bind(requested, error);
  if (!error) acceptor.listen(kTcpListenBacklog, error);
  asio::ip::tcp::endpoint bound;
  if (!error) bound = acceptor.local_endpoint(error);
  if (error) return std::unexpected(ListenError{error.value(), error.message()});

  const bool ipv6 = bound.address().is_v6();
  const std::string text = ipv6 ? fmt::format("[{}]:{}", bound.address().to_string(), bound.port())
                                : fmt::format("{}:{}", bound.address().to_string(), bound.port());
  const bool loopback = address.is_loopback() ||
                        (address.is_v6() && address.to_v6().is_v4_mapped() &&
                         asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback());
  // Without the release the acceptor's destructor would close the descriptor on return, and the
  // TcpListener would hold a dead number.
  const int fd = acceptor.release();
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return TcpListener(fd, ipv6, bound.port(), text, loopback);
}

}  // namespace dravolumen::rpc
