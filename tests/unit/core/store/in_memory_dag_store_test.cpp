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
  EXPECT_EQ(store.get_vertex(s, id_of(signed_vertex))->signature, Signature(Bytes{9, 9}));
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
  EXPECT_TRUE(store.get_session_vertices(s).empty());
  EXPECT_FALSE(store.vertex_exists(s, id_of(numbered_vertex(1))));
}

// A walk sees one state of the session: racing puts of a chain, every walk is a prefix of it.
TEST(InMemoryDagStore, WalksRacingPutsSeeWholeStates) {
  InMemoryDagStore store;
  const SessionId s = SessionId::generate();
  std::vector<Vertex> chain;
  for (std::uint64_t i = 0; i < 2000; ++i) {
    std::vector<VertexId> parents;
    if (!chain.empty()) parents.push_back(id_of(chain.back()));
    chain.push_back(numbered_vertex(i, parents));
  }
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
