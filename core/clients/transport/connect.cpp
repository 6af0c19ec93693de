// Plain POSIX sockets with poll(2) deadlines rather than an Asio io_context: each call is one
// short blocking exchange on the caller's thread, and the Unix address must be built byte for
// byte (abstract names are matched with their exact length).
#include "core/clients/transport/connect.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/overloaded.hpp"
#include "core/codec/cbor_reader.hpp"
#include "core/clients/transport/resolver_pool.hpp"
#include "core/clients/transport/stream_io.hpp"
#include "core/clients/transport/zelq_client.hpp"
#include "core/clients/transport/zelq_strict_mode.hpp"
#include "core/codec/json.hpp"

namespace dravolumen::core {
namespace {

using ConnectClock = StreamClock;
using ConnectDeadline = StreamDeadline;
using ConnectIoError = StreamIoError;

ConnectIoError connect_errno_error(int error) { return StreamIoError::from_errno(error); }

ConnectIoError connect_failure(std::string text) { return {StreamIoError::Kind::Failed, std::move(text)}; }

// Closes the socket on each early return of connect_address. release() leaves -1 behind, so after
// a successful connect the destructor does nothing and the caller owns the descriptor.
struct ConnectFd {
  int fd = -1;
  ~ConnectFd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// Connects a fresh non-blocking socket to one address within the deadline.
std::expected<int, ConnectIoError> connect_address(int family, const sockaddr* address, socklen_t length,
                                                   const ConnectDeadline& deadline) {
  // Non-blocking, so that connect() returns at once and the waiting is done by stream_wait, which
  // knows the deadline.
  ConnectFd s{::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (s.fd < 0) return std::unexpected(connect_errno_error(errno));
  if (::connect(s.fd, address, length) != 0) {
    // EINPROGRESS is the usual answer of a non-blocking connect. After EINTR the attempt also
    // carries on in the kernel, so it is waited for in the same way and not started again.
    if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(connect_errno_error(errno));
    if (auto ready = stream_wait(s.fd, POLLOUT, deadline); !ready) return std::unexpected(std::move(ready.error()));
    int error = 0;
    socklen_t size = sizeof error;
    // Writability says that the attempt has ended, not how. SO_ERROR holds the outcome: 0 when
    // connected, otherwise an errno value such as ECONNREFUSED.
    if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return std::unexpected(connect_errno_error(errno));
    if (error != 0) return std::unexpected(connect_errno_error(error));
  }
  return s.release();
}

std::expected<TransportStream, ConnectIoError> connect_unix(const std::string& path, const ConnectDeadline& deadline) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socklen_t length = 0;
  constexpr std::size_t kPathField = sizeof(address.sun_path);  // 108 on Linux
  if (!path.empty() && path.front() == '\0') {
    const std::size_t name = path.size() - 1;
    // Slot 0 of sun_path stays NUL to mark the abstract name, which leaves 107 of the 108 bytes
    // for the name itself.
    if (name >= kPathField) return std::unexpected(connect_failure("abstract socket name must be shorter than SUN_LEN"));
    std::memcpy(address.sun_path + 1, path.data() + 1, name);
    // The kernel takes every byte within the length as part of an abstract name, so the length
    // must end exactly where the name does. For "\0abc" on Linux it is 2 + 1 + 3 = 6; passing
    // sizeof(address) would add trailing NULs and name another socket.
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name);
  } else {
    // A file path is read up to its first NUL, so without this test the connect could go to a
    // shorter path than the one given.
    if (path.find('\0') != std::string::npos) {
      return std::unexpected(connect_failure("paths must not contain interior null bytes"));
    }
    // At most 107 bytes, which leaves one for the terminator; the zeroed address already supplies
    // it.
    if (path.size() >= kPathField) return std::unexpected(connect_failure("path must be shorter than SUN_LEN"));
    std::memcpy(address.sun_path, path.data(), path.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + (path.empty() ? 0 : path.size() + 1));
  }
  auto fd = connect_address(AF_UNIX, reinterpret_cast<const sockaddr*>(&address), length, deadline);
  if (!fd) return std::unexpected(std::move(fd.error()));
  // From here the stream owns the descriptor and closes it.
  return TransportStream(TransportStream::Kind::Unix, *fd);
}

// "{host}:{port}" as a numeric socket address: "a.b.c.d:port" or "[v6]:port".
std::optional<sockaddr_storage> connect_numeric_address(std::string_view text, socklen_t& length) {
  // The last colon separates the port, since a bracketed IPv6 host has colons of its own:
  // "[::1]:80" splits into "[::1]" and "80".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  // Five digits reach at most 99999, so the sum below cannot overflow before it is compared with
  // 65535. A longer text such as "000080" does not count as numeric, even though its value would
  // fit.
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  // Zeroed, so the fields not set below, such as the IPv6 scope and flow information, are 0.
  sockaddr_storage storage{};
  // IPv6 is recognised by its brackets. A bare "::1" is tried as IPv4 below, fails there, and
  // connect_tcp hands it to the resolver as a host.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner(host.substr(1, host.size() - 2));
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET6, inner.c_str(), &v6->sin6_addr) != 1) return std::nullopt;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof(sockaddr_in6);
    return storage;
  }
  const std::string v4_text(host);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  if (::inet_pton(AF_INET, v4_text.c_str(), &v4->sin_addr) != 1) return std::nullopt;
  v4->sin_family = AF_INET;
  v4->sin_port = htons(static_cast<std::uint16_t>(port));
  length = sizeof(sockaddr_in);
  return storage;
}

using ConnectAddresses = ResolvedSocketAddresses;

// A numeric address skips the resolver, but both ways fill the same list and go through the same
// loop. The lookup and all attempts share one deadline, so time spent on the first address is
// missing for the next.
std::expected<TransportStream, ConnectIoError> connect_tcp(const endpoint::Tcp& tcp, const ConnectDeadline& deadline) {
  const std::string text = fmt::format("{}:{}", tcp.host, tcp.port);
  socklen_t length = 0;
  ConnectAddresses addresses;
  if (auto numeric = connect_numeric_address(text, length)) {
    addresses.emplace_back(*numeric, length);
  } else {
    // The text was built with a colon before the port, so the search cannot fail, and the last
    // colon gives back the host and port that went in.
    const std::size_t colon = text.rfind(':');
    auto resolved = resolve_within(text.substr(0, colon), text.substr(colon + 1), deadline);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    addresses = std::move(*resolved);
  }
  if (addresses.empty()) return std::unexpected(connect_failure("could not resolve to any address"));
  // The default value is never returned: the list is not empty here, so the loop either returns or
  // stores a failure.
  ConnectIoError last;
  for (const auto& [storage, size] : addresses) {
    auto fd = connect_address(storage.ss_family, reinterpret_cast<const sockaddr*>(&storage), size, deadline);
    if (fd) return TransportStream(TransportStream::Kind::Tcp, *fd);
    // The deadline covers the whole list, so the remaining addresses would have no time left
    // either. The time-out is reported even if an earlier address was refused.
    if (fd.error().timed_out()) return std::unexpected(std::move(fd.error()));
    last = std::move(fd.error());
  }
  return std::unexpected(std::move(last));
}

std::expected<TransportStream, ConnectIoError> connect_to(const TransportEndpoint& endpoint, const ConnectDeadline& deadline) {
  return std::visit(
      Overloaded{
          [&](const endpoint::Uds& uds) { return connect_unix(uds.path, deadline); },
          [&](const endpoint::Tcp& tcp) { return connect_tcp(tcp, deadline); },
          [](const endpoint::MeshRelay& relay) -> std::expected<TransportStream, ConnectIoError> {
            return std::unexpected(connect_failure(
                fmt::format("mesh relay ({}/{}) requires discovery routing", relay.peer_id, relay.capability)));
          },
      },
      endpoint);
}

}  // namespace

TransportStream& TransportStream::operator=(TransportStream&& other) noexcept {
  // Without this test a move onto itself would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    kind_ = other.kind_;
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

TransportStream::~TransportStream() {
  // The descriptor is -1 after a move or after release(), and then there is nothing to close.
  if (fd_ >= 0) ::close(fd_);
}

std::expected<TransportStream, TransportError> connect_endpoint(const TransportEndpoint& endpoint,
                                                                std::optional<std::chrono::milliseconds> timeout,
                                                                const StopSignal* stop) {
  // A connect begun after the stop fails before it connects, also one that would not wait.
  if (stop != nullptr && stop->requested()) {
    return std::unexpected(TransportError{transport_error::ConnectionFailed{StreamIoError::stopped().text}});
  }
  // The relative time-out becomes one fixed deadline here, before any lookup or attempt, so it is
  // not granted anew for each address.
  auto stream = connect_to(endpoint, stream_deadline_after(timeout, stop));
  if (stream) return std::move(*stream);
  // A passed deadline is the one failure with a type of its own; the rest, a stop included, is
  // told apart by its text alone.
  if (stream.error().timed_out()) return std::unexpected(TransportError{transport_error::ConnectionTimedOut{}});
  return std::unexpected(TransportError{transport_error::ConnectionFailed{std::move(stream.error().text)}});
}

// Converts the resolver's binary addresses to text in the order they came, without removing
// duplicates.
std::expected<std::vector<ResolvedAddress>, StreamIoError> resolve_stream_addresses(std::string host, std::string port,
                                                                                   const StreamDeadline& deadline) {
  auto resolved = resolve_within(std::move(host), std::move(port), deadline);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  std::vector<ResolvedAddress> out;
  for (const auto& [storage, size] : *resolved) {
    // INET6_ADDRSTRLEN has room for the longest text of either family with its terminator, so one
    // buffer serves both.
    char ip[INET6_ADDRSTRLEN] = {};
    std::uint16_t port_number = 0;
    if (storage.ss_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
      ::inet_ntop(AF_INET, &v4->sin_addr, ip, sizeof ip);
      port_number = ntohs(v4->sin_port);
    } else if (storage.ss_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
      ::inet_ntop(AF_INET6, &v6->sin6_addr, ip, sizeof ip);
      port_number = ntohs(v6->sin6_port);
    } else {
      // An entry of another family has no IP to report. The result can therefore be empty although
      // the lookup succeeded.
      continue;
    }
    out.push_back(ResolvedAddress{ip, port_number});
  }
  return out;
}

std::expected<std::string, TransportError> connect_with_zelq(const TransportEndpoint& endpoint,
                                                             const boost::json::value& request,
                                                             std::chrono::milliseconds connect_timeout,
                                                             std::chrono::milliseconds response_timeout,
                                                             const EnvLookup& env, const StopSignal* stop) {
  return connect_with_zelq_line(endpoint, json::serialize(request), connect_timeout, response_timeout, env, stop);
}

std::expected<std::string, TransportError> connect_with_zelq_line(const TransportEndpoint& endpoint,
                                                                  std::string request_text,
                                                                  std::chrono::milliseconds connect_timeout,
                                                                  std::chrono::milliseconds response_timeout,
                                                                  const EnvLookup& env, const StopSignal* stop) {
  // The stream is a local, so each return below closes the connection, after success as well as
  // after a failure.
  auto stream = connect_endpoint(endpoint, connect_timeout, stop);
  if (!stream) return std::unexpected(std::move(stream.error()));
  const int fd = stream->native_handle();
  // Each call starts a new deadline, so the handshake, the write and the read get the full time in
  // turn. With a response time-out of 5 s, a strict Unix exchange may take 15 s after connecting,
  // any other 10 s.
  const auto within_response_time = [&] { return StreamDeadline{ConnectClock::now() + response_timeout, stop}; };
  // One reader for the whole exchange: bytes the server sends right behind its handshake reply
  // are the start of the answer.
  StreamLineReader lines(fd);
  if (stream->kind() == TransportStream::Kind::Tcp) {
    const int on = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // a failure only costs latency
  } else if (zelq_strict_mode_enabled(env)) {
    // The handshake is bounded by the response time-out, so a silent handshake server holds the
    // caller no longer than an exchange may take.
    auto session = zelq_client_handshake(fd, lines, within_response_time(), env);
    // A time-out in the handshake is also reported as ConnectionFailed; ResponseTimedOut is kept
    // for a request that was fully written.
    if (!session) {
      return std::unexpected(TransportError{
          transport_error::ConnectionFailed{fmt::format("ZELQ handshake failed: {}", session.error().message())}});
    }
  }
  std::string& line = request_text;
  // The line feed ends the request for the peer, so request_text must not contain one itself: the
  // peer would see two lines. The text was passed by value, so the caller's string is not changed.
  line.push_back('\n');
  // Writing is bounded by the response time-out as well, so a peer that never reads cannot
  // hold the caller for longer than one exchange may take.
  if (auto written = stream_write_all(fd, line, within_response_time()); !written) {
    // A time-out while writing also ends up here, as the text of WriteFailed.
    return std::unexpected(TransportError{transport_error::WriteFailed{std::move(written.error().text)}});
  }
  auto answer = lines.read_line(within_response_time(), kMaxAnswerLineBytes);
  if (!answer) {
    if (answer.error().timed_out()) return std::unexpected(TransportError{transport_error::ResponseTimedOut{}});
    // The limit stops a peer that sends without ever ending its line. The size in the message is
    // written out by hand and has to follow kMaxAnswerLineBytes if that changes.
    if (answer.error().kind == StreamIoError::Kind::TooLong) {
      return std::unexpected(TransportError{transport_error::ReadFailed{"answer line exceeds 16 MiB"}});
    }
    return std::unexpected(TransportError{transport_error::ReadFailed{std::move(answer.error().text)}});
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(answer->data());
  // Checked on the complete line, because a multi-byte character may be split between two reads.
  if (!is_valid_utf8(ByteView(bytes, answer->size()))) {
    return std::unexpected(TransportError{transport_error::ReadFailed{"stream did not contain valid UTF-8"}});
  }
  return std::move(*answer);
}

}  // namespace dravolumen::core
