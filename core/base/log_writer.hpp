#pragma once

// The server's log output: every thread queues its lines in a queue of its own, and one thread
// takes them all, in time order, formats and writes them, so that a request never waits for
// standard output and callers on many cores share no lock: only the one counter of what is
// queued, and the writer's wake-up flag beside it, which they read. The queues together are bounded in lines and in bytes, as a line may be long (a
// message with a peer's text in it, many fields) and a reader that stopped must not make the
// service hold what it would not read: a line that would pass either bound drops the oldest
// queued lines of any thread until it fits (or itself, when it alone is over the byte budget)
// and counts them; once the writer has caught up after lines were dropped, it writes one WARN
// "log lines dropped while the output was blocked" (dropped). The writer flushes after each
// batch it takes (so a line, WARN and ERROR included, is out at most a batch wait after it was
// logged), never per line.
//
// A line does not wake the writer: while lines keep coming the writer takes them in batches,
// at most kLogBatchWait apart, so a request adds no system call and no thread switch for its
// lines. Only a writer that found nothing queued after such a wait sleeps until the next line
// wakes it, so an idle service does not wake at all.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <climits>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "core/base/owned_thread.hpp"

namespace dravolumen::core::log {

constexpr std::size_t kLogQueueLines = 8192;
// 4 MiB: a full queue of ordinary lines (a few hundred bytes each) fits in it, and what a
// stopped reader leaves queued stays small beside the store's budget.
constexpr std::size_t kLogQueueBytes = std::size_t{4} << 20;
constexpr std::chrono::milliseconds kLogBatchWait{2};
// The slots a thread's queue keeps once its lines are written, unless it held more at once: a
// loop of a busy server logs a few dozen lines between two batches, and a burst that grew the
// queue gives the rest back.
constexpr std::size_t kLogKeptSlots = 1024;

// The level as the line shows it after the time, upper case and padded to five columns.
std::string_view level_column(spdlog::level::level_enum level);

// One queued line: the call's time and level, its text after the level ("target: message
// key=value …") in a buffer its slot keeps for the next line.
struct LogLine {
  spdlog::log_clock::time_point time;
  spdlog::level::level_enum level = spdlog::level::info;
  std::string text;
};

// A first-in first-out ring of lines that doubles when full; a slot's text keeps its room for
// the next line it holds, up to kLogSlotKeptBytes.
class LogLineRing {
 public:
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  std::size_t bytes() const { return bytes_; }
  LogLine& front() { return slots_[head_]; }
  LogLine& at(std::size_t i) { return slots_[(head_ + i) & (slots_.size() - 1)]; }
  // Takes the first line out; returns the bytes its text held.
  std::size_t pop_front();
  // The slot after the last line, its text empty, the ring grown first when it is full; `push`
  // makes it the last line. Valid until the ring is changed otherwise.
  LogLine& room();
  void push();
  // Moves `other`'s lines behind this ring's, in their order.
  void append_from(LogLineRing& other);
  // An empty ring gives back its slots beyond `kept`, or beyond twice the lines it held at
  // once since it was last asked.
  void keep_at_most(std::size_t kept);

 private:
  void grow();

  std::vector<LogLine> slots_;  // a power of two of them, or none
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
  std::size_t most_ = 0;  // lines held at once since the last keep_at_most
};

// Writes lines as the server's output shows them, without a formatter per line: the date and
// clock up to the second change once a second, so that part is made once a second and kept; a
// line adds its microseconds, its level and its text.
class LogLineStamp {
 public:
  void append(const LogLine& line, std::string& out);

 private:
  std::int64_t second_ = INT64_MIN;
  std::string prefix_;  // "2026-12-17T21:17:12."
};

class LogWriter {
  struct ThreadLines;

 public:
  // `inner` writes coloured lines to a terminal; anything else gets a batch's lines formatted
  // together and written to `out` at once, one system call a batch where the sink makes one a
  // line. `out` is standard output but in tests.
  explicit LogWriter(std::shared_ptr<spdlog::sinks::stdout_color_sink_mt> inner, std::FILE* out = stdout);
  ~LogWriter();  // what is queued is written first
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // The calling thread's room for its next line: the line is made in place, in the slot the
  // writer will read it from, while the thread's own queue is held (which only the writer's
  // take of a batch waits on). Nothing is queued unless it is committed.
  class LineRoom {
   public:
    LineRoom(LineRoom&&) = delete;
    ~LineRoom();
    // Empty: the caller appends "target: message key=value …".
    std::string& text() { return *text_; }
    // Queues the text as a line of `level`, stamped now; at most once.
    void commit(spdlog::level::level_enum level);

   private:
    friend class LogWriter;
    LineRoom(LogWriter& writer, ThreadLines* lines);

    LogWriter& writer_;
    ThreadLines* lines_;  // null: the writer has no thread and the line is written at once
    std::string* text_;
    bool committed_ = false;
  };
  LineRoom open_line();

  // Waits until every line committed so far has been written, and the drops said, at most
  // until `until`.
  bool wait_idle(std::chrono::steady_clock::time_point until);

 private:
  // Lines and bytes queued, packed in one word so that a line reserves both with one atomic
  // addition: bytes in the low kByteBits bits, lines above.
  static constexpr unsigned kByteBits = 40;
  static constexpr std::uint64_t kOneLine = std::uint64_t{1} << kByteBits;
  static bool over_budget(std::uint64_t queued) {
    return (queued >> kByteBits) > kLogQueueLines || (queued & (kOneLine - 1)) > kLogQueueBytes;
  }

  ThreadLines& thread_lines();
  void trim();
  void wake();
  void run();
  std::size_t write_queued();
  bool report_drops();
  std::size_t write_batch(spdlog::log_clock::time_point cut, std::size_t& held);
  void put(const LogLine& line);  // formats the line into the output's next piece
  void flush_out();
  void write_direct(const LogLine& line);
  // Nothing queued, held or being written, and every drop said; under mutex_.
  bool idle() const;
  void notify_if_idle();

  const std::uint64_t id_;
  std::shared_ptr<spdlog::sinks::stdout_color_sink_mt> inner_;
  std::FILE* const out_;
  const bool per_line_;

  // The callers' side: the one word they all touch, and the wake-up flag beside it.
  alignas(64) std::atomic<std::uint64_t> queued_{0};
  std::atomic<bool> asleep_{false};  // the writer waits for a line's wake-up
  std::atomic<std::size_t> dropped_{0};

  std::mutex registry_mutex_;  // before any queue's mutex
  std::vector<std::shared_ptr<ThreadLines>> registry_;
  std::atomic<std::uint64_t> registry_version_{0};
  std::mutex trim_mutex_;  // one caller drops lines at a time, before the registry's mutex
  std::mutex direct_mutex_;  // no writer thread: lines are written under it

  // The writer's side.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;  // nothing queued, nothing being written, every drop said
  std::size_t reported_ = 0;      // under mutex_
  std::size_t held_ = 0;          // under mutex_: taken lines kept for the next batch
  spdlog::log_clock::time_point held_until_ = spdlog::log_clock::time_point::min();  // the newest of them
  bool writing_ = false;          // under mutex_: the writer holds lines it has not written
  bool stopping_ = false;         // under mutex_
  bool direct_ = false;           // no writer thread: commit writes
  std::vector<std::shared_ptr<ThreadLines>> rings_;  // the writer's copy of the registry
  std::uint64_t rings_version_ = 0;
  std::vector<LogLineRing*> batch_;  // the taken queues holding lines
  LogLineStamp stamp_;
  std::string text_;                 // a piece of a batch's formatted lines
  OwnedThread thread_;               // last: joined before the rest goes
};

}  // namespace dravolumen::core::log
