#include "rpc/net/adopt_socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

namespace dravolumen::rpc {
namespace adopt_socket_test {

namespace asio = boost::asio;

// A descriptor the reactor cannot register: one that is no longer open.
int closed_descriptor() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::close(fd);
  return fd;
}

// What an accept loop that adopted its connections with Asio's constructor met: a throw, which
// ended the loop and so the server.
TEST(AdoptTcpSocket, AsiosAdoptingConstructorThrowsWhenRegistrationFails) {
  asio::io_context context;
  auto strand = asio::make_strand(context);
  EXPECT_THROW(asio::ip::tcp::socket(strand, asio::ip::tcp::v4(), closed_descriptor()), boost::system::system_error);
}

TEST(AdoptTcpSocket, AFailedRegistrationIsAnErrorAndASocketIsAdopted) {
  asio::io_context context;
  auto strand = asio::make_strand(context);
  auto refused = adopt_socket<asio::ip::tcp::socket>(strand, asio::ip::tcp::v4(), closed_descriptor());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().failed());

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto adopted = adopt_socket<asio::ip::tcp::socket>(strand, asio::ip::tcp::v4(), fd);
  ASSERT_TRUE(adopted.has_value()) << adopted.error().message();
  EXPECT_EQ(adopted->native_handle(), fd);
  EXPECT_TRUE(adopted->get_executor() == asio::any_io_executor(strand));
}

}  // namespace adopt_socket_test
}  // namespace dravolumen::rpc
