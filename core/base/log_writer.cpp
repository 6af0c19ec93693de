#include "core/base/log_writer.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <utility>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/details/os.h>

#include "core/base/log.hpp"
#include "core/base/log_targets.hpp"

namespace dravolumen::core::log {
namespace {

// A slot keeps the room of a line up to this size for the next line it holds (an ordinary line
// fits); a longer line's room goes back to the allocator once it is written.
constexpr std::size_t kLogSlotKeptBytes = 512;
// A thread's queue starts with this many slots, and doubles as it needs.
constexpr std::size_t kLogFirstSlots = 16;
// A batch is written in pieces of about this size, so that its text never holds a whole batch.
constexpr std::size_t kLogWriteChunkBytes = 64 * 1024;

spdlog::details::log_msg message_of(const LogLine& line) {
  return spdlog::details::log_msg(line.time, spdlog::source_loc{}, "dravolumen", line.level,
                                  spdlog::string_view_t(line.text.data(), line.text.size()));
}

}  // namespace

std::string_view level_column(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return " INFO";
    case spdlog::level::warn: return " WARN";
    case spdlog::level::err: return "ERROR";
    default: return "INFO ";
  }
}

std::size_t LogLineRing::pop_front() {
  LogLine& line = slots_[head_];
  const std::size_t size = line.text.size();
  bytes_ -= size;
  line.text.clear();
  if (line.text.capacity() > kLogSlotKeptBytes) std::string().swap(line.text);
  head_ = (head_ + 1) & (slots_.size() - 1);
  --count_;
  return size;
}

LogLine& LogLineRing::room() {
  if (count_ == slots_.size()) grow();
  return slots_[(head_ + count_) & (slots_.size() - 1)];
}

void LogLineRing::push() {
  bytes_ += slots_[(head_ + count_) & (slots_.size() - 1)].text.size();
  ++count_;
  most_ = std::max(most_, count_);
}

void LogLineRing::append_from(LogLineRing& other) {
  for (; !other.empty(); other.pop_front()) {
    LogLine& line = room();
    LogLine& from = other.front();
    line.time = from.time;
    line.level = from.level;
    line.text.swap(from.text);  // `from` keeps the empty room
    push();
  }
  other.bytes_ = 0;
}

void LogLineRing::keep_at_most(std::size_t kept) {
  // A ring that held many lines this time keeps room for as many again (a thread that logs
  // fast does so between every two batches), and gives back the rest: no more than the queue's
  // budget of lines is queued at a time.
  kept = std::max(kept, std::bit_ceil(2 * most_));
  most_ = 0;
  if (count_ != 0 || slots_.size() <= kept) return;
  // The kept slots keep the room of their texts too, so that a ring that grows again at once
  // allocates only for slots it did not keep.
  slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(kept), slots_.end());
  slots_.shrink_to_fit();
  head_ = 0;
}

void LogLineRing::grow() {
  std::vector<LogLine> bigger(std::max(kLogFirstSlots, 2 * slots_.size()));
  // The lines in their order, then the free slots with the room their texts keep.
  for (std::size_t i = 0; i < slots_.size(); ++i) bigger[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
  slots_.swap(bigger);
  head_ = 0;
}

void LogLineStamp::append(const LogLine& line, std::string& out) {
  const auto since_epoch = line.time.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  if (seconds.count() != second_) {
    second_ = seconds.count();
    const std::tm tm = spdlog::details::os::gmtime(spdlog::log_clock::to_time_t(line.time));
    prefix_.clear();
    fmt::format_to(std::back_inserter(prefix_), "{}-{:02}-{:02}T{:02}:{:02}:{:02}.", tm.tm_year + 1900,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  out += prefix_;
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch) -
                      std::chrono::duration_cast<std::chrono::microseconds>(seconds);
  char digits[6];
  auto fraction = static_cast<unsigned>(micros.count());
  for (int i = 5; i >= 0; --i, fraction /= 10) digits[i] = static_cast<char>('0' + fraction % 10);
  out.append(digits, 6);
  out += "Z ";
  out += level_column(line.level);
  out += ' ';
  out += line.text;
  out += spdlog::details::os::default_eol;
}

// A thread's lines: `queued` is the thread's and the writer's under `mutex` (the thread adds,
// the writer takes the whole ring by a swap, a caller over the budget drops its oldest line);
// `taken` is the writer's alone, the lines of its current batch, empty between batches.
struct LogWriter::ThreadLines {
  std::mutex mutex;
  LogLineRing queued;
  LogLineRing taken;
  std::atomic<bool> retired{false};  // the thread has ended: gone from the registry once empty
};

namespace {
// Tells writers apart where a thread keeps its queue (a new writer may take a gone one's
// address): the server makes one, tests a few.
std::atomic<std::uint64_t> log_writers_made{0};
}  // namespace

LogWriter::LogWriter(std::shared_ptr<spdlog::sinks::stdout_color_sink_mt> inner, std::FILE* out)
    : id_(log_writers_made.fetch_add(1) + 1), inner_(std::move(inner)), out_(out), per_line_(inner_->should_color()) {
  auto thread = OwnedThread::start(ThreadKind::LogWriter, [this](std::stop_token) { run(); });
  if (thread) {
    thread_ = std::move(*thread);
    return;
  }
  // Without a thread of its own every line is written by the thread that logs it.
  direct_ = true;
  const std::string text = fmt::format("{}: log writer not started, lines are written as they come error=\"{}\"",
                                       kLogOutput.target(), thread.error().message());
  inner_->log(spdlog::details::log_msg("dravolumen", spdlog::level::warn, text));
  inner_->flush();
}

LogWriter::~LogWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

LogWriter::ThreadLines& LogWriter::thread_lines() {
  // The thread's queue, made and registered at its first line. The registry shares it, so that
  // lines the thread left behind are written after it ended.
  struct Mine {
    std::uint64_t writer = 0;
    std::shared_ptr<ThreadLines> lines;
    ~Mine() {
      if (lines) lines->retired.store(true, std::memory_order_release);
    }
  };
  thread_local Mine mine;
  if (mine.writer != id_) {
    if (mine.lines) mine.lines->retired.store(true, std::memory_order_release);
    mine.lines = std::make_shared<ThreadLines>();
    mine.writer = id_;
    std::lock_guard lock(registry_mutex_);
    registry_.push_back(mine.lines);
    registry_version_.fetch_add(1, std::memory_order_release);
  }
  return *mine.lines;
}

LogWriter::LineRoom LogWriter::open_line() { return LineRoom(*this, direct_ ? nullptr : &thread_lines()); }

LogWriter::LineRoom::LineRoom(LogWriter& writer, ThreadLines* lines) : writer_(writer), lines_(lines) {
  if (lines_ == nullptr) {
    thread_local std::string direct_text;
    direct_text.clear();
    text_ = &direct_text;
    return;
  }
  lines_->mutex.lock();
  text_ = &lines_->queued.room().text;
}

LogWriter::LineRoom::~LineRoom() {
  if (lines_ == nullptr || committed_) return;
  text_->clear();
  lines_->mutex.unlock();
}

void LogWriter::LineRoom::commit(spdlog::level::level_enum level) {
  committed_ = true;
  const auto time = spdlog::log_clock::now();
  if (lines_ == nullptr) {
    writer_.write_direct(LogLine{time, level, std::move(*text_)});
    return;
  }
  LogLine* line = &lines_->queued.room();
  line->time = time;
  line->level = level;
  const std::size_t size = line->text.size();
  if (size > kLogQueueBytes) {  // alone over the budget: dropped, and said
    line->text.clear();
    std::string().swap(line->text);
    lines_->mutex.unlock();
    writer_.dropped_.fetch_add(1);
    if (writer_.asleep_.load()) writer_.wake();  // to say it
    return;
  }
  const std::uint64_t reserved = kOneLine | size;
  if (over_budget(writer_.queued_.fetch_add(reserved) + reserved)) {
    // The oldest lines make room, whoever's they are; the queue is let go meanwhile, so the
    // text waits outside it.
    std::string text = std::move(line->text);
    lines_->mutex.unlock();
    writer_.trim();
    lines_->mutex.lock();
    line = &lines_->queued.room();
    line->time = time;
    line->level = level;
    line->text = std::move(text);
  }
  lines_->queued.push();
  lines_->mutex.unlock();
  // Ordered after the reservation above: a writer that saw nothing queued before it slept is
  // seen asleep here.
  if (writer_.asleep_.load()) writer_.wake();
}

void LogWriter::trim() {
  std::lock_guard trimming(trim_mutex_);
  std::lock_guard registry(registry_mutex_);
  while (over_budget(queued_.load())) {
    ThreadLines* oldest = nullptr;
    spdlog::log_clock::time_point oldest_time{};
    for (const auto& lines : registry_) {
      std::lock_guard lock(lines->mutex);
      if (lines->queued.empty()) continue;
      if (oldest == nullptr || lines->queued.front().time < oldest_time) {
        oldest = lines.get();
        oldest_time = lines->queued.front().time;
      }
    }
    // Nothing queued: the rest is the batch being written and lines about to be queued, which
    // the budget holds again once they are.
    if (oldest == nullptr) return;
    std::lock_guard lock(oldest->mutex);
    if (oldest->queued.empty()) continue;  // taken by the writer meanwhile
    queued_.fetch_sub(kOneLine | oldest->queued.pop_front());
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }
}

void LogWriter::wake() {
  {
    std::lock_guard lock(mutex_);
    if (!asleep_.exchange(false)) return;
  }
  wake_.notify_one();
}

void LogWriter::write_direct(const LogLine& line) {
  std::lock_guard lock(direct_mutex_);
  inner_->log(message_of(line));
  inner_->flush();
}

bool LogWriter::idle() const {
  return !writing_ && held_ == 0 && queued_.load() == 0 && dropped_.load(std::memory_order_relaxed) == reported_;
}

bool LogWriter::wait_idle(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mutex_);
  return idle_.wait_until(lock, until, [this] { return idle(); });
}

void LogWriter::notify_if_idle() {
  {
    std::lock_guard lock(mutex_);
    if (!idle()) return;
  }
  idle_.notify_all();
}

void LogWriter::run() {
  bool found_lines = true;  // at the last batch
  auto next_batch = std::chrono::steady_clock::now();
  while (true) {
    next_batch = std::chrono::steady_clock::now() + kLogBatchWait;
    if (const std::size_t lines = write_queued(); lines != 0) {
      found_lines = true;
      notify_if_idle();
      // A small batch: the next one a batch wait after this one began, as taking it sooner
      // would only make smaller batches. After a large one at once, so that the queues keep
      // no more slots than they keep between batches.
      if (lines < kLogKeptSlots / 2) {
        std::unique_lock lock(mutex_);
        wake_.wait_until(lock, next_batch, [this] { return stopping_; });
      }
      continue;
    }
    if (report_drops()) continue;
    notify_if_idle();
    std::unique_lock lock(mutex_);
    if (held_ != 0) found_lines = true;  // written at the next batch
    if (stopping_ && held_ == 0) return;
    if (found_lines) {
      found_lines = false;
      wake_.wait_until(lock, next_batch, [this] { return stopping_; });
      continue;
    }
    asleep_.store(true);
    // Ordered before the check: a line reserved after it sees the writer asleep and wakes it.
    if (queued_.load() != 0 || dropped_.load() != reported_) {
      asleep_.store(false);
      found_lines = true;
      continue;
    }
    wake_.wait(lock, [this] { return !asleep_.load() || stopping_; });
    asleep_.store(false);
  }
}

// Takes every thread's queued lines and writes those made before it began, merged in the
// order they were made, each thread's in its own order; returns how many it wrote. A line
// made while the queues were being taken may be in a queue taken before it and newer than a
// line of a queue taken after: it is held for the next batch, so that batches do not
// interleave and the output stays in the order of its lines' times.
std::size_t LogWriter::write_queued() {
  if (const std::uint64_t version = registry_version_.load(std::memory_order_acquire); version != rings_version_) {
    std::lock_guard lock(registry_mutex_);
    rings_ = registry_;
    rings_version_ = registry_version_.load(std::memory_order_relaxed);
  }
  {
    std::lock_guard lock(mutex_);
    writing_ = true;
  }
  // Every line made before `cut` is in its queue by the time the queue is taken: a line is
  // stamped and queued under its queue's mutex. Lines held from the last batch are written in
  // this one whatever the clock did meanwhile (a clock set back would hold them as long).
  // (A line stamped as the clock is read here is stamped no sooner than it is: it may be made
  // after its queue was taken, and so is held.)
  const auto cut = std::max(spdlog::log_clock::now() - spdlog::log_clock::duration{1}, held_until_);
  batch_.clear();
  std::uint64_t taken = 0;
  bool retired = false;
  for (const auto& lines : rings_) {
    retired = retired || lines->retired.load(std::memory_order_acquire);
    {
      std::lock_guard lock(lines->mutex);
      if (!lines->queued.empty()) {
        taken += kOneLine * lines->queued.size() + lines->queued.bytes();
        if (lines->taken.empty()) {
          std::swap(lines->queued, lines->taken);
        } else {
          lines->taken.append_from(lines->queued);
        }
      }
    }
    if (!lines->taken.empty()) batch_.push_back(&lines->taken);
  }
  if (taken != 0) queued_.fetch_sub(taken);
  std::size_t held = 0;
  const std::size_t written = batch_.empty() ? 0 : write_batch(cut, held);
  if (retired) {
    // An ended thread's queue goes once its lines are written; the registry may have grown
    // since the copy was made, so the registry itself is pruned.
    std::lock_guard lock(registry_mutex_);
    std::erase_if(registry_, [](const std::shared_ptr<ThreadLines>& lines) {
      std::lock_guard queue(lines->mutex);
      return lines->retired.load(std::memory_order_acquire) && lines->queued.empty() && lines->taken.empty();
    });
    registry_version_.fetch_add(1, std::memory_order_release);
  }
  {
    std::lock_guard lock(mutex_);
    writing_ = false;
    held_ = held;
  }
  return written;
}

// Writes the taken lines made before `cut`, oldest first, and counts those left in `held`.
std::size_t LogWriter::write_batch(spdlog::log_clock::time_point cut, std::size_t& held) {
  const auto next = [this, cut]() -> LogLineRing* {
    LogLineRing* first = nullptr;
    for (LogLineRing* ring : batch_) {
      if (!ring->empty() && (first == nullptr || ring->front().time < first->front().time)) first = ring;
    }
    return first != nullptr && first->front().time <= cut ? first : nullptr;
  };
  std::size_t written = 0;
  for (LogLineRing* ring = next(); ring != nullptr; ring = next(), ++written) {
    put(ring->front());
    ring->pop_front();
  }
  flush_out();
  held_until_ = spdlog::log_clock::time_point::min();
  for (LogLineRing* ring : batch_) {
    held += ring->size();
    for (std::size_t i = 0; i < ring->size(); ++i) held_until_ = std::max(held_until_, ring->at(i).time);
    ring->keep_at_most(kLogKeptSlots);
  }
  return written;
}

void LogWriter::put(const LogLine& line) {
  if (per_line_) {
    inner_->log(message_of(line));
    return;
  }
  stamp_.append(line, text_);
  if (text_.size() >= kLogWriteChunkBytes) {
    std::fwrite(text_.data(), 1, text_.size(), out_);
    text_.clear();
  }
}

void LogWriter::flush_out() {
  if (per_line_) {
    inner_->flush();
    return;
  }
  std::fwrite(text_.data(), 1, text_.size(), out_);
  std::fflush(out_);
  text_.clear();
  if (text_.capacity() > 2 * kLogWriteChunkBytes) std::string().swap(text_);
}

// Says the lines dropped since the last report; false when there were none.
bool LogWriter::report_drops() {
  std::size_t dropped = 0;
  {
    std::lock_guard lock(mutex_);
    const std::size_t now = dropped_.load(std::memory_order_relaxed);
    if (now == reported_) return false;
    dropped = now - reported_;
    reported_ = now;
    writing_ = true;
  }
  const std::string line = render("log lines dropped while the output was blocked", {{"dropped", dropped}});
  put(LogLine{spdlog::log_clock::now(), spdlog::level::warn, fmt::format("{}: {}", kLogOutput.target(), line)});
  flush_out();
  {
    std::lock_guard lock(mutex_);
    writing_ = false;
  }
  notify_if_idle();
  return true;
}

}  // namespace dravolumen::core::log
