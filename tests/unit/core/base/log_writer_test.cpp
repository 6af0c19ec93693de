#include "core/base/log_writer.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace dravolumen::core::log {
namespace log_writer_test {

using namespace std::chrono_literals;

std::shared_ptr<spdlog::sinks::stdout_color_sink_mt> plain_sink() {
  return std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::never);
}

void log_line(LogWriter& writer, std::string_view text, spdlog::level::level_enum level = spdlog::level::warn) {
  LogWriter::LineRoom room = writer.open_line();
  room.text() += text;
  room.commit(level);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The output of a writer: the read end of a pipe it writes to, read on a thread of its own
// once `release` is called (until then a writer that fills the pipe blocks, as on a reader
// that stopped), up to the end once the writer is gone.
class PipeOutput {
 public:
  PipeOutput() {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    read_end_ = ends[0];
    out_ = ::fdopen(ends[1], "w");
  }
  ~PipeOutput() {
    close_writing();
    if (reader_.joinable()) reader_.join();
    ::close(read_end_);
  }
  std::FILE* out() { return out_; }
  void release() {
    reader_ = std::thread([this] {
      char chunk[4096];
      for (ssize_t n; (n = ::read(read_end_, chunk, sizeof chunk)) > 0;) text_.append(chunk, static_cast<std::size_t>(n));
    });
  }
  // Everything written, once the writer is gone.
  std::string text() {
    close_writing();
    if (!reader_.joinable()) release();
    reader_.join();
    return text_;
  }

 private:
  void close_writing() {
    if (out_ != nullptr) std::fclose(out_);
    out_ = nullptr;
  }

  int read_end_ = -1;
  std::FILE* out_ = nullptr;
  std::thread reader_;
  std::string text_;
};

// Lines of many threads, logged at once: each thread's in its order, none lost, every one in
// the output's form, and the output in the order of the lines' times.
TEST(LogWriter, ThreadsLinesComeOutWholeInTheirOrderAndInTimeOrder) {
  constexpr int kThreads = 6;
  constexpr int kLinesEach = 1000;  // fewer than the queue holds: nothing is dropped
  PipeOutput output;
  output.release();
  {
    LogWriter writer(plain_sink(), output.out());
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&writer, t] {
        for (int i = 0; i < kLinesEach; ++i) log_line(writer, fmt::format("test::target: line t={} i={}", t, i));
      });
    }
    threads.clear();
    EXPECT_TRUE(writer.wait_idle(std::chrono::steady_clock::now() + 30s));
  }
  const std::vector<std::string> lines = lines_of(output.text());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLinesEach));
  std::vector<int> next(kThreads, 0);
  std::string previous_time;
  for (const std::string& line : lines) {
    // "2026-12-17T21:17:12.123456Z  WARN test::target: line t=3 i=17"
    ASSERT_EQ(line.size() > 34 ? line.substr(26, 7) : line, "Z  WARN") << line;
    const std::string time = line.substr(0, 26);
    EXPECT_LE(previous_time, time) << line;
    previous_time = time;
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(line.c_str() + 34, "test::target: line t=%d i=%d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(i, next[t]) << line;
    next[t] = i + 1;
  }
}

// While nobody reads the output the queues hold no more than their budget: the oldest lines
// go, a line alone over the byte budget goes at once, and once the output is read again the
// rest comes out, followed by one warning with the count of the lines dropped.
TEST(LogWriter, ABlockedOutputDropsTheOldestLinesAndSaysHowMany) {
  constexpr int kLines = 12'000;  // of 1 KiB: three times the byte budget
  const std::string padding(1000, 'p');
  PipeOutput output;
  {
    LogWriter writer(plain_sink(), output.out());
    std::vector<std::jthread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&, t] {
        for (int i = t; i < kLines; i += 3) log_line(writer, fmt::format("test::target: line i={} {}", i, padding));
      });
    }
    threads.clear();
    log_line(writer, "test::target: alone " + std::string(kLogQueueBytes + 1, 'x'));
    output.release();
    EXPECT_TRUE(writer.wait_idle(std::chrono::steady_clock::now() + 30s));
  }
  const std::vector<std::string> lines = lines_of(output.text());
  ASSERT_FALSE(lines.empty());
  std::size_t written = 0;
  bool newest = false;
  for (std::size_t n = 0; n + 1 < lines.size(); ++n) {
    int i = -1;
    ASSERT_EQ(std::sscanf(lines[n].c_str() + 34, "test::target: line i=%d", &i), 1) << lines[n].substr(0, 80);
    newest = newest || i == kLines - 1;
    ++written;
  }
  EXPECT_TRUE(newest) << "the newest line is kept";
  EXPECT_LT(written * 1024, 2 * kLogQueueBytes + 128 * 1024) << "what the queues held, and the batch in hand";
  const std::string said = fmt::format(" WARN dravo_lumen_core::log: log lines dropped while the output was blocked dropped={}",
                                       kLines + 1 - written);
  EXPECT_EQ(lines.back().substr(26), "Z " + said);
}

}  // namespace log_writer_test
}  // namespace dravolumen::core::log
