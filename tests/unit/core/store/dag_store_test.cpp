/*
 * Runs one set of store checks against the in-memory store and the file store, both reached
 * through DagStore. Each test gets a fresh store from the fixture, puts numbered vertices under a
 * session id, and compares the breadth-first walk, the child lists and single reads with ids
 * computed from the same vertices. Expected orders follow from the order of the puts, so
 * reordering puts in a test can change its expected result. Sessions are generated afresh, and
 * tests share no stored data.
 */
#include "core/store/dag_store.hpp"

#include <gtest/gtest.h>

#include "unit/core/engine/engine_test_support.hpp"
#include "unit/core/test_support.hpp"

namespace dravolumen::core {
namespace dag_store_test {

using testing::id_filled;
using testing::id_of;
using testing::ids_of;
using testing::numbered_vertex;

enum class Backend { Memory, File };

// The store contract through the union, on both backends. The file case skips itself while
// the file store cannot open a database.
class DagStoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::Memory) {
      store_.emplace(DagStore::memory());
      return;
    }
    auto file = FileDagStore::open(dir_.path() / "store.kvdb");
    // GTEST_SKIP returns from SetUp with store_ still empty; gtest then does not run the test
    // body, which is why the bodies can use store_ without checking it.
    if (!file) GTEST_SKIP() << "file store unavailable: " << file.error().message();
    store_.emplace(std::move(*file));
  }

  // The ASSERT here returns only from this helper: a failed put marks the test failed, but the
  // calling test goes on to its next line.
  void put(const SessionId& session, const Vertex& vertex) {
    auto put = store_->put_vertex(session, vertex);
    ASSERT_TRUE(put.has_value()) << put.error().message();
  }
  std::vector<VertexId> walk(const SessionId& session) { return ids_of(*store_->get_session_vertices(session)); }

  // Declared before store_, so it is destroyed after it: the file store goes away while its
  // directory object still exists.
  testing::EngineTempDir dir_;
  std::optional<DagStore> store_;
  const SessionId session_ = SessionId::generate();
};

INSTANTIATE_TEST_SUITE_P(Backends, DagStoreTest, ::testing::Values(Backend::Memory, Backend::File),
                         [](const auto& info) { return info.param == Backend::Memory ? "Memory" : "File"; });

TEST_P(DagStoreTest, UnknownSessionIsEmpty) {
  EXPECT_TRUE(store_->get_session_vertices(session_)->empty());
  EXPECT_TRUE(store_->get_session_vertex_ids(session_)->empty());
  EXPECT_TRUE(store_->get_children(session_, id_filled(1))->empty());
  // The result has two layers: the outer one says the read worked, the inner optional says whether
  // the vertex was found. Absence is not an error.
  EXPECT_FALSE(store_->get_vertex(session_, id_filled(1))->has_value());
  EXPECT_FALSE(*store_->vertex_exists(session_, id_filled(1)));
  // Deleting a session that was never put into succeeds.
  EXPECT_TRUE(store_->delete_session(session_).has_value());
}

TEST_P(DagStoreTest, DiamondWalksBreadthFirstInInsertionOrder) {
  const Vertex a = numbered_vertex(1);
  const Vertex b = numbered_vertex(2, {id_of(a)});
  const Vertex c = numbered_vertex(3, {id_of(a)});
  const Vertex d = numbered_vertex(4, {id_of(b), id_of(c)});
  // d goes last because both its parents must be stored for it to be reached through them; the
  // walk still lists it once, though b and c both lead to it.
  for (const Vertex* v : {&a, &c, &b, &d}) put(session_, *v);
  // c was put before b, so it comes first among the children of a.
  const std::vector<VertexId> expected{id_of(a), id_of(c), id_of(b), id_of(d)};
  EXPECT_EQ(walk(session_), expected);
  EXPECT_EQ(*store_->get_session_vertex_ids(session_), expected);
  EXPECT_EQ(*store_->get_children(session_, id_of(a)), (std::vector<VertexId>{id_of(c), id_of(b)}));
  EXPECT_EQ(*store_->get_children(session_, id_of(b)), std::vector<VertexId>{id_of(d)});
  // The same walk on every call.
  EXPECT_EQ(walk(session_), expected);
  auto read = store_->get_vertex(session_, id_of(d));
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ(**read, d);
  // A vertex read back already carries its id, so callers need not compute it again.
  EXPECT_EQ((*read)->cached_id(), id_of(d));
}

TEST_P(DagStoreTest, PuttingAVertexAgainChangesNothing) {
  const Vertex a = numbered_vertex(1);
  const Vertex b = numbered_vertex(2, {id_of(a)});
  put(session_, a);
  put(session_, b);
  put(session_, a);
  put(session_, b);
  EXPECT_EQ(walk(session_), (std::vector<VertexId>{id_of(a), id_of(b)}));
  EXPECT_EQ(*store_->get_children(session_, id_of(a)), std::vector<VertexId>{id_of(b)});
}

// First write wins on both backends: a re-put, alone or in a batch, neither replaces nor drops
// the signature the vertex was first stored with, nor adds one it was stored without.
TEST_P(DagStoreTest, FirstPutOfAVertexKeepsItsSignatureOrItsLackOfOne) {
  struct Case {
    const char* name;
    std::optional<Signature> first;
    std::optional<Signature> again;
  };
  const Case cases[] = {
      {"signed, then unsigned", Signature(Bytes{4, 5}), std::nullopt},
      {"unsigned, then signed", std::nullopt, Signature(Bytes{6, 7})},
      {"signed, then signed otherwise", Signature(Bytes{4, 5}), Signature(Bytes{6, 7})},
  };
  std::uint64_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SessionId session = SessionId::generate();
    // Each case takes a new number, and `again` reuses it without incrementing. Both vertices must
    // share one id although their signatures differ; otherwise the walk below would list two.
    Vertex first = numbered_vertex(++n);
    first.signature = c.first;
    put(session, first);
    Vertex again = numbered_vertex(n);
    again.signature = c.again;
    put(session, again);
    ASSERT_TRUE(store_->put_vertices(session, std::vector{again}).has_value());
    auto read = store_->get_vertex(session, id_of(first));
    ASSERT_TRUE(read.has_value() && read->has_value());
    EXPECT_EQ(**read, first);
    EXPECT_EQ(walk(session), std::vector<VertexId>{id_of(first)});
  }
}

TEST_P(DagStoreTest, VertexWithoutStoredParentIsStoredButNotWalked) {
  const Vertex orphan = numbered_vertex(1, {id_filled(7)});
  put(session_, orphan);
  EXPECT_TRUE(*store_->vertex_exists(session_, id_of(orphan)));
  // The child list is kept under the parent's id even though that parent was never put.
  EXPECT_EQ(*store_->get_children(session_, id_filled(7)), std::vector<VertexId>{id_of(orphan)});
  EXPECT_TRUE(walk(session_).empty());
}

TEST_P(DagStoreTest, SessionsAreSeparateAndDeleteTouchesOnlyOne) {
  const SessionId other = SessionId::generate();
  const Vertex a = numbered_vertex(1);
  const Vertex b = numbered_vertex(2, {id_of(a)});
  put(session_, a);
  put(session_, b);
  // The same vertex, with the same id, is stored in both sessions, so the delete below must be
  // scoped by session and not by id alone.
  put(other, a);
  EXPECT_FALSE(*store_->vertex_exists(other, id_of(b)));
  ASSERT_TRUE(store_->delete_session(session_).has_value());
  EXPECT_TRUE(walk(session_).empty());
  EXPECT_FALSE(*store_->vertex_exists(session_, id_of(a)));
  EXPECT_TRUE(store_->get_children(session_, id_of(a))->empty());
  EXPECT_EQ(walk(other), std::vector<VertexId>{id_of(a)});
}

TEST_P(DagStoreTest, BatchPutNamesEarlierVerticesAsParents) {
  std::vector<Vertex> chain;
  std::vector<VertexId> ids;
  for (std::uint64_t i = 0; i < 5; ++i) {
    std::vector<VertexId> parents;
    // Vertex 0 has no parent and starts the chain; each later one names the vertex just before it,
    // so the walk must equal the batch order.
    if (!ids.empty()) parents.push_back(ids.back());
    chain.push_back(numbered_vertex(i, parents));
    ids.push_back(id_of(chain.back()));
  }
  ASSERT_TRUE(store_->put_vertices(session_, chain).has_value());
  EXPECT_EQ(walk(session_), ids);
  // An empty batch succeeds and leaves the session as it was.
  ASSERT_TRUE(store_->put_vertices(session_, {}).has_value());
  EXPECT_EQ(walk(session_), ids);
}

}  // namespace dag_store_test
}  // namespace dravolumen::core
