// The README's shell examples, run as a reader would paste them, against the real executable.
//
// How README.md marks what is run (any section may use it):
//   - the line `<!-- run -->` right before a ```sh fence: that block is run;
//   - a ```text block right after a run block (only blank lines between) is what the block
//     prints, standard output and standard error together: line by line, where "…" stands for
//     any run of characters within a line. A run block without one is run but its output is not
//     compared.
// All run blocks go, in their order, into one bash script with `set -e` (the first command that
// fails stops it), so a block sees the variables and background jobs of the blocks before it. It
// runs in a fresh working directory, with `dravolumen` on PATH, XDG_RUNTIME_DIR a fresh
// directory, and the ports 9400 and 9401 replaced by two free ones. Whatever it leaves running is
// sent SIGTERM at the end and then killed with its process group.

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "blackbox/blackbox_support.hpp"

namespace dravolumen::blackbox {
namespace readme_blackbox_test {

constexpr std::string_view kAnyText = "\u2026";

struct RunBlock {
  std::size_t line = 0;  // of the opening fence, counted from 1
  std::string script;
  std::optional<std::string> expected;
};

// The run blocks of a Markdown text and the output each shows.
std::vector<RunBlock> run_blocks(const std::string& markdown) {
  std::vector<std::string> lines;
  std::istringstream in(markdown);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The body of the fenced block opening at `at` with `info`, and the index after its closing fence.
  const auto fenced = [&](std::size_t at, std::string_view info) -> std::optional<std::pair<std::string, std::size_t>> {
    if (at >= lines.size() || lines[at] != "```" + std::string(info)) return std::nullopt;
    std::string body;
    for (std::size_t i = at + 1; i < lines.size(); ++i) {
      if (lines[i] == "```") return std::make_pair(body, i + 1);
      body += lines[i] + "\n";
    }
    return std::nullopt;
  };
  std::vector<RunBlock> blocks;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != "<!-- run -->") continue;
    auto script = fenced(i + 1, "sh");
    if (!script) {
      ADD_FAILURE() << "README line " << i + 1 << ": <!-- run --> not followed by a ```sh block";
      continue;
    }
    RunBlock block{i + 2, script->first, std::nullopt};
    std::size_t next = script->second;
    while (next < lines.size() && lines[next].empty()) ++next;
    if (auto shown = fenced(next, "text")) block.expected = shown->first;
    blocks.push_back(std::move(block));
  }
  return blocks;
}

// Whether `line` reads as `pattern`, each "…" of which stands for any run of characters.
bool line_matches(std::string_view line, std::string_view pattern) {
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0;;) {
    const std::size_t any = pattern.find(kAnyText, at);
    pieces.push_back(pattern.substr(at, any == std::string_view::npos ? std::string_view::npos : any - at));
    if (any == std::string_view::npos) break;
    at = any + kAnyText.size();
  }
  if (pieces.size() == 1) return line == pattern;
  if (!line.starts_with(pieces.front()) || line.size() < pieces.front().size() + pieces.back().size() ||
      !line.ends_with(pieces.back())) {
    return false;
  }
  std::size_t at = pieces.front().size();
  const std::size_t end = line.size() - pieces.back().size();
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    const std::size_t found = line.substr(0, end).find(pieces[i], at);
    if (found == std::string_view::npos) return false;
    at = found + pieces[i].size();
  }
  return at <= end;
}

std::vector<std::string> text_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

::testing::AssertionResult output_reads_as(const std::string& out, const std::string& expected) {
  const auto got = text_lines(out);
  const auto want = text_lines(expected);
  bool same = got.size() == want.size();
  for (std::size_t i = 0; same && i < got.size(); ++i) same = line_matches(got[i], want[i]);
  if (same) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "printed:\n" << out << "README shows:\n" << expected;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string block_marker(std::size_t index) { return "@@readme-block-" + std::to_string(index) + "@@"; }

TEST(ReadmeBlocks, FindsRunBlocksAndTheOutputTheyShow) {
  const std::string markdown =
      "intro\n<!-- run -->\n```sh\necho one\n```\n\n```text\none\n```\n"
      "```sh\necho not run\n```\n"
      "<!-- run -->\n```sh\ntrue\n```\nprose between\n```text\nnot its output\n```\n";
  const auto blocks = run_blocks(markdown);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].line, 3u);
  EXPECT_EQ(blocks[0].script, "echo one\n");
  EXPECT_EQ(blocks[0].expected, "one\n");
  EXPECT_EQ(blocks[1].script, "true\n");
  EXPECT_EQ(blocks[1].expected, std::nullopt);
}

TEST(ReadmeBlocks, AnEllipsisStandsForAnyTextWithinALine) {
  const struct {
    std::string_view line, pattern;
    bool matches;
  } cases[] = {
      {"abc", "abc", true},
      {"abc", "abd", false},
      {R"({"uptime_s":12})", R"({"uptime_s":…})", true},
      {R"({"uptime_s":12})", R"({"uptime_s":…,"x":1})", false},
      {"a-b-c", "a…b…c", true},
      {"ac", "a…b…c", false},
      {"aXbYc", "…b…", true},
      {"ab", "a…b…b", false},
      {"", "…", true},
  };
  for (const auto& c : cases) EXPECT_EQ(line_matches(c.line, c.pattern), c.matches) << c.line << " / " << c.pattern;
}

TEST(Readme, EveryRunBlockAnswersAsTheReadmeShows) {
  std::ifstream file(DRAVOLUMEN_README);
  ASSERT_TRUE(file) << DRAVOLUMEN_README;
  std::stringstream text;
  text << file.rdbuf();
  const std::vector<RunBlock> blocks = run_blocks(text.str());
  // The manual's own requests are among them.
  std::string all;
  for (const auto& block : blocks) all += block.script;
  for (const std::string_view needed : {"socat", "curl", "dravolumen client"}) {
    EXPECT_NE(all.find(needed), std::string::npos) << needed;
  }

  TempDir work;
  TempDir runtime;
  TempDir bin;
  std::filesystem::create_symlink(DRAVOLUMEN_EXECUTABLE, bin.path() / "dravolumen");
  HeldPort binrpc(false);
  HeldPort jsonrpc(false);
  std::string script = "set -e\nexec 2>&1\ncd " + work.path().string() + "\n";
  const auto with_ports = [&](const std::string& text) {
    return replace_all(replace_all(text, "9401", std::to_string(jsonrpc.port())), "9400",
                       std::to_string(binrpc.port()));
  };
  for (std::size_t i = 0; i < blocks.size(); ++i) script += "echo '" + block_marker(i) + "'\n" + with_ports(blocks[i].script);
  script += "echo '" + block_marker(blocks.size()) + "'\n" +
            "for job in $(jobs -p); do kill \"$job\" 2>/dev/null || true; done\nwait || true\n";
  const Env env = {{"PATH", bin.path().string() + ":/usr/bin:/bin"},
                   {"XDG_RUNTIME_DIR", runtime.path().string()},
                   {"HOME", work.path().string()},
                   {"LANG", "C.UTF-8"}};
  const RunResult run = run_program_group({"/bin/bash", "-c", script}, env, std::chrono::seconds(120));

  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const std::string begin = block_marker(i) + "\n";
    const std::string end = block_marker(i + 1) + "\n";
    const std::size_t from = run.out.find(begin);
    const std::size_t to = run.out.find(end);
    if (from == std::string::npos || to == std::string::npos) {
      ADD_FAILURE() << "README line " << blocks[i].line << ": the script stopped in this block (status "
                    << run.status << "):\n"
                    << blocks[i].script << "it printed:\n"
                    << (from == std::string::npos ? "" : run.out.substr(from + begin.size()));
      break;
    }
    const std::string out = run.out.substr(from + begin.size(), to - from - begin.size());
    if (blocks[i].expected) {
      EXPECT_TRUE(output_reads_as(out, with_ports(*blocks[i].expected))) << "README line " << blocks[i].line << ":\n"
                                                             << blocks[i].script;
    }
  }
  EXPECT_EQ(run.status, 0) << run.out;
}

}  // namespace readme_blackbox_test
}  // namespace dravolumen::blackbox
