// An engine on the file store, killed with SIGKILL at a random moment while it appends, leaves
// a file that reopens with every vertex whose append had returned, each batch whole or absent,
// and genesis, frontier and children sets that name exactly the vertices stored.
//
// The appender runs in a child made by fork() before its engine exists (so before any thread of
// it), and reports on a pipe. Before each append it announces the ids it is about to append
// (an intent), after the append returned it confirms them (an ack). The child appends one call
// at a time, so of all intents of a round only the last may lack its ack.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <thread>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/blake3_hash.hpp"
#include "core/engine/dag_engine.hpp"
#include "core/store/kvdb/file_dag_store.hpp"
#include "core/base/log.hpp"
#include "unit/core/engine/engine_test_support.hpp"

namespace dravolumen::core {
namespace engine_crash_test {

using testing::env_of;
using testing::GraphModel;
using testing::numbered_vertex;

// A record on the pipe: kind, id count, the session's 16 bytes, the ids. Each record goes out
// in one write() of less than PIPE_BUF bytes, so it reaches the pipe whole or not at all.
enum Kind : std::uint8_t { kIntent = 'I', kAck = 'A' };
constexpr std::size_t kHeaderSize = 2 + sizeof(Uuid);
constexpr std::size_t kMaxBatch = 5;
constexpr std::size_t kSessionsPerRound = 3;
static_assert(kHeaderSize + kMaxBatch * sizeof(Hash32) < PIPE_BUF);

// Why a child ended by itself (the parent reports the exit status).
enum ChildExit : int { kStartFailed = 10, kCreateFailed, kIdFailed, kAppendFailed, kWrongIds, kPipeFailed, kThrew };

void send(int out, Kind kind, const SessionId& session, const std::vector<VertexId>& ids) {
  Bytes record;
  record.reserve(kHeaderSize + ids.size() * sizeof(Hash32));
  record.push_back(kind);
  record.push_back(static_cast<std::uint8_t>(ids.size()));
  record.insert(record.end(), session.uuid.begin(), session.uuid.end());
  for (const VertexId& id : ids) record.insert(record.end(), id.bytes.begin(), id.bytes.end());
  if (write(out, record.data(), record.size()) != static_cast<ssize_t>(record.size())) _exit(kPipeFailed);
}

// The next call's vertices for a session holding `known` (in append order): a new root, alone
// or with a fan-out under it; one vertex on the last one; a merge of the last and an earlier
// one; a chain or a fan-out hanging from an earlier vertex.
std::vector<Vertex> next_vertices(const std::vector<VertexId>& known, std::uint64_t& number, std::mt19937& random) {
  auto pick = [&] { return known[std::uniform_int_distribution<std::size_t>(0, known.size() - 1)(random)]; };
  const std::size_t width = std::uniform_int_distribution<std::size_t>(2, kMaxBatch)(random);
  std::vector<Vertex> out;
  const int shape = known.empty() ? 0 : std::uniform_int_distribution<int>(0, 9)(random);
  switch (shape) {
    case 0: {  // a root, alone or with children in the same batch
      out.push_back(numbered_vertex(number++));
      const VertexId root = *out.back().compute_id();
      for (std::size_t i = 1; i < width - 1; ++i) out.push_back(numbered_vertex(number++, {root}));
      break;
    }
    case 1:
    case 2:
    case 3:
      out.push_back(numbered_vertex(number++, {known.back()}));
      break;
    case 4:
    case 5: {
      const VertexId other = pick();
      std::vector<VertexId> parents{known.back()};
      if (other != known.back()) parents.push_back(other);
      out.push_back(numbered_vertex(number++, std::move(parents)));
      break;
    }
    case 6:
    case 7: {  // chain
      VertexId parent = pick();
      for (std::size_t i = 0; i < width; ++i) {
        out.push_back(numbered_vertex(number++, {parent}));
        parent = *out.back().compute_id();
      }
      break;
    }
    default: {  // fan-out
      const VertexId parent = pick();
      for (std::size_t i = 0; i < width; ++i) out.push_back(numbered_vertex(number++, {parent}));
      break;
    }
  }
  return out;
}

// The appender: an engine on `file`, kSessionsPerRound sessions appended to in turn. Never
// returns.
[[noreturn]] void append_until_killed(const std::filesystem::path& file, std::uint64_t first_number,
                                      std::uint32_t seed, int out) {
  try {
    log::configure("off", false);
    RpcConfig config = RpcConfig::defaults(env_of());
    config.storage_backend = StorageBackend::Persistent;
    config.storage_path = file;
    EngineIntegrations integrations;
    integrations.env = env_of();
    auto engine = DagEngine::make(std::move(config), std::move(integrations));
    if (!engine->start()) _exit(kStartFailed);
    std::vector<SessionId> sessions;
    for (std::size_t i = 0; i < kSessionsPerRound; ++i) {
      auto session = engine->create_session(SessionConfig::make(session_type::General{}));
      if (!session) _exit(kCreateFailed);
      sessions.push_back(*session);
    }
    std::vector<std::vector<VertexId>> known(sessions.size());
    std::mt19937 random(seed);
    std::uint64_t number = first_number;
    for (std::size_t step = 0;; ++step) {
      const std::size_t which = step % sessions.size();
      const SessionId& session = sessions[which];
      std::vector<Vertex> vertices = next_vertices(known[which], number, random);
      std::vector<VertexId> planned;
      for (Vertex& v : vertices) {
        auto id = v.compute_id();
        if (!id) _exit(kIdFailed);
        planned.push_back(*id);
      }
      send(out, kIntent, session, planned);
      std::vector<VertexId> returned;
      if (vertices.size() == 1) {
        auto id = engine->append_vertex(session, std::move(vertices.front()));
        if (!id) _exit(kAppendFailed);
        returned.push_back(*id);
      } else {
        auto ids = engine->append_batch(session, std::move(vertices));
        if (!ids) _exit(kAppendFailed);
        returned = std::move(*ids);
      }
      if (returned != planned) _exit(kWrongIds);
      known[which].insert(known[which].end(), returned.begin(), returned.end());
      send(out, kAck, session, returned);
    }
  } catch (...) {
    _exit(kThrew);
  }
}

// One announced append, in the order the child made them.
struct Intent {
  int round;
  SessionId session;
  std::vector<VertexId> ids;
  bool acked = false;
  // For an append without ack: whether the first check after its round found it stored.
  std::optional<bool> settled;
};

// Reads the child's records into `intents`; torn tails (none expected) wait for their rest.
class RecordReader {
 public:
  RecordReader(int fd, int round, std::vector<Intent>& intents) : fd_(fd), round_(round), intents_(intents) {}

  // Reads until `acks` acks of this round have come, the pipe ends, or nothing arrives for a
  // long while (a stuck child must fail the test, not hang it).
  void read_until(std::size_t acks) {
    while (acks_ < acks) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 10'000) <= 0) {
        ADD_FAILURE() << "no record from the appender for 10 s";
        return;
      }
      if (!read_some()) return;
    }
  }
  void read_to_end() {
    while (read_some()) {
    }
    EXPECT_TRUE(pending_.empty()) << pending_.size() << " bytes of a torn record";
  }
  std::size_t acks() const { return acks_; }

 private:
  bool read_some() {
    std::uint8_t buffer[4096];
    const ssize_t got = read(fd_, buffer, sizeof buffer);
    if (got <= 0) return false;
    pending_.insert(pending_.end(), buffer, buffer + got);
    std::size_t at = 0;
    while (pending_.size() - at >= kHeaderSize) {
      const std::size_t count = pending_[at + 1];
      const std::size_t size = kHeaderSize + count * sizeof(Hash32);
      if (pending_.size() - at < size) break;
      take(pending_.data() + at, count);
      at += size;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
    return true;
  }

  void take(const std::uint8_t* record, std::size_t count) {
    SessionId session;
    std::memcpy(&session.uuid, record + 2, sizeof(Uuid));
    std::vector<VertexId> ids(count);
    for (std::size_t i = 0; i < count; ++i) {
      std::memcpy(ids[i].bytes.data(), record + kHeaderSize + i * sizeof(Hash32), sizeof(Hash32));
    }
    if (record[0] == kIntent) {
      intents_.push_back(Intent{round_, session, std::move(ids), false, std::nullopt});
      return;
    }
    ASSERT_EQ(record[0], kAck);
    ASSERT_FALSE(intents_.empty());
    Intent& last = intents_.back();
    EXPECT_EQ(last.round, round_);
    EXPECT_FALSE(last.acked);
    EXPECT_EQ(last.session, session);
    EXPECT_EQ(last.ids, ids);
    last.acked = true;
    ++acks_;
  }

  int fd_;
  int round_;
  std::vector<Intent>& intents_;
  Bytes pending_;
  std::size_t acks_ = 0;
};

// Reopens the file and checks every session of every round so far against what was announced.
void expect_file_consistent(const std::filesystem::path& file, std::vector<Intent>& intents) {
  auto opened = FileDagStore::open(file);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  FileDagStore& store = **opened;

  std::map<int, std::size_t> last_of_round;
  for (std::size_t i = 0; i < intents.size(); ++i) last_of_round[intents[i].round] = i;

  // Per session, what the file must hold, in append order, with the parents read back.
  std::map<SessionId, GraphModel> models;
  std::map<SessionId, std::unordered_set<VertexId, VertexIdHash>> announced;
  for (std::size_t i = 0; i < intents.size(); ++i) {
    Intent& intent = intents[i];
    SCOPED_TRACE(fmt::format("round {}, append {} of session {}", intent.round, i, intent.session.to_string()));
    models.try_emplace(intent.session);
    announced[intent.session].insert(intent.ids.begin(), intent.ids.end());
    std::vector<std::optional<Vertex>> read;
    std::size_t present = 0;
    for (const VertexId& id : intent.ids) {
      auto vertex = store.get_vertex(intent.session, id);
      ASSERT_TRUE(vertex.has_value()) << vertex.error().message();
      if (*vertex) ++present;
      read.push_back(std::move(*vertex));
    }
    if (intent.acked) {
      EXPECT_EQ(present, intent.ids.size()) << "vertices of a returned append are lost";
    } else {
      EXPECT_EQ(i, last_of_round[intent.round]) << "an append without ack that is not its round's last";
      EXPECT_TRUE(present == 0 || present == intent.ids.size())
          << "a batch stored in part: " << present << " of " << intent.ids.size();
      const bool stored = present == intent.ids.size();
      if (intent.settled) {
        EXPECT_EQ(*intent.settled, stored) << "a later crash changed an earlier round's rows";
      }
      intent.settled = stored;
      if (!stored) continue;
    }
    for (std::size_t k = 0; k < intent.ids.size(); ++k) {
      if (!read[k]) continue;
      // Same id from the bytes as re-encoded, not only from the cache the store filled.
      auto bytes = read[k]->to_canonical_bytes();
      ASSERT_TRUE(bytes.has_value());
      EXPECT_EQ(VertexId{blake3(**bytes)}, intent.ids[k]);
      models[intent.session].add(intent.ids[k], read[k]->parents);
    }
  }

  for (const auto& [session, model] : models) {
    SCOPED_TRACE("session " + session.to_string());
    std::unordered_set<VertexId, VertexIdHash> stored;
    for (const auto& [id, parents] : model.appended) {
      for (const VertexId& parent : parents) EXPECT_TRUE(stored.contains(parent)) << "parent stored after its child";
      stored.insert(id);
    }
    auto genesis = store.get_genesis(session);
    auto frontier = store.get_frontier(session);
    ASSERT_TRUE(genesis.has_value() && frontier.has_value());
    EXPECT_EQ(*genesis, model.genesis());
    EXPECT_EQ(*frontier, model.frontier());
    // Every id a set names has its row (the equalities above say so for genesis and frontier).
    for (const VertexId& id : announced[session]) {
      auto children = store.get_children(session, id);
      ASSERT_TRUE(children.has_value()) << children.error().message();
      EXPECT_EQ(*children, model.children(id));
      for (const VertexId& child : *children) EXPECT_TRUE(*store.vertex_exists(session, child));
    }
    // The walk decodes and re-hashes every row it reaches: only whole vertices, all of them.
    auto walked = store.get_session_vertices(session);
    ASSERT_TRUE(walked.has_value()) << walked.error().message();
    EXPECT_EQ(testing::ids_of(*walked), model.walk());
    EXPECT_EQ(walked->size(), stored.size());
  }
}

TEST(EngineCrash, KilledEngineLeavesEveryReturnedAppendWholeBatchesAndConsistentSets) {
  testing::EngineTempDir dir;
  const std::filesystem::path file = dir.path() / "engine.kvdb";
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 random(seed);
  std::vector<Intent> intents;
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::uint32_t child_seed = static_cast<std::uint32_t>(random());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      append_until_killed(file, static_cast<std::uint64_t>(round) * 1'000'000, child_seed, fds[1]);
    }
    close(fds[1]);
    RecordReader reader(fds[0], round, intents);
    // Kill after a random number of returned appends plus a random pause, so the kill falls
    // anywhere: between calls, inside a single append or a batch, or inside a commit.
    reader.read_until(std::uniform_int_distribution<std::size_t>(1, 30)(random));
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 2000)(random)));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    reader.read_to_end();
    close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "appender ended by itself, exit status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    ASSERT_GE(reader.acks(), 1u);
    expect_file_consistent(file, intents);
  }
}

}  // namespace engine_crash_test
}  // namespace dravolumen::core
