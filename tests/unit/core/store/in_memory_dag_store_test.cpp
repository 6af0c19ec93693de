#include "core/store/in_memory_dag_store.hpp"

#include <algorithm>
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

TEST(InMemoryDagStore, VisitedWalkIsTheWalkAndTellsWhichVerticesAWalkedOneNamesAsParent) {
  InMemoryDagStore store;
  const SessionId s = SessionId::generate();
  const Vertex a = numbered_vertex(1);
  Vertex b = numbered_vertex(2, {id_of(a)});
  b.signature = Signature(Bytes{4, 2});
  const Vertex c = numbered_vertex(3, {id_of(a), id_of(b)});
  const Vertex d = numbered_vertex(4, {id_of(b)});
  const Vertex unreached = numbered_vertex(5, {testing::id_filled(9)});  // its parent is not stored
  const Vertex e = numbered_vertex(6, {id_of(d), id_of(unreached)});
  ASSERT_TRUE(store.put_vertices(s, {a, b, c, unreached, d}).has_value());
  ASSERT_TRUE(store.put_vertex(s, e).has_value());

  const std::vector<Vertex> walk = *store.get_session_vertices(s);
  std::vector<Vertex> seen;
  std::vector<bool> named;
  auto ids = store.visit_session_walk(s, [&](const Vertex& vertex, bool named_as_parent) {
    seen.push_back(vertex);
    named.push_back(named_as_parent);
  });
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(*ids, store.get_session_vertex_ids(s));
  ASSERT_EQ(seen, walk);
  std::vector<bool> expected;
  for (std::size_t i = 0; i < walk.size(); ++i) {
    EXPECT_EQ(seen[i].cached_id(), walk[i].cached_id());
    bool parent_of_walked = false;
    for (const Vertex& other : walk) {
      parent_of_walked = parent_of_walked || std::ranges::count(other.parents, *walk[i].cached_id()) > 0;
    }
    expected.push_back(parent_of_walked);
  }
  EXPECT_EQ(named, expected);
  // a, b and d are parents of walked vertices; c and e are not; `unreached` is not walked.
  EXPECT_EQ(named, (std::vector<bool>{true, true, false, true, false}));

  bool visited = false;
  auto none = store.visit_session_walk(SessionId::generate(), [&](const Vertex&, bool) { visited = true; });
  EXPECT_TRUE(none.has_value() && none->empty());
  EXPECT_FALSE(visited);
}

TEST(InMemoryDagStore, AVertexItCannotDecodeFailsBothWalksAlike) {
  // The writer copies texts as they are; a reader refuses one that is not UTF-8.
  InMemoryDagStore store;
  const SessionId s = SessionId::generate();
  const Vertex a = numbered_vertex(1);
  Vertex bad = numbered_vertex(2, {id_of(a)});
  bad.agent = Did("did:key:\xff");
  ASSERT_TRUE(store.put_vertices(s, {a, bad}).has_value());
  auto walk = store.get_session_vertices(s);
  ASSERT_FALSE(walk.has_value());
  std::size_t visited = 0;
  auto visit = store.visit_session_walk(s, [&](const Vertex&, bool) { ++visited; });
  ASSERT_FALSE(visit.has_value());
  EXPECT_EQ(visit.error(), walk.error());
  EXPECT_EQ(visited, 1u);
  EXPECT_EQ(walk.error().message(), "internal error: Failed to deserialize vertex: Syntax(99)");
}

TEST(InMemoryDagStore, InjectedFailureStoresNothing) {
  InMemoryDagStore store;
  const SessionId s = SessionId::generate();
  const CoreError failure{error::Storage{"Failed to insert vertex: full"}};
  store.inject_write_failure(failure);
  EXPECT_EQ(store.put_vertex(s, numbered_vertex(1)).error(), failure);
  EXPECT_EQ(store.put_vertices(s, std::vector{numbered_vertex(2), numbered_vertex(3)}).error(), failure);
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
