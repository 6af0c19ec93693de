#pragma once

// A one-thread test peer for the connect-and-call routine and the push clients: it listens on
// a Unix socket (a file path or an abstract name) or on a loopback TCP port, and for each
// connection reads one request line, records it and answers with the scripted bytes (nothing
// at all for a silent peer, which then holds the connection until the server stops).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/clients/discovery_registry.hpp"

namespace dravolumen::core::testing {

// What the peer does with each connection.
struct LineScript {
  std::string reply = "{\"jsonrpc\":\"2.0\",\"result\":true,\"id\":1}\n";
  // Each connection takes the first of these instead of `reply`, while there are any
  // (LineServer::push_reply adds more).
  std::deque<std::string> replies;
  bool silent = false;       // read the request, never answer
  bool read_request = true;  // false: answer at once, before any request byte
  int delay_ms = 0;          // wait this long before answering
};

class LineServer {
 public:
  using Script = LineScript;

  // A Unix socket at `path` (a leading NUL makes it an abstract name).
  static std::unique_ptr<LineServer> unix_socket(std::string path, Script script = {}) {
    auto server = std::unique_ptr<LineServer>(new LineServer(std::move(script)));
    server->fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (path[0] == '\0' ? 0 : 1));
    if (path[0] != '\0') std::filesystem::remove(path);
    EXPECT_EQ(::bind(server->fd_, reinterpret_cast<sockaddr*>(&address), length), 0) << std::strerror(errno);
    server->endpoint_ = endpoint::Uds{path};
    server->start();
    return server;
  }

  // Loopback TCP on a free port.
  static std::unique_ptr<LineServer> tcp(Script script = {}) {
    auto server = std::unique_ptr<LineServer>(new LineServer(std::move(script)));
    server->fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(server->fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    ::getsockname(server->fd_, reinterpret_cast<sockaddr*>(&address), &size);
    server->endpoint_ = endpoint::Tcp{"127.0.0.1", ntohs(address.sin_port)};
    server->start();
    return server;
  }

  ~LineServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    if (const auto* uds = std::get_if<endpoint::Uds>(&endpoint_); uds && !uds->path.empty() && uds->path[0] != '\0') {
      std::error_code ec;
      std::filesystem::remove(uds->path, ec);
    }
  }

  const TransportEndpoint& endpoint() const { return endpoint_; }

  // The request bytes of every connection so far, in order of arrival.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t connections() const { return connections_.load(); }

  // The reply of a connection still to come, after those already queued.
  void push_reply(std::string reply) {
    std::lock_guard lock(mutex_);
    script_.replies.push_back(std::move(reply));
  }

  // Waits (bounded) until `n` requests have arrived.
  bool wait_for(std::size_t n) const {
    for (int i = 0; i < 500; ++i) {
      if (requests().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  explicit LineServer(Script script) : script_(std::move(script)) {}

  void start() {
    EXPECT_EQ(::listen(fd_, 64), 0);
    thread_ = std::thread([this] { run(); });
  }

  void run() {
    std::vector<int> held;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ++connections_;
      std::string request;
      if (script_.read_request) {
        char c;
        while (request.find('\n') == std::string::npos) {
          pollfd q{client, POLLIN, 0};
          if (::poll(&q, 1, 2000) <= 0) break;
          const ssize_t n = ::recv(client, &c, 1, 0);
          if (n <= 0) break;
          request.push_back(c);
        }
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      if (script_.silent) {
        held.push_back(client);
        continue;
      }
      if (script_.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(script_.delay_ms));
      std::string reply = script_.reply;
      {
        std::lock_guard lock(mutex_);
        if (!script_.replies.empty()) {
          reply = std::move(script_.replies.front());
          script_.replies.pop_front();
        }
      }
      if (!reply.empty()) (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(client);
    }
    for (int fd : held) ::close(fd);
  }

  Script script_;
  int fd_ = -1;
  TransportEndpoint endpoint_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

// A socket path under the temporary directory, unique per call.
inline std::string temp_socket_path(std::string_view stem) {
  static std::atomic<int> counter{0};
  return (std::filesystem::temp_directory_path() /
          (std::string(stem) + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".sock"))
      .string();
}

}  // namespace dravolumen::core::testing
