#pragma once

// A hung peer: a socket that listens and never accepts, its accept queue filled by connections
// of its own, so that a connect to it waits for as long as it lives (a Unix connect blocks; a
// TCP connect's handshake goes unanswered).

#include <filesystem>
#include <vector>

namespace dravolumen::fake_siblings {

class FullListener {
 public:
  explicit FullListener(const std::filesystem::path& path);  // throws when it cannot listen
  // On 127.0.0.1:`port` (a port a test has just let go of); throws when it cannot listen.
  explicit FullListener(unsigned short port);
  ~FullListener();
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int listener_ = -1;
  std::vector<int> queued_;  // the connections that fill the queue
};

}  // namespace dravolumen::fake_siblings
