#include "core/store/in_memory_dag_store.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/store/payload_store.hpp"
#include "unit/core/engine/engine_test_support.hpp"

namespace dravolumen::core {
namespace in_memory_dag_store_test {

using testing::id_of;
using testing::numbered_vertex;

// Vertices first to first + count - 1 as one chain from a genesis vertex.
std::vector<Vertex> numbered_chain(std::uint64_t first, std::uint64_t count) {
  std::vector<Vertex> chain;
  for (std::uint64_t i = first; i < first + count; ++i) {
    std::vector<VertexId> parents;
    if (!chain.empty()) parents.push_back(id_of(chain.back()));
    chain.push_back(numbered_vertex(i, parents));
  }
  return chain;
}

TEST(InMemoryDagStore, RepeatedParentListsTheChildOnce) {
  InMemoryDagStore store;
  const SessionId s = SessionId::generate();
  const Vertex a = numbered_vertex(1);
  const Vertex b = numbered_vertex(2, {id_of(a), id_of(a)});
  ASSERT_TRUE(store.put_vertex(s, a).has_value());
  ASSERT_TRUE(store.put_vertex(s, b).has_value());
  EXPECT_EQ(store.get_children(s, id_of(a)), std::vector<VertexId>{id_of(b)});
  EXPECT_EQ(store.get_genesis(s), std::vector<VertexId>{id_of(a)});
}

TEST(InMemoryDagStore, TheFirstStoredVertexStays) {
  InMemoryDagStore store;
  const SessionId s = SessionId::generate();
  Vertex signed_vertex = numbered_vertex(1);
  signed_vertex.signature = Signature(Bytes{9, 9});
  ASSERT_TRUE(store.put_vertex(s, signed_vertex).has_value());
  ASSERT_TRUE(store.put_vertex(s, numbered_vertex(1)).has_value());
  EXPECT_EQ((*store.get_vertex(s, id_of(signed_vertex)))->signature, Signature(Bytes{9, 9}));
  EXPECT_EQ(store.get_genesis(s).size(), 1u);
}

TEST(InMemoryDagStore, InjectedFailureStoresNothing) {
  InMemoryDagStore store;
  const SessionId s = SessionId::generate();
  const CoreError failure{error::Storage{"Failed to insert vertex: full"}};
  store.inject_write_failure(failure);
  EXPECT_EQ(store.put_vertex(s, numbered_vertex(1)).error(), failure);
  EXPECT_EQ(store.put_vertices(s, {numbered_vertex(2), numbered_vertex(3)}).error(), failure);
  EXPECT_EQ(store.delete_session(s).error(), failure);
  store.inject_write_failure(std::nullopt);
  EXPECT_TRUE(store.get_session_vertices(s)->empty());
  EXPECT_FALSE(store.vertex_exists(s, id_of(numbered_vertex(1))));
}

// A walk sees one state of the session: racing puts of a chain, every walk is a prefix of it.
TEST(InMemoryDagStore, WalksRacingPutsSeeWholeStates) {
  InMemoryDagStore store;
  const SessionId s = SessionId::generate();
  const std::vector<Vertex> chain = numbered_chain(0, 2000);
  const std::vector<VertexId> ids = testing::ids_of(chain);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (const Vertex& v : chain) ASSERT_TRUE(store.put_vertex(s, v).has_value());
    done = true;
  });
  while (!done) {
    const std::vector<VertexId> seen = store.get_session_vertex_ids(s);
    ASSERT_LE(seen.size(), ids.size());
    EXPECT_TRUE(std::equal(seen.begin(), seen.end(), ids.begin()));
  }
  writer.join();
  EXPECT_EQ(store.get_session_vertex_ids(s), ids);
}

// Walks hold the session's lock only for the walk's order, not for decoding: a writer meeting a
// steady stream of walks of a large session still gets its puts through, and every walk it
// crosses is a whole earlier state.
TEST(InMemoryDagStore, PutsGoOnWhileWalksStream) {
  InMemoryDagStore store;
  const SessionId s = SessionId::generate();
  const std::vector<Vertex> base = numbered_chain(0, 3000);
  std::vector<VertexId> ids = testing::ids_of(base);
  ASSERT_TRUE(store.put_vertices(s, base).has_value());
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> walks{0};
  std::vector<std::thread> walkers;
  for (int t = 0; t < 4; ++t) {
    walkers.emplace_back([&] {
      while (!done.load()) {
        auto walked = store.get_session_vertices(s);
        ASSERT_TRUE(walked.has_value());
        ASSERT_GE(walked->size(), base.size());
        EXPECT_EQ(walked->front(), base.front());
        walks.fetch_add(1);
      }
    });
  }
  // The writer starts once the walks are under way, and puts one vertex at a time.
  while (walks.load() < 4) std::this_thread::yield();
  for (std::uint64_t i = 3000; i < 3200; ++i) {
    Vertex next = numbered_vertex(i, {ids.back()});
    ids.push_back(id_of(next));
    ASSERT_TRUE(store.put_vertex(s, std::move(next)).has_value());
  }
  done = true;
  for (std::thread& walker : walkers) walker.join();
  EXPECT_EQ(store.get_session_vertex_ids(s), ids);
}

TEST(PayloadStore, TotalsTheLengthsOfItsBuffers) {
  PayloadStore store;
  EXPECT_EQ(store.total_bytes(), 0u);
  store.put(Hash32{1}, Bytes(10));
  store.put(Hash32{2}, Bytes(5));
  store.put(Hash32{1}, Bytes(3));  // replaces
  EXPECT_EQ(store.total_bytes(), 8u);
  EXPECT_EQ(store.get(Hash32{2}), Bytes(5));
  EXPECT_FALSE(store.get(Hash32{3}).has_value());
}

}  // namespace in_memory_dag_store_test
}  // namespace dravolumen::core
