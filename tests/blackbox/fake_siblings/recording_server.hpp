#pragma once

// A socket server that stands in for a sibling service in tests: it listens on a Unix socket
// or on a loopback TCP port chosen by the system, accepts on a thread of its own, runs the
// test's script (a handler) for every connection on a thread per connection, and records
// every byte each connection delivers, in order of arrival, whatever the script reads.
//
// A script talks to its peer through Connection: it reads (each read waits at most the
// server's read limit and ends early when the server stops), writes, and ends the connection
// the way the test needs: close() (orderly FIN), reset() (RST, as a crashed peer), hold()
// (keep it open, unanswered, until the peer leaves or the server stops). A connection whose
// handler returns is closed.
//
// The fakes of the sibling services (discovery, orchestrator, providers) are scripts on this
// server; a test that needs another peer writes a handler of its own.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace dravolumen::fake_siblings {

class RecordingServer;

// One accepted connection, handed to the handler on its own thread.
class Connection {
 public:
  Connection(RecordingServer& server, int fd, std::size_t index);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Position of this connection among the server's connections, from 0.
  std::size_t index() const { return index_; }
  // The server that accepted it. Handlers reach their server here, never through the fake's own
  // pointer to it: that pointer is assigned only once the server already accepts, so a
  // connection that comes at once would read it while it is being written.
  RecordingServer& server() const { return server_; }

  // The next `count` bytes without consuming them; none when the peer ends first.
  std::optional<std::string> peek(std::size_t count);
  // Exactly `count` bytes; none when the peer ends (or the limit passes) first.
  std::optional<std::string> read_exact(std::size_t count);
  // Up to and including the first `delimiter`; none when it does not come.
  std::optional<std::string> read_until(std::string_view delimiter);
  // One line with its "\n"; none when no whole line comes.
  std::optional<std::string> read_line() { return read_until("\n"); }
  // Everything until the peer closes its side (or the limit passes).
  std::string read_to_end();
  // Whatever is buffered or arrives next; empty at the end of the stream.
  std::string read_some();

  // All of `bytes`; false when the peer is gone.
  bool write(std::string_view bytes);
  // Orderly close: the peer reads the end of the stream.
  void close();
  // Closes with a reset (SO_LINGER 0): the peer's next read or write fails.
  void reset();
  // Ends the sending side only; reading goes on.
  void shutdown_write();
  // Keeps the connection open without answering, still recording what arrives, until the
  // peer closes or the server stops.
  void hold();

  // True once a read saw the end of the peer's stream.
  bool peer_closed() const { return peer_closed_; }
  bool stopping() const;

 private:
  // Reads more into buffer_; false at the end of the stream, on error, on stop or past the
  // read limit (measured from `started`).
  bool fill(std::chrono::steady_clock::time_point started);

  RecordingServer& server_;
  int fd_ = -1;
  std::size_t index_ = 0;
  std::string buffer_;  // received, not yet consumed by the script
  bool peer_closed_ = false;
};

// What a server recorded of one connection.
struct ConnectionRecord {
  std::string received;  // every byte the peer sent, in order
  bool ended = false;    // the connection is over (either side closed it)
};

class RecordingServer {
 public:
  using Handler = std::function<void(Connection&)>;

  // Reads inside a handler give up after this long without their condition met.
  static constexpr std::chrono::seconds kDefaultReadLimit{30};

  // A Unix socket at `path` (a stale file there is replaced; removed again at the end).
  static std::unique_ptr<RecordingServer> unix_socket(const std::filesystem::path& path, Handler handler);
  // Loopback TCP, 127.0.0.1 on a port the system picks, or on `port` (a peer restarted where
  // its predecessor listened).
  static std::unique_ptr<RecordingServer> tcp(Handler handler, unsigned short port = 0);

  ~RecordingServer();  // stop()
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  // Stops accepting, ends every connection (held ones included) and waits for the handlers.
  // Idempotent. The records stay readable.
  void stop();

  unsigned short port() const { return port_; }                 // TCP only
  const std::filesystem::path& path() const { return path_; }   // Unix only
  // "127.0.0.1:P" for TCP, the socket path for Unix.
  std::string address() const;

  void set_read_limit(std::chrono::milliseconds limit);
  std::chrono::milliseconds read_limit() const;

  std::size_t connection_count() const;
  std::vector<ConnectionRecord> records() const;
  // The bytes received on connection `index` so far (empty when there is no such connection).
  std::string received(std::size_t index) const;

  // Waits until `ready(records)` holds, the records changing as bytes and connections come;
  // false when `limit` passes first. Guards against hangs only: tests never time with it.
  bool wait_until(const std::function<bool(const std::vector<ConnectionRecord>&)>& ready,
                  std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  bool wait_for_connections(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Until connection `index` has ended.
  bool wait_for_end(std::size_t index, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  // Wakes the waiters of wait_until after a change the records do not show (a fake's own
  // state, e.g. a decoded call); fakes call it after updating what their predicates read.
  void notify_changed() const;

 private:
  friend class Connection;
  RecordingServer(int listen_fd, Handler handler);
  void start();
  void accept_loop();
  void record_bytes(std::size_t index, std::string_view bytes);
  void record_end(std::size_t index);

  int listen_fd_ = -1;
  unsigned short port_ = 0;
  std::filesystem::path path_;
  Handler handler_;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::chrono::milliseconds read_limit_{kDefaultReadLimit};
  std::vector<ConnectionRecord> records_;
  std::vector<std::thread> handlers_;
};

}  // namespace dravolumen::fake_siblings
