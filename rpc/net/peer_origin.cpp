/*
 * Classifies a connected socket's peer by address family and bytes. peer_info_of gets the address
 * from the kernel, passes it with its length to origin_of_address, and calls read_peer_credentials
 * only for a Unix result. An address that is missing, too short or of another family falls back to
 * Remote.
 */
#include "rpc/net/peer_origin.hpp"

#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>

namespace dravolumen::rpc {

PeerOrigin origin_of_address(const sockaddr* address, std::size_t length) {
  if (address == nullptr || length < sizeof(sa_family_t)) return PeerOrigin::Remote;
  switch (address->sa_family) {
    case AF_UNIX:
      return PeerOrigin::Unix;
    case AF_INET: {
      if (length < sizeof(sockaddr_in)) return PeerOrigin::Remote;
      sockaddr_in v4;
      std::memcpy(&v4, address, sizeof v4);
      const std::uint32_t host = ntohl(v4.sin_addr.s_addr);
      return (host >> 24) == 127 ? PeerOrigin::Loopback : PeerOrigin::Remote;
    }
    case AF_INET6: {
      if (length < sizeof(sockaddr_in6)) return PeerOrigin::Remote;
      sockaddr_in6 v6;
      std::memcpy(&v6, address, sizeof v6);
      const std::uint8_t* b = v6.sin6_addr.s6_addr;
      static constexpr std::uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
      static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      if (std::memcmp(b, kLoopback, 16) == 0) return PeerOrigin::Loopback;
      if (std::memcmp(b, kMappedPrefix, 12) == 0 && b[12] == 127) return PeerOrigin::Loopback;
      return PeerOrigin::Remote;
    }
    default:
      return PeerOrigin::Remote;
  }
}

std::optional<PeerCredentials> read_peer_credentials(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
    return std::nullopt;
  }
  PeerCredentials result{credentials.uid, credentials.gid, std::nullopt};
  if (credentials.pid != 0) result.pid = credentials.pid;
  return result;
}

PeerInfo peer_info_of(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  PeerInfo info{origin_of_address(reinterpret_cast<const sockaddr*>(&address), length), std::nullopt};
  // Credentials can stay empty even for a Unix peer, when the socket option fails, so callers must
  // check them separately from the origin.
  if (info.origin == PeerOrigin::Unix) info.credentials = read_peer_credentials(fd);
  return info;
}

}  // namespace dravolumen::rpc
