// A writer killed at a random moment leaves a file that reopens with every vertex whose put
// had returned, indexes that name only stored vertices, and no torn row.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "core/store/kvdb/file_dag_store.hpp"

namespace dravolumen::core {
namespace file_dag_store_crash_test {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "dravolumen-crash-XXXXXX").string();
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The appender: a chain with a second parent now and then and a fresh root every 50 vertices,
// each id written to `out` once its put has returned. Never returns.
[[noreturn]] void append_until_killed(const std::filesystem::path& file, const SessionId& session, int out) {
  auto store = FileDagStore::open(file);
  if (!store) _exit(2);
  std::vector<VertexId> ids;
  for (std::uint64_t i = 0;; ++i) {
    std::vector<VertexId> parents;
    if (i % 50 != 0) parents.push_back(ids.back());
    if (i % 7 == 3) parents.push_back(ids[i / 2]);
    Metadata metadata;
    metadata.emplace("i", static_cast<std::int64_t>(i));
    Vertex v = Vertex::make(event::SessionStart{}, std::move(parents), std::nullopt, std::nullopt, std::move(metadata),
                            Timestamp{i});
    auto id = v.compute_id();
    if (!id) _exit(3);
    if (!(*store)->put_vertex(session, v)) _exit(4);
    ids.push_back(*id);
    if (write(out, id->bytes.data(), id->bytes.size()) != static_cast<ssize_t>(id->bytes.size())) _exit(5);
  }
}

// Reads whole ids from `in` until `count` have come, or to end of file when count is 0.
void read_ids(int in, std::vector<VertexId>& ids, std::size_t count) {
  Hash32 buffer;
  std::size_t filled = 0;
  while (count == 0 || ids.size() < count) {
    const ssize_t got = read(in, buffer.data() + filled, buffer.size() - filled);
    if (got <= 0) return;  // end of file: a torn last id is dropped with `filled`
    filled += static_cast<std::size_t>(got);
    if (filled == buffer.size()) {
      ids.push_back(VertexId{buffer});
      filled = 0;
    }
  }
}

TEST(FileDagStoreCrash, KilledAppenderLeavesEveryReportedVertexAndConsistentIndexes) {
  TempDir dir;
  const std::filesystem::path file = dir.path() / "crash.kvdb";
  std::mt19937 random(std::random_device{}());
  std::vector<SessionId> sessions;
  for (int round = 0; round < 4; ++round) {
    const SessionId session = SessionId::generate();
    sessions.push_back(session);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      append_until_killed(file, session, fds[1]);
    }
    close(fds[1]);
    std::vector<VertexId> reported;
    read_ids(fds[0], reported, std::uniform_int_distribution<std::size_t>(1, 150)(random));
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random)));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    read_ids(fds[0], reported, 0);
    close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "appender ended by itself, status " << status;

    auto store = FileDagStore::open(file);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    // The walk decodes and re-hashes every row it reaches and refuses any torn id set.
    auto walked = (*store)->get_session_vertices(session);
    ASSERT_TRUE(walked.has_value()) << walked.error().message();
    std::unordered_set<VertexId, VertexIdHash> stored;
    for (const Vertex& v : *walked) stored.insert(*v.cached_id());
    for (const VertexId& id : reported) {
      EXPECT_TRUE(stored.contains(id)) << "round " << round << ": lost " << id.short_hex();
    }
    // At most the one put that committed before its id reached the pipe is stored unreported.
    EXPECT_LE(stored.size(), reported.size() + 1);

    std::unordered_set<VertexId, VertexIdHash> with_children;
    for (const Vertex& v : *walked) {
      for (const VertexId& parent : v.parents) with_children.insert(parent);
      auto children = (*store)->get_children(session, *v.cached_id());
      ASSERT_TRUE(children.has_value()) << children.error().message();
      for (const VertexId& child_id : *children) EXPECT_TRUE(stored.contains(child_id)) << child_id.short_hex();
    }
    auto genesis = (*store)->get_genesis(session);
    auto frontier = (*store)->get_frontier(session);
    ASSERT_TRUE(genesis.has_value() && frontier.has_value());
    for (const VertexId& id : *genesis) EXPECT_TRUE(stored.contains(id)) << id.short_hex();
    // The frontier is exactly the stored vertices that no stored vertex names as a parent.
    std::unordered_set<VertexId, VertexIdHash> expected_frontier;
    for (const VertexId& id : stored) {
      if (!with_children.contains(id)) expected_frontier.insert(id);
    }
    const std::unordered_set<VertexId, VertexIdHash> frontier_set(frontier->begin(), frontier->end());
    EXPECT_EQ(frontier_set, expected_frontier);
    EXPECT_EQ(frontier->size(), expected_frontier.size());
  }
  // The sessions of earlier rounds are untouched by the later crashes.
  auto store = FileDagStore::open(file);
  ASSERT_TRUE(store.has_value());
  for (const SessionId& session : sessions) EXPECT_FALSE((*store)->get_session_vertices(session)->empty());
}

}  // namespace file_dag_store_crash_test
}  // namespace dravolumen::core
