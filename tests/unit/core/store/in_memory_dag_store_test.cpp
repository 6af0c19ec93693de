#include "core/store/in_memory_dag_store.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/store/payload_store.hpp"
#include "unit/core/engine/engine_test_support.hpp"
#include "unit/core/test_support.hpp"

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

// A put in two steps stores what a plain put does: before the session's first put (no graph to
// hold yet), into the graph held, with or without the bytes encoded beforehand, and after the
// session was deleted in between, into its new graph rather than the deleted one, which the
// caller's hold keeps alive meanwhile.
TEST(InMemoryDagStore, APreparedPutStoresAsAPlainPutDoes) {
  InMemoryDagStore store;
  const SessionId s = SessionId::generate();
  const Vertex a = numbered_vertex(1);
  Vertex b = numbered_vertex(2, {id_of(a)}, "did:b");
  b.signature = Signature(Bytes{1, 2});
  ASSERT_TRUE(b.derive_id().has_value());  // its bytes encoded and kept before the put
  const Vertex c = numbered_vertex(3, {id_of(a), id_of(b)});
  auto prepare = [&](const Vertex& vertex, InMemoryDagStore::GraphHold& hold) {
    InMemoryDagStore::PreparedPut prepared = store.prepare_put(vertex);
    hold = store.graph_of(s);
    prepared.graph = hold.get();
    return prepared;
  };

  InMemoryDagStore::GraphHold hold;
  const InMemoryDagStore::PreparedPut before_first = prepare(a, hold);
  EXPECT_EQ(before_first.graph, nullptr);
  ASSERT_TRUE(store.put_prepared(s, a, before_first).has_value());
  for (const Vertex* vertex : {static_cast<const Vertex*>(&b), &c}) {
    const InMemoryDagStore::PreparedPut prepared = prepare(*vertex, hold);
    EXPECT_NE(prepared.graph, nullptr);
    ASSERT_TRUE(store.put_prepared(s, *vertex, prepared).has_value());
  }
  EXPECT_EQ(testing::ids_of(*store.get_session_vertices(s)), (std::vector<VertexId>{id_of(a), id_of(b), id_of(c)}));
  EXPECT_EQ(store.get_children(s, id_of(a)), (std::vector<VertexId>{id_of(b), id_of(c)}));
  const std::optional<Vertex> read = *store.get_vertex(s, id_of(b));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->parents, std::vector<VertexId>{id_of(a)});
  EXPECT_EQ(read->signature, Signature(Bytes{1, 2}));

  const InMemoryDagStore::PreparedPut stale = prepare(a, hold);
  ASSERT_TRUE(store.delete_session(s).has_value());
  ASSERT_TRUE(store.put_prepared(s, a, stale).has_value());
  EXPECT_EQ(testing::ids_of(*store.get_session_vertices(s)), std::vector<VertexId>{id_of(a)});
}

// What a session holds is its stored vertices only: not a parent one of them names without its
// being put, nothing for a session never put into, and after a delete only what was put since,
// even when asked through a graph found before the delete.
TEST(InMemoryDagStore, ASessionHoldsItsStoredVerticesOnly) {
  InMemoryDagStore store;
  const SessionId s = SessionId::generate();
  const Vertex absent = numbered_vertex(1);
  const Vertex a = numbered_vertex(2);
  const Vertex b = numbered_vertex(3, {id_of(a), id_of(absent)});
  EXPECT_FALSE(store.held(s).holds(id_of(a)));
  EXPECT_TRUE(store.stored_ids(s).empty());
  ASSERT_TRUE(store.put_vertices(s, {a, b}).has_value());
  {
    const InMemoryDagStore::HeldView view = store.held(s);
    EXPECT_TRUE(view.holds(id_of(a)));
    EXPECT_TRUE(view.holds(id_of(b)));
    EXPECT_FALSE(view.holds(id_of(absent)));
  }
  std::vector<VertexId> stored = store.stored_ids(s);
  std::sort(stored.begin(), stored.end());
  std::vector<VertexId> expected{id_of(a), id_of(b)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(stored, expected);

  const Vertex c = numbered_vertex(4);
  const InMemoryDagStore::GraphHold hold = store.graph_of(s);
  InMemoryDagStore::PreparedPut before_delete = store.prepare_put(c);
  before_delete.graph = hold.get();
  ASSERT_TRUE(store.delete_session(s).has_value());
  EXPECT_FALSE(store.held(s, &before_delete).holds(id_of(a)));
  ASSERT_TRUE(store.put_vertex(s, c).has_value());
  {
    const InMemoryDagStore::HeldView after = store.held(s, &before_delete);
    EXPECT_TRUE(after.holds(id_of(c)));
    EXPECT_FALSE(after.holds(id_of(a)));
  }
  EXPECT_EQ(store.stored_ids(s), std::vector<VertexId>{id_of(c)});
}

// Ids whose first eight bytes agree hash alike in a graph's index: they are told apart by the
// ids themselves, through the index's growths, parents named before they are stored included.
TEST(InMemoryDagStore, IdsThatHashAlikeKeepSlotsOfTheirOwn) {
  InMemoryDagStore::SessionGraph graph;
  auto id_numbered = [](int n) {
    VertexId id;
    id.bytes[0] = static_cast<std::uint8_t>(n % 4);  // four hashes among them all
    id.bytes[30] = static_cast<std::uint8_t>(n >> 8);
    id.bytes[31] = static_cast<std::uint8_t>(n & 0xff);
    return id;
  };
  constexpr int kIds = 600;
  const std::uint8_t bytes[] = {0xa0};
  for (int n = 0; n < kIds; ++n) {
    std::vector<VertexId> parents;
    if (n % 3 == 0 && n + 1 < kIds) parents.push_back(id_numbered(n + 1));  // named before it is stored
    EXPECT_GT(graph.insert(id_numbered(n), ByteView(bytes, 1), parents, nullptr), 0u);
  }
  std::vector<std::uint32_t> slots;
  for (int n = 0; n < kIds; ++n) {
    ASSERT_TRUE(graph.holds(id_numbered(n))) << n;
    slots.push_back(graph.slot_of(id_numbered(n)));
    EXPECT_EQ(graph.slots[slots.back()].id, id_numbered(n));
  }
  std::sort(slots.begin(), slots.end());
  EXPECT_EQ(std::adjacent_find(slots.begin(), slots.end()), slots.end());
  EXPECT_EQ(graph.slot_of(id_numbered(kIds)), InMemoryDagStore::SessionGraph::kNone);
  EXPECT_EQ(graph.insert(id_numbered(1), ByteView(bytes, 1), {}, nullptr), 0u);  // stored already
  EXPECT_EQ(graph.stored_count, static_cast<std::size_t>(kIds));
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

// The partial walk's answer for every walked vertex, as whole vertices give it.
struct InMemoryWalkSeen {
  Timestamp timestamp;
  std::optional<Did> agent;
  EventType event_type;
  std::optional<PayloadRef> payload;
  std::optional<std::string> gate;
  VertexId id;
  bool named_as_parent = false;
  friend bool operator==(const InMemoryWalkSeen&, const InMemoryWalkSeen&) = default;
};

TEST(InMemoryDagStore, VisitedWalkIsTheWalkAndTellsWhichVerticesAWalkedOneNamesAsParent) {
  InMemoryDagStore store;
  const SessionId s = SessionId::generate();
  Vertex a = numbered_vertex(1, {}, "did:a", 10);
  a.metadata.emplace("gate", std::string("g1"));
  a.metadata.emplace("other", std::int64_t{3});
  Vertex b = numbered_vertex(2, {id_of(a)}, std::nullopt, 20);
  b.signature = Signature(Bytes{4, 2});
  b.metadata.emplace("gate", std::int64_t{7});  // not a String: no text
  Vertex c = numbered_vertex(3, {id_of(a), id_of(b)}, "did:a", 30);
  c.metadata.emplace("a", std::string("first"));
  c.metadata.emplace("gate", std::string("g2"));
  const Vertex d = numbered_vertex(4, {id_of(b)});
  const Vertex unreached = numbered_vertex(5, {testing::id_filled(9)});  // its parent is not stored
  const Vertex e = numbered_vertex(6, {id_of(d), id_of(unreached)}, "did:e", 60);
  ASSERT_TRUE(store.put_vertices(s, {a, b, c, unreached, d}).has_value());
  ASSERT_TRUE(store.put_vertex(s, e).has_value());

  const std::vector<Vertex> walk = *store.get_session_vertices(s);
  std::vector<InMemoryWalkSeen> expected;
  for (const Vertex& vertex : walk) {
    bool parent_of_walked = false;
    for (const Vertex& other : walk) {
      parent_of_walked = parent_of_walked || std::ranges::count(other.parents, *vertex.cached_id()) > 0;
    }
    InMemoryWalkSeen seen{vertex.timestamp, vertex.agent, vertex.event_type, vertex.payload, std::nullopt,
                          *vertex.cached_id(), parent_of_walked};
    if (auto gate = vertex.metadata.find("gate"); gate != vertex.metadata.end()) {
      if (const auto* text = std::get_if<std::string>(&gate->second.value)) seen.gate = *text;
    }
    expected.push_back(seen);
  }
  // a, b and d are parents of walked vertices; c and e are not; `unreached` is not walked.
  std::vector<bool> named;
  for (const InMemoryWalkSeen& seen : expected) named.push_back(seen.named_as_parent);
  EXPECT_EQ(named, (std::vector<bool>{true, true, false, true, false}));

  for (bool leaf_payload_hashes : {false, true}) {
    std::vector<InMemoryWalkSeen> seen;
    auto ids = store.visit_session_walk(
        s, PartialVertexRequest{.metadata_key = "gate"}, leaf_payload_hashes,
        [&](const PartialVertex& vertex, const VertexId& id, bool named_as_parent) {
          std::optional<std::string> gate;
          if (vertex.metadata_text) gate = std::string(*vertex.metadata_text);
          seen.push_back({vertex.timestamp, vertex.agent, vertex.event_type, vertex.payload, gate, id, named_as_parent});
        });
    ASSERT_TRUE(ids.has_value());
    EXPECT_EQ(*ids, store.get_session_vertex_ids(s));
    std::vector<InMemoryWalkSeen> wanted = expected;
    for (InMemoryWalkSeen& vertex : wanted) {
      if (leaf_payload_hashes && vertex.named_as_parent && vertex.payload) vertex.payload->hash = {};
    }
    EXPECT_EQ(seen, wanted) << leaf_payload_hashes;
  }

  bool visited = false;
  auto none = store.visit_session_walk(SessionId::generate(), PartialVertexRequest{}, false,
                                       [&](const PartialVertex&, const VertexId&, bool) { visited = true; });
  EXPECT_TRUE(none.has_value() && none->empty());
  EXPECT_FALSE(visited);
}

TEST(InMemoryDagStore, AVertexItCannotDecodeFailsBothWalksAlike) {
  // The writer copies texts as they are; a reader refuses one that is not UTF-8, wherever it
  // is, also in the metadata a partial walk does not keep. Nesting beyond the general reader's
  // budget is refused as well.
  struct Case {
    const char* what;
    void (*spoil)(Vertex&);
    std::string error;
  };
  const std::vector<Case> cases = {
      {"agent", [](Vertex& v) { v.agent = Did("did:key:\xff"); },
       "internal error: Failed to deserialize vertex: Syntax(99)"},
      {"metadata key", [](Vertex& v) { v.metadata.emplace("k\xff", std::int64_t{1}); }, ""},
      {"skipped metadata text", [](Vertex& v) { v.metadata.emplace("note", std::string("\xfe")); }, ""},
      {"gate text", [](Vertex& v) { v.metadata.emplace("gate", std::string("g\xfe")); }, ""},
      {"nested text", [](Vertex& v) { v.metadata = testing::nested_metadata(3, std::string("\xfe")); }, ""},
      {"too deep", [](Vertex& v) { v.metadata = testing::nested_metadata(200, std::int64_t{1}); }, ""},
  };
  for (const Case& c : cases) {
    InMemoryDagStore store;
    const SessionId s = SessionId::generate();
    const Vertex a = numbered_vertex(1);
    Vertex bad = numbered_vertex(2, {id_of(a)});
    c.spoil(bad);
    ASSERT_TRUE(store.put_vertices(s, {a, bad}).has_value()) << c.what;
    auto walk = store.get_session_vertices(s);
    ASSERT_FALSE(walk.has_value()) << c.what;
    std::size_t visited = 0;
    auto visit = store.visit_session_walk(s, PartialVertexRequest{.metadata_key = "gate"}, true,
                                          [&](const PartialVertex&, const VertexId&, bool) { ++visited; });
    ASSERT_FALSE(visit.has_value()) << c.what;
    EXPECT_EQ(visit.error(), walk.error()) << c.what;
    EXPECT_EQ(visited, 1u) << c.what;
    if (!c.error.empty()) {
      EXPECT_EQ(walk.error().message(), c.error);
    }
  }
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
