/*
 * Checks how a socket peer is sorted into loopback, remote or Unix. Address texts are parsed into
 * socket addresses and handed to origin_of_address, while peer_info_of is given one end of a real
 * socket pair, since credentials come from a connected socket and not from an address.
 */
#include "rpc/net/peer_origin.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace dravolumen::rpc {
namespace peer_origin_test {

// Tries IPv4 first and falls back to IPv6. The parse check does not abort the caller, because a
// fatal gtest assertion needs a function returning void.
PeerOrigin origin_of_text(const std::string& text) {
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  if (::inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    return origin_of_address(reinterpret_cast<sockaddr*>(&v4), sizeof v4);
  }
  EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr), 1) << text;
  v6.sin6_family = AF_INET6;
  return origin_of_address(reinterpret_cast<sockaddr*>(&v6), sizeof v6);
}

TEST(PeerOrigin, LoopbackRangesAndEverythingElseRemote) {
  const std::pair<const char*, PeerOrigin> cases[] = {
      {"127.0.0.1", PeerOrigin::Loopback},      {"127.255.3.4", PeerOrigin::Loopback},
      {"::1", PeerOrigin::Loopback},            {"::ffff:127.0.0.1", PeerOrigin::Loopback},
      {"::ffff:127.9.9.9", PeerOrigin::Loopback}, {"128.0.0.1", PeerOrigin::Remote},
      {"10.0.0.1", PeerOrigin::Remote},         {"0.0.0.0", PeerOrigin::Remote},
      {"::ffff:10.0.0.1", PeerOrigin::Remote},  {"::2", PeerOrigin::Remote},
      {"::127.0.0.1", PeerOrigin::Remote},      {"fe80::1", PeerOrigin::Remote},
  };
  for (auto [text, expected] : cases) EXPECT_EQ(origin_of_text(text), expected) << text;
}

TEST(PeerOrigin, ShortOrUnknownAddressesAreRemote) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = htonl(0x7f000001);
  EXPECT_EQ(origin_of_address(reinterpret_cast<sockaddr*>(&v4), 4), PeerOrigin::Remote);
  EXPECT_EQ(origin_of_address(nullptr, 0), PeerOrigin::Remote);
}

TEST(PeerOrigin, UnixPeerHasOurCredentials) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const PeerInfo info = peer_info_of(pair[0]);
  EXPECT_EQ(info.origin, PeerOrigin::Unix);
  ASSERT_TRUE(info.credentials);
  EXPECT_EQ(info.credentials->uid, ::getuid());
  EXPECT_EQ(info.credentials->gid, ::getgid());
  EXPECT_EQ(info.credentials->pid, ::getpid());
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace peer_origin_test
}  // namespace dravolumen::rpc
