#pragma once

// Where an accepted connection comes from, read from the socket with plain POSIX calls so
// that callers pass a descriptor (an Asio socket's native_handle()) and no Asio type.
//   Unix       a Unix-domain peer; its credentials come from SO_PEERCRED
//   Loopback   127.0.0.0/8, ::1, or an IPv4-mapped ::ffff:127.0.0.0/104
//   Remote     any other address (and a peer whose address cannot be read)

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace dravolumen::rpc {

enum class PeerOrigin : std::uint8_t { Unix, Loopback, Remote };

struct PeerCredentials {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::optional<std::int32_t> pid;  // absent when the kernel reports none (0)
  friend bool operator==(const PeerCredentials&, const PeerCredentials&) = default;
};

// What an admission check is given about a connection before anything is read from it.
struct PeerInfo {
  PeerOrigin origin = PeerOrigin::Remote;
  std::optional<PeerCredentials> credentials;  // Unix peers only
};

// The origin of a peer address as accept or getpeername gives it.
PeerOrigin origin_of_address(const sockaddr* address, std::size_t length);

// The peer's credentials on a Unix-domain socket; nothing when the socket has none.
std::optional<PeerCredentials> read_peer_credentials(int fd);

// Origin (from getpeername) and, for Unix peers, credentials of a connected socket.
PeerInfo peer_info_of(int fd);

}  // namespace dravolumen::rpc
