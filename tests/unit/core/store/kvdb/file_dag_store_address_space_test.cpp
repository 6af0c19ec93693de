// The file store under an address-space limit (`ulimit -v`), in a child process that sets the
// limit on itself: two stores open and each takes writes beyond its first map.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/store/kvdb/file_dag_store.hpp"
#include "core/store/kvdb/kvdb_environment.hpp"
#include "unit/core/engine/engine_test_support.hpp"

namespace dravolumen::core {
namespace file_dag_store_address_space_test {

constexpr std::size_t kLimit = std::size_t{4} << 30;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The address space the process has mapped now (VmSize), 0 when it cannot be read.
std::size_t mapped_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}
#endif

// Exit codes of the child, so the parent can say what failed.
enum ChildExit : int { kOk = 0, kLimitRefused = 10, kOpenFailed = 11, kWriteFailed = 12, kReadFailed = 13 };

// In the child: the limit, then both stores, each given 80 MiB, more than its first map.
[[noreturn]] void run_limited(const std::filesystem::path& dir) {
  std::size_t limit = kLimit;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Either sanitizer (address or thread) has reserved terabytes of shadow memory before main:
  // the limit applies to what the store maps on top of it.
  limit += mapped_bytes();
#endif
  const rlimit as{limit, limit};
  if (setrlimit(RLIMIT_AS, &as) != 0) _exit(kLimitRefused);
  kvdb::EnvironmentOptions options;
  options.sync_commits = false;
  std::vector<std::shared_ptr<FileDagStore>> stores;
  for (const char* name : {"first.kvdb", "second.kvdb"}) {
    auto store = FileDagStore::open(dir / name, options);
    if (!store) _exit(kOpenFailed);
    stores.push_back(*store);
  }
  const SessionId session = SessionId::generate();
  for (const auto& store : stores) {
    std::optional<VertexId> parent;
    for (std::uint64_t batch = 0; batch < 20; ++batch) {
      std::vector<Vertex> vertices;
      for (std::uint64_t i = 0; i < 64; ++i) {
        Metadata metadata;
        metadata.emplace("blob", std::string(64 * 1024, 'x'));
        std::vector<VertexId> parents;
        if (parent) parents.push_back(*parent);
        Vertex v = Vertex::make(event::SessionStart{}, std::move(parents), std::nullopt, std::nullopt,
                                std::move(metadata), Timestamp{batch * 64 + i});
        auto id = v.compute_id();
        if (!id) _exit(kWriteFailed);
        parent = *id;
        vertices.push_back(std::move(v));
      }
      if (!store->put_vertices(session, vertices)) _exit(kWriteFailed);
    }
    auto walked = store->get_session_vertices(session);
    if (!walked || walked->size() != 20 * 64) _exit(kReadFailed);
  }
  _exit(kOk);
}

TEST(FileDagStoreAddressSpace, OpensAndGrowsUnderAFourGibLimit) {
  testing::EngineTempDir dir;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) run_limited(dir.path());
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), kOk) << "10: limit refused, 11: open failed, 12: write failed, 13: read failed";
}

}  // namespace file_dag_store_address_space_test
}  // namespace dravolumen::core
