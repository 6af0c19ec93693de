/*
 * Checks a persistent per-session vertex DAG store from two sides: through the calls of
 * FileDagStore, and by reading or altering the LMDB rows underneath with RawFile. A test that
 * needs both closes the store by ending its scope, opens the file raw in another scope, then opens
 * a new store to see how it reacts. Vertices come from small builders that fill the id cache,
 * which the id helpers and row comparisons depend on. Expected index contents are either written
 * out by hand or computed by a small in-memory model fed with the same vertices.
 */
#include "core/store/kvdb/file_dag_store.hpp"

#include <lmdb.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/hex.hpp"
#include "core/store/kvdb/kvdb_environment.hpp"
#include "core/store/kvdb/kvdb_keys.hpp"
#include "core/base/uuid.hpp"
#include "unit/core/test_support.hpp"

namespace dravolumen::core {
namespace file_dag_store_test {

using testing::id_filled;

// A fresh directory per test, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "dravolumen-fds-XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in the buffer it is given, so after this call `pattern` itself
    // holds the real directory name and is what gets stored.
    const char* made = mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing, since an exception leaving a
    // destructor would end the whole test program.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The file opened with LMDB directly, to look at and damage rows as another writer could.
// Only while no store holds the file: one process keeps one environment per file.
class RawFile {
 public:
  explicit RawFile(const std::filesystem::path& path) {
    EXPECT_EQ(mdb_env_create(&env_), 0);
    // LMDB takes the limit on named tables only before the environment is opened; without it,
    // opening a table by name fails. Eight leaves room for the six tables the store creates.
    mdb_env_set_maxdbs(env_, 8);
    // With MDB_NOSUBDIR the path names the data file itself rather than a directory, and LMDB
    // keeps its lock file beside it under the same name plus "-lock".
    EXPECT_EQ(mdb_env_open(env_, path.c_str(), MDB_NOSUBDIR, 0600), 0);
  }
  ~RawFile() { mdb_env_close(env_); }

  // Whether the table exists; the tables are opened without creating them.
  bool has_table(const char* table) {
    MDB_txn* txn = nullptr;
    mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn);
    MDB_dbi dbi;
    const int rc = mdb_dbi_open(txn, table, 0, &dbi);
    // Aborting also closes the table handle opened in this transaction, so no handle is kept
    // between calls; the other methods likewise look their table up by name each time.
    mdb_txn_abort(txn);
    return rc == 0;
  }

  // Copies a whole table into a map. The copies are needed because the pointers LMDB hands out are
  // valid only while the read transaction lasts, and it is aborted before returning. An empty
  // table gives an empty map, as MDB_FIRST then reports not found and the loop body never runs.
  // The table must exist, because it is opened without MDB_CREATE.
  std::map<Bytes, Bytes> rows(const char* table) {
    std::map<Bytes, Bytes> out;
    MDB_txn* txn = nullptr;
    mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn);
    MDB_dbi dbi;
    EXPECT_EQ(mdb_dbi_open(txn, table, 0, &dbi), 0) << table;
    MDB_cursor* cursor = nullptr;
    mdb_cursor_open(txn, dbi, &cursor);
    MDB_val k, v;
    for (int rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
      auto* kb = static_cast<const std::uint8_t*>(k.mv_data);
      auto* vb = static_cast<const std::uint8_t*>(v.mv_data);
      out.emplace(Bytes(kb, kb + k.mv_size), Bytes(vb, vb + v.mv_size));
    }
    mdb_cursor_close(cursor);
    mdb_txn_abort(txn);
    return out;
  }

  // Inserts or replaces: with no flags, mdb_put overwrites the value of an existing key, which is
  // how the tests damage a row in place. The const_cast is there because MDB_val holds a plain
  // void pointer; mdb_put does not write through it here.
  void put(const char* table, ByteView key, ByteView value) {
    MDB_txn* txn = nullptr;
    mdb_txn_begin(env_, nullptr, 0, &txn);
    MDB_dbi dbi;
    mdb_dbi_open(txn, table, MDB_CREATE, &dbi);
    MDB_val k{key.size(), const_cast<std::uint8_t*>(key.data())};
    MDB_val v{value.size(), const_cast<std::uint8_t*>(value.data())};
    EXPECT_EQ(mdb_put(txn, dbi, &k, &v, 0), 0);
    EXPECT_EQ(mdb_txn_commit(txn), 0);
  }

  void remove(const char* table, ByteView key) {
    MDB_txn* txn = nullptr;
    mdb_txn_begin(env_, nullptr, 0, &txn);
    MDB_dbi dbi;
    mdb_dbi_open(txn, table, 0, &dbi);
    MDB_val k{key.size(), const_cast<std::uint8_t*>(key.data())};
    // mdb_del reports an absent key as an error, so a test that removes a row also proves the row
    // was there under the key it built.
    EXPECT_EQ(mdb_del(txn, dbi, &k, nullptr), 0);
    EXPECT_EQ(mdb_txn_commit(txn), 0);
  }

 private:
  MDB_env* env_ = nullptr;
};

// The text must be a well-formed UUID, since the parse result is dereferenced unchecked.
SessionId session_from(std::string_view text) { return SessionId{*parse_uuid(text)}; }

// A small vertex told apart from others by its timestamp, with its caches filled.
Vertex vertex_at(std::uint64_t t, std::vector<VertexId> parents = {}) {
  // `t` goes into both the metadata and the timestamp, so two calls with different `t` differ in
  // content and hence in id, while repeating a call with equal arguments rebuilds the same vertex.
  Metadata metadata;
  metadata.emplace("n", static_cast<std::int64_t>(t));
  Vertex v = Vertex::make(event::GameEvent{"arena", "round_won"}, std::move(parents), Did("did:key:z6Mkexample"),
                          std::nullopt, std::move(metadata), Timestamp{1700000000000000000ULL + t});
  // This call is what fills the id and canonical-byte caches that id_of and the raw row checks
  // dereference later.
  EXPECT_TRUE(v.compute_id().has_value());
  return v;
}

VertexId id_of(const Vertex& v) { return *v.cached_id(); }

std::vector<VertexId> ids_of(const std::vector<Vertex>& vertices) {
  std::vector<VertexId> ids;
  for (const Vertex& v : vertices) ids.push_back(*v.cached_id());
  return ids;
}

// Turns a result into text so that one equality check covers both outcomes: a failure prints its
// message instead of a bare false. The value is never touched, so it also works for results that
// carry none.
template <class T>
std::string error_text(const std::expected<T, CoreError>& result) {
  return result ? std::string("(success)") : result.error().message();
}

class FileDagStoreTest : public ::testing::Test {
 protected:
  // Uses EXPECT because the fatal ASSERT macros need a function returning void. A failed open is
  // recorded with its message and null is returned.
  std::shared_ptr<FileDagStore> open_store() {
    auto store = FileDagStore::open(file_);
    EXPECT_TRUE(store.has_value()) << error_text(store);
    return store ? *store : nullptr;
  }

  // Must stay declared before `file_`, whose initializer reads its path. Members are destroyed
  // after the test body ends, so stores held in local variables are gone before the directory is
  // removed.
  TempDir dir_;
  std::filesystem::path file_ = dir_.path() / "store.kvdb";
  SessionId session_ = session_from("0190f3a2-7c41-7d2e-9a61-3b5c0e8f1d24");
};

TEST_F(FileDagStoreTest, OpenCreatesNestedDirectoriesAndSixTablesInPrivateFiles) {
  const std::filesystem::path nested = dir_.path() / "a" / "b" / "c" / "store.kvdb";
  {
    auto store = FileDagStore::open(nested);
    ASSERT_TRUE(store.has_value()) << error_text(store);
    EXPECT_EQ((*store)->path(), nested);
  }
  for (const auto& file : {nested, std::filesystem::path(nested.string() + "-lock")}) {
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << file;
    // The mask drops the file-type bits and keeps the nine permission bits, so group and others
    // must have no access to either the data file or the lock file.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
  RawFile raw(nested);
  for (const char* table : {"vertices", "children", "frontiers", "genesis", "metadata", "signatures"}) {
    // Checked first and fatally, because rows() needs a table that exists.
    ASSERT_TRUE(raw.has_table(table)) << table;
    EXPECT_TRUE(raw.rows(table).empty()) << table;
  }
}

TEST_F(FileDagStoreTest, OpenRefusesPathsItCannotUse) {
  std::filesystem::create_directory(dir_.path() / "a_directory");
  std::ofstream(dir_.path() / "a_file") << "not a directory";
  // The file has to have content: LMDB treats an empty file as a new database and would initialise
  // it, whereas one without its header is refused.
  std::ofstream(dir_.path() / "not_lmdb.kvdb") << std::string(8192, 'x');
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {dir_.path() / "a_directory", "storage error: Failed to open kvdb database: Is a directory"},
      {dir_.path() / "a_file" / "sub" / "store.kvdb", "storage error: Failed to create database directory: "},
      {dir_.path() / "not_lmdb.kvdb", "storage error: Failed to open kvdb database: "},
      // A directory where no one may create files, whoever runs the test.
      {"/proc/dravolumen-store.kvdb", "storage error: Failed to open kvdb database: "},
  };
  for (const auto& [path, expected] : cases) {
    auto store = FileDagStore::open(path);
    ASSERT_FALSE(store.has_value()) << path;
    EXPECT_TRUE(store.error().is<error::Storage>());
    // Compares just the leading part of the message, since what follows the colon in most cases is
    // wording from the operating system or LMDB.
    EXPECT_EQ(store.error().message().substr(0, expected.size()), expected) << store.error().message();
  }
  // LMDB creates its lock file on the way to opening the data file, so the absence of one shows
  // that the directory was turned down before LMDB was given the path.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "a_directory-lock"));
}

TEST_F(FileDagStoreTest, RowsSurviveCloseAndSpellingsOfOnePathShareOneEnvironment) {
  const Vertex genesis = vertex_at(1);
  const Vertex child = vertex_at(2, {id_of(genesis)});
  {
    auto first = open_store();
    // A second open of the same file, spelt differently, while the first is alive: LMDB must
    // not see the file twice in one process, and both stores see each other's commits.
    auto second = FileDagStore::open(dir_.path() / "." / "store.kvdb");
    ASSERT_TRUE(second.has_value()) << error_text(second);
    ASSERT_TRUE(first->put_vertex(session_, genesis).has_value());
    ASSERT_TRUE((*second)->put_vertex(session_, child).has_value());
    // The child went in through the other store, so finding it here shows that a commit by one is
    // visible to the next read of the other.
    EXPECT_EQ(ids_of(*first->get_session_vertices(session_)), (std::vector{id_of(genesis), id_of(child)}));
  }
  // Both earlier handles went out of scope above, so the vertices and all three index sets now
  // have to come from the file.
  auto reopened = open_store();
  auto walked = reopened->get_session_vertices(session_);
  ASSERT_TRUE(walked.has_value()) << error_text(walked);
  ASSERT_EQ(walked->size(), 2u);
  EXPECT_EQ((*walked)[0], genesis);
  EXPECT_EQ((*walked)[1], child);
  EXPECT_EQ(*reopened->get_genesis(session_), std::vector{id_of(genesis)});
  EXPECT_EQ(*reopened->get_frontier(session_), std::vector{id_of(child)});
  EXPECT_EQ(*reopened->get_children(session_, id_of(genesis)), std::vector{id_of(child)});
}

TEST_F(FileDagStoreTest, KeysAndValuesHaveTheirByteLayouts) {
  Vertex genesis = vertex_at(1);
  // Set after the id was computed. The checks below expect the vertex row to equal the bytes
  // cached before this, so the signature is kept out of the canonical record and lives in its own
  // table.
  genesis.signature = Signature(Bytes{0xde, 0xad, 0xbe, 0xef});
  const Vertex child = vertex_at(2, {id_of(genesis)});
  {
    auto store = open_store();
    ASSERT_TRUE(store->put_vertex(session_, genesis).has_value());
    ASSERT_TRUE(store->put_vertex(session_, child).has_value());
  }
  const std::string session_hex = "0190f3a27c417d2e9a613b5c0e8f1d24";
  // A vertex key is the 16 session bytes, the separator byte 0x3a and the 32 id bytes, 49 in
  // total. The leading session bytes make all rows of one session adjacent in LMDB's key order.
  auto vertex_key = [&](const VertexId& id) { return *from_hex(session_hex + "3a" + id.to_hex()); };
  // An id set is stored as its ids back to back with no count in front, so a set of n ids takes
  // exactly 32 * n bytes.
  auto ids = [](std::initializer_list<VertexId> list) {
    Bytes out;
    for (const VertexId& id : list) out.insert(out.end(), id.bytes.begin(), id.bytes.end());
    return out;
  };
  const Bytes session_key = *from_hex(session_hex);
  RawFile raw(file_);
  EXPECT_EQ(raw.rows("vertices"), (std::map<Bytes, Bytes>{{vertex_key(id_of(genesis)), *genesis.cached_canonical_bytes()},
                                                         {vertex_key(id_of(child)), *child.cached_canonical_bytes()}}));
  // One row for two vertices: an unsigned vertex leaves no signature row. In the same way, the
  // children table below has no empty row for the childless vertex.
  EXPECT_EQ(raw.rows("signatures"), (std::map<Bytes, Bytes>{{vertex_key(id_of(genesis)), Bytes{0xde, 0xad, 0xbe, 0xef}}}));
  EXPECT_EQ(raw.rows("children"), (std::map<Bytes, Bytes>{{vertex_key(id_of(genesis)), ids({id_of(child)})}}));
  EXPECT_EQ(raw.rows("genesis"), (std::map<Bytes, Bytes>{{session_key, ids({id_of(genesis)})}}));
  EXPECT_EQ(raw.rows("frontiers"), (std::map<Bytes, Bytes>{{session_key, ids({id_of(child)})}}));
  EXPECT_TRUE(raw.rows("metadata").empty());
}

TEST(KvdbKeys, IdSetValuesAreWholeIdsInStoredOrderEachOnce) {
  // Each fill value becomes one whole 32-byte id made of that byte, and `extra` appends stray
  // bytes that break the length, so ({1, 2}, 1) yields 65 bytes.
  auto value = [](std::initializer_list<std::uint8_t> fills, std::size_t extra = 0) {
    Bytes out;
    for (std::uint8_t fill : fills) out.insert(out.end(), 32, fill);
    out.insert(out.end(), extra, 0xee);
    return out;
  };
  EXPECT_EQ(*kvdb::decode_id_set(value({}), "children"), std::vector<VertexId>{});
  // Four stored ids decode to three: the second 2 is dropped and the first keeps its place. The
  // result is not sorted, since callers depend on insertion order.
  EXPECT_EQ(*kvdb::decode_id_set(value({2, 1, 2, 3}), "children"), (std::vector{id_filled(2), id_filled(1), id_filled(3)}));
  const std::pair<Bytes, std::string> corrupt[] = {
      {value({}, 31), "storage error: Corrupt id set in genesis table: 31 bytes"},
      {value({1, 2}, 1), "storage error: Corrupt id set in genesis table: 65 bytes"},
  };
  // Any length that is not a multiple of 32 is refused, whether less than one id (31) or two ids
  // and a byte over (65). The table name passed in serves the message.
  for (const auto& [bytes, expected] : corrupt) {
    auto decoded = kvdb::decode_id_set(bytes, "genesis");
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().message(), expected);
  }
}

TEST_F(FileDagStoreTest, VertexReadsBackWithItsSignatureAndIdOnlyInItsSession) {
  auto store = open_store();
  Vertex signed_vertex = vertex_at(1);
  signed_vertex.signature = Signature(Bytes{1, 2, 3});
  const Vertex unsigned_vertex = vertex_at(2, {id_of(signed_vertex)});
  ASSERT_TRUE(store->put_vertex(session_, signed_vertex).has_value());
  ASSERT_TRUE(store->put_vertex(session_, unsigned_vertex).has_value());
  const SessionId other = SessionId::generate();

  for (const Vertex* expected : std::initializer_list<const Vertex*>{&signed_vertex, &unsigned_vertex}) {
    auto got = store->get_vertex(session_, id_of(*expected));
    ASSERT_TRUE(got.has_value()) << error_text(got);
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, *expected);  // the signature is one of the compared fields
    EXPECT_EQ((*got)->cached_id(), expected->cached_id());
    EXPECT_EQ(*store->vertex_exists(session_, id_of(*expected)), true);
    EXPECT_EQ(*store->vertex_exists(other, id_of(*expected)), false);
    // The outer result must succeed and the inner optional be empty: a vertex that is not there is
    // a normal answer, distinct from a storage error.
    EXPECT_FALSE(store->get_vertex(other, id_of(*expected))->has_value());
  }
  EXPECT_FALSE(store->get_vertex(session_, id_filled(9))->has_value());
  EXPECT_TRUE(store->get_children(other, id_of(signed_vertex))->empty());
  EXPECT_TRUE(store->get_session_vertices(other)->empty());
}

TEST_F(FileDagStoreTest, IndexSetsFollowTheAppendsInInsertionOrder) {
  auto store = open_store();
  const Vertex a = vertex_at(1);
  const Vertex b = vertex_at(2, {id_of(a)});
  const Vertex c = vertex_at(3, {id_of(a)});
  const Vertex d = vertex_at(4, {id_of(c), id_of(b), id_of(c)});  // c listed twice
  const Vertex e = vertex_at(5, {id_filled(7)});                   // a parent never stored
  struct Step {
    const Vertex* vertex;
    std::vector<VertexId> frontier;
  };
  // Each step removes the new vertex's parents from the frontier and appends the vertex. Putting d
  // takes out both b and c, leaving {d}; putting e removes nothing, as its parent was never in the
  // frontier, giving {d, e}.
  const Step steps[] = {
      {&a, {id_of(a)}},
      {&b, {id_of(b)}},
      {&c, {id_of(b), id_of(c)}},
      {&d, {id_of(d)}},
      {&e, {id_of(d), id_of(e)}},
      {&a, {id_of(d), id_of(e)}},  // re-putting a stored vertex changes no set
      {&b, {id_of(d), id_of(e)}},
  };
  for (const Step& step : steps) {
    ASSERT_TRUE(store->put_vertex(session_, *step.vertex).has_value());
    EXPECT_EQ(*store->get_frontier(session_), step.frontier) << "after " << id_of(*step.vertex).short_hex();
  }
  // e is absent although its parent is not stored: a genesis vertex is one that names no parents,
  // not one whose parents are unknown.
  EXPECT_EQ(*store->get_genesis(session_), std::vector{id_of(a)});
  EXPECT_EQ(*store->get_children(session_, id_of(a)), (std::vector{id_of(b), id_of(c)}));
  EXPECT_EQ(*store->get_children(session_, id_of(b)), std::vector{id_of(d)});
  // d lists c twice, yet appears once in c's children.
  EXPECT_EQ(*store->get_children(session_, id_of(c)), std::vector{id_of(d)});
  // The children row is written for the parent's id even though no such vertex is stored.
  EXPECT_EQ(*store->get_children(session_, id_filled(7)), std::vector{id_of(e)});
  EXPECT_TRUE(store->get_children(session_, id_of(d))->empty());
  // Breadth first from genesis, children in insertion order; e hangs off a parent that is not
  // stored, so no walk reaches it. The same sequence on every call.
  const std::vector<VertexId> order{id_of(a), id_of(b), id_of(c), id_of(d)};
  EXPECT_EQ(ids_of(*store->get_session_vertices(session_)), order);
  EXPECT_EQ(ids_of(*store->get_session_vertices(session_)), order);
}

// The index rows as one vertex at a time would leave them: children and genesis take each new
// id at their end, the frontier loses the vertex's parents and gains the vertex.
struct IndexModel {
  std::vector<VertexId> genesis;
  std::vector<VertexId> frontier;
  std::map<VertexId, std::vector<VertexId>> children;
  std::set<VertexId> stored;

  // Looks only at the parents the vertex names, not at children already stored. If b is put before
  // its parent a, the frontier becomes {b} and then {b, a}: a is appended although it already has
  // a child. The store is held to the same rule, which matters for the reversed batch in the test
  // that uses this model.
  void put(const Vertex& v) {
    const VertexId id = id_of(v);
    // A vertex already stored must leave every set alone; without this return, a repeated put
    // would bring an old id back into the frontier.
    if (!stored.insert(id).second) return;
    std::vector<VertexId> parents;
    for (const VertexId& p : v.parents) {
      if (std::find(parents.begin(), parents.end(), p) == parents.end()) parents.push_back(p);
    }
    for (const VertexId& p : parents) children[p].push_back(id);
    if (parents.empty()) genesis.push_back(id);
    std::erase_if(frontier, [&](const VertexId& f) { return f == id || std::ranges::count(parents, f) > 0; });
    frontier.push_back(id);
  }
};

TEST_F(FileDagStoreTest, BatchesLeaveTheIndexRowsThatSinglePutsLeave) {
  // A third of the vertices are genesis vertices, so the genesis row outgrows a page; the
  // others name the vertex before them and one further back (sometimes the same one twice, or
  // one the session does not hold).
  std::vector<Vertex> vertices;
  for (std::uint64_t i = 0; i < 600; ++i) {
    std::vector<VertexId> parents;
    // Index 0 is a multiple of 3, so `i - 1` cannot wrap. For example, 1 names vertex 0 twice, 7
    // names vertex 6 and an unknown id, and 10 names vertices 9 and 5.
    if (i % 3 != 0) parents = {id_of(vertices[i - 1]), i % 7 == 0 ? id_filled(7) : id_of(vertices[i / 2])};
    vertices.push_back(vertex_at(i, std::move(parents)));
  }
  // Batches of several sizes, one listing a vertex twice, one re-putting a stored vertex, one
  // in reverse order.
  std::vector<std::vector<Vertex>> batches;
  const std::size_t sizes[] = {1, 7, 50, 1, 120, 2, 300};
  std::size_t at = 0;
  // The sizes are used in rotation until the vertices run out: the first seven batches take 481,
  // the next four take 59, and the twelfth is cut from 120 to the remaining 60.
  for (std::size_t n = 0; at < vertices.size(); ++n) {
    const std::size_t size = std::min(sizes[n % std::size(sizes)], vertices.size() - at);
    batches.emplace_back(vertices.begin() + static_cast<std::ptrdiff_t>(at),
                         vertices.begin() + static_cast<std::ptrdiff_t>(at + size));
    at += size;
  }
  // These edits rely on the sizes above. Batch 2 covers vertices 8 to 57, so this repeats vertex
  // 11; vertex 5 was stored with batch 1, before batch 4 gets it again; batch 6 holds vertices 181
  // to 480.
  batches[2].push_back(batches[2][3]);
  batches[4].insert(batches[4].begin(), vertices[5]);
  std::reverse(batches[6].begin(), batches[6].end());  // children before their parents

  auto store = open_store();
  const SessionId singles = SessionId::generate();
  IndexModel model;
  // The same vertices go into one session as a batch and into another one by one, and both are
  // compared with the model after each batch, so a difference shows up at the batch that caused
  // it. Order counts, as the sets are compared as vectors.
  for (const auto& batch : batches) {
    ASSERT_EQ(error_text(store->put_vertices(session_, batch)), "(success)");
    for (const Vertex& v : batch) {
      ASSERT_TRUE(store->put_vertex(singles, v).has_value());
      model.put(v);
    }
    for (const SessionId& s : {session_, singles}) {
      EXPECT_EQ(*store->get_genesis(s), model.genesis);
      EXPECT_EQ(*store->get_frontier(s), model.frontier);
    }
  }
  for (const auto& [parent, children] : model.children) {
    for (const SessionId& s : {session_, singles}) EXPECT_EQ(*store->get_children(s, parent), children);
  }
  // Guards the test's own premise: 200 genesis ids of 32 bytes make 6400 bytes, more than a
  // 4096-byte page.
  EXPECT_GT(model.genesis.size() * sizeof(Hash32), 4096u);
}

TEST_F(FileDagStoreTest, AWalkToldToStopReadsNoFurtherRow) {
  std::vector<Vertex> chain{vertex_at(0)};
  for (std::uint64_t i = 1; i < 5; ++i) chain.push_back(vertex_at(i, {id_of(chain.back())}));
  {
    auto store = open_store();
    ASSERT_TRUE(store->put_vertices(session_, chain).has_value());
  }
  {
    RawFile raw(file_);  // a damaged row past the stop
    raw.put("vertices", kvdb::session_vertex_key(session_, id_of(chain[3])), Bytes{0xff});
  }
  auto store = open_store();
  std::vector<VertexId> taken;
  auto walked = store->for_each_session_vertex(session_, [&](Vertex&& v) {
    taken.push_back(*v.cached_id());
    // Returning false ends the walk. The first vertex gives 1 < 2 and goes on, the second gives 2
    // < 2 and stops, and the vertex that stopped it has already been delivered.
    return taken.size() < 2;
  });
  ASSERT_TRUE(walked.has_value()) << error_text(walked);
  EXPECT_EQ(taken, (std::vector{id_of(chain[0]), id_of(chain[1])}));
  // The full walk does reach the damaged row and fails, which shows that the success above came
  // from stopping early and not from the damage being tolerated.
  EXPECT_FALSE(store->get_session_vertices(session_).has_value());
}

TEST_F(FileDagStoreTest, SessionsHoldingTheSameVertexAreIndependent) {
  auto store = open_store();
  const SessionId other = session_from("0190f3a2-7c41-7d2e-9a61-3b5c0e8f1d25");
  const Vertex a = vertex_at(1);
  const Vertex b = vertex_at(2, {id_of(a)});
  ASSERT_TRUE(store->put_vertex(session_, a).has_value());
  ASSERT_TRUE(store->put_vertex(session_, b).has_value());
  // Copies read back from the first session (id cached, no canonical bytes) go into the other.
  for (const VertexId& id : {id_of(a), id_of(b)}) {
    auto copy = store->get_vertex(session_, id);
    ASSERT_TRUE(copy.has_value() && copy->has_value());
    // Without cached bytes, the put into the other session cannot simply reuse them, so this also
    // covers storing a vertex that has to be serialised again.
    EXPECT_EQ((*copy)->cached_canonical_bytes(), nullptr);
    ASSERT_TRUE(store->put_vertex(other, **copy).has_value());
  }
  const Vertex only_other = vertex_at(3, {id_of(b)});
  ASSERT_TRUE(store->put_vertex(other, only_other).has_value());

  EXPECT_EQ(*store->get_frontier(session_), std::vector{id_of(b)});
  EXPECT_EQ(*store->get_frontier(other), std::vector{id_of(only_other)});
  // Both sessions hold a and b under the same ids, so a removal that went by vertex id alone would
  // take the first session's rows too; the checks after it would catch that.
  ASSERT_TRUE(store->delete_session(other).has_value());
  EXPECT_TRUE(store->get_session_vertices(other)->empty());
  EXPECT_EQ(ids_of(*store->get_session_vertices(session_)), (std::vector{id_of(a), id_of(b)}));
  EXPECT_EQ(*store->get_children(session_, id_of(a)), std::vector{id_of(b)});
  EXPECT_EQ(*store->get_frontier(session_), std::vector{id_of(b)});
}

TEST_F(FileDagStoreTest, DeleteSessionRemovesExactlyItsRowsFromEveryTable) {
  // Neighbours whose UUIDs differ from the session's in the last byte sort right before and
  // after its key range.
  const SessionId before = session_from("0190f3a2-7c41-7d2e-9a61-3b5c0e8f1d23");
  const SessionId after = session_from("0190f3a2-7c41-7d2e-9a61-3b5c0e8f1d25");
  std::vector<Vertex> chain{vertex_at(0)};
  // Gives each of the three sessions one row in the signatures table, so the removal has something
  // to delete there as well.
  chain.front().signature = Signature(Bytes{9});
  // More rows than one removal transaction takes.
  for (std::uint64_t i = 1; i < 4200; ++i) chain.push_back(vertex_at(i, {id_of(chain.back())}));
  {
    auto store = open_store();
    for (const SessionId& s : {before, session_, after}) ASSERT_TRUE(store->put_vertices(s, chain).has_value());
  }
  {
    RawFile raw(file_);  // a metadata row, which the store itself never writes
    // Planted so that the removal can be checked on the metadata table too, which would otherwise
    // be empty from the start.
    const kvdb::SessionKey key = kvdb::session_key(session_);
    raw.put("metadata", key, Bytes{1});
  }
  {
    auto store = open_store();
    ASSERT_TRUE(store->delete_session(session_).has_value());
    // Deletion can be repeated, so a caller may retry it without first asking whether the session
    // still exists.
    ASSERT_TRUE(store->delete_session(session_).has_value());  // nothing left is no error
    for (const SessionId& s : {before, after}) EXPECT_EQ(store->get_session_vertices(s)->size(), chain.size());
    EXPECT_TRUE(store->get_session_vertices(session_)->empty());
  }
  RawFile raw(file_);
  // Two forms are needed: vertices, children and signatures have many rows per session and are
  // matched by prefix, while frontiers, genesis and metadata have one row under the bare session
  // key.
  const kvdb::SessionPrefix prefix = kvdb::session_prefix(session_);
  const kvdb::SessionKey key = kvdb::session_key(session_);
  // What the two neighbours keep: every vertex, a children row for all but the chain's end,
  // and the one signature.
  const std::pair<const char*, std::size_t> kept[] = {
      {"vertices", 2 * chain.size()}, {"children", 2 * (chain.size() - 1)}, {"signatures", 2}};
  // With 4200 vertices per session, the two neighbours keep 8400 vertex rows, 8398 children rows
  // and 2 signatures. The exact count catches a removal that runs past its range, the prefix check
  // one that stops short.
  for (const auto& [table, count] : kept) {
    const auto rows = raw.rows(table);
    for (const auto& [k, v] : rows) EXPECT_FALSE(kvdb::has_prefix(k, prefix)) << table;
    EXPECT_EQ(rows.size(), count) << table;
  }
  for (const char* table : {"frontiers", "genesis", "metadata"}) {
    EXPECT_FALSE(raw.rows(table).contains(Bytes(key.begin(), key.end()))) << table;
  }
}

TEST_F(FileDagStoreTest, TamperedRecordIsAHashMismatchAndUndecodableOneTheDecodersError) {
  const Vertex a = vertex_at(1);
  const Vertex b = vertex_at(2, {id_of(a)});
  const Vertex stranger = vertex_at(3);
  {
    auto store = open_store();
    ASSERT_TRUE(store->put_vertices(session_, std::vector{a, b}).has_value());
  }
  {
    RawFile raw(file_);
    // A well-formed record under the wrong key: it decodes without trouble, and just the hash of
    // its content gives it away.
    raw.put("vertices", kvdb::session_vertex_key(session_, id_of(b)), *stranger.cached_canonical_bytes());
  }
  {
    auto store = open_store();
    const std::string expected = "vertex hash mismatch: expected " + id_of(b).to_hex() + ", got " + id_of(stranger).to_hex();
    auto got = store->get_vertex(session_, id_of(b));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().is<error::HashMismatch>());
    EXPECT_EQ(got.error().message(), expected);
    auto walked = store->get_session_vertices(session_);
    ASSERT_FALSE(walked.has_value());
    // The walk stops with the same error as the single read instead of leaving the bad vertex out.
    EXPECT_EQ(walked.error().message(), expected);
    // Existence is a matter of the key alone: the record is not checked, so a vertex can exist and
    // still fail to read.
    EXPECT_TRUE(*store->vertex_exists(session_, id_of(b)));
  }
  Bytes trailing = *b.cached_canonical_bytes();
  // A complete record followed by one extra byte. The decoder has to insist on using up its whole
  // input, or this would pass as b.
  trailing.push_back(0x00);
  const std::pair<Bytes, std::string_view> undecodable[] = {{Bytes{0xff}, ""}, {trailing, "trailing bytes after vertex"}};
  for (const auto& [record, detail] : undecodable) {
    {
      RawFile raw(file_);
      raw.put("vertices", kvdb::session_vertex_key(session_, id_of(b)), record);
    }
    auto store = open_store();
    auto got = store->get_vertex(session_, id_of(b));
    ASSERT_FALSE(got.has_value());
    const std::string text = got.error().message();
    EXPECT_TRUE(got.error().is<error::Internal>()) << text;
    EXPECT_TRUE(text.starts_with("internal error: Failed to deserialize vertex: ")) << text;
    EXPECT_NE(text.find(detail), std::string::npos) << text;
  }
}

TEST_F(FileDagStoreTest, CorruptIdSetsAreRefusedByEveryReader) {
  const Vertex a = vertex_at(1);
  const Vertex b = vertex_at(2, {id_of(a)});
  {
    auto store = open_store();
    ASSERT_TRUE(store->put_vertices(session_, std::vector{a, b}).has_value());
  }
  const kvdb::SessionKey session_key = kvdb::session_key(session_);
  const kvdb::SessionVertexKey children_key = kvdb::session_vertex_key(session_, id_of(a));
  struct Case {
    const char* table;
    Bytes key;
    std::string expected;
  };
  const Case cases[] = {
      {"children", Bytes(children_key.begin(), children_key.end()), "storage error: Corrupt id set in children table: 65 bytes"},
      {"genesis", Bytes(session_key.begin(), session_key.end()), "storage error: Corrupt id set in genesis table: 65 bytes"},
      {"frontiers", Bytes(session_key.begin(), session_key.end()), "storage error: Corrupt id set in frontiers table: 65 bytes"},
  };
  for (const Case& c : cases) {
    Bytes original;
    {
      RawFile raw(file_);
      // Kept so the row can be put back at the end of the round; each case then runs with a single
      // damaged row. at() throws if the row is missing, which would show the key was built
      // wrongly.
      original = raw.rows(c.table).at(c.key);
      // 65 bytes is two ids and one byte over, so it cannot be a whole set.
      Bytes damaged(65, 0x42);
      raw.put(c.table, c.key, damaged);
    }
    {
      auto store = open_store();
      const std::string_view table = c.table;
      if (table == "children") {
        EXPECT_EQ(error_text(store->get_children(session_, id_of(a))), c.expected);
      } else if (table == "genesis") {
        EXPECT_EQ(error_text(store->get_genesis(session_)), c.expected);
      } else {
        EXPECT_EQ(error_text(store->get_frontier(session_)), c.expected);
      }
      // A walk starts from the genesis set and follows children sets, so it is expected to fail
      // for those two tables; the frontier plays no part in it.
      if (table != "frontiers") {
        EXPECT_EQ(error_text(store->get_session_vertices(session_)), c.expected);
      }
      // A put that must extend the damaged set fails whole.
      const Vertex next = vertex_at(10, {id_of(a)});
      const Vertex root = vertex_at(11);
      // The vertex is chosen so that the put has to touch the damaged row: `root` has no parents
      // and extends the genesis set, while `next` extends the children of a and also changes the
      // frontier.
      EXPECT_EQ(error_text(store->put_vertex(session_, table == "genesis" ? root : next)), c.expected);
      // The vertex row must be gone along with the failed index update, otherwise a stored vertex
      // would be left that no index mentions.
      EXPECT_FALSE(*store->vertex_exists(session_, id_of(table == "genesis" ? root : next)));
    }
    RawFile raw(file_);
    raw.put(c.table, c.key, original);
  }
}

// `count` vertices in a chain below `parent`, each with 64 KiB of metadata.
std::vector<Vertex> heavy_chain(VertexId parent, std::uint64_t count, std::uint64_t first = 0) {
  // `first` shifts the timestamps, so chains hung below the same parent with separate ranges share
  // no vertex. `parent` is taken by value and moves down the chain as each id is computed.
  std::vector<Vertex> chain;
  for (std::uint64_t i = first; i < first + count; ++i) {
    Metadata metadata;
    metadata.emplace("blob", std::string(64 * 1024, static_cast<char>('a' + i % 26)));
    Vertex v = Vertex::make(event::SessionStart{}, {parent}, std::nullopt, std::nullopt, std::move(metadata), Timestamp{i});
    parent = *v.compute_id();
    chain.push_back(std::move(v));
  }
  return chain;
}

TEST_F(FileDagStoreTest, BatchIsStoredWholeOrNotAtAllAndAFullMapIsAStorageError) {
  // The map may not grow past 1 MiB here.
  auto opened = FileDagStore::open(file_, kvdb::EnvironmentOptions{.map_size = std::size_t{1} << 20,
                                                                    .max_map_size = std::size_t{1} << 20});
  ASSERT_TRUE(opened.has_value()) << error_text(opened);
  auto store = *opened;
  const Vertex root = vertex_at(0);
  ASSERT_TRUE(store->put_vertex(session_, root).has_value());

  std::vector<Vertex> batch{vertex_at(1, {id_of(root)})};
  for (std::uint64_t i = 2; i < 5; ++i) batch.push_back(vertex_at(i, {id_of(batch.back())}));
  ASSERT_TRUE(store->put_vertices(session_, batch).has_value());
  EXPECT_EQ(store->get_session_vertices(session_)->size(), 5u);
  EXPECT_EQ(*store->get_frontier(session_), std::vector{id_of(batch.back())});

  // 2 MiB of metadata cannot fit into the 1 MiB map.
  const std::vector<Vertex> too_big = heavy_chain(id_of(batch.back()), 32);
  auto failed = store->put_vertices(session_, too_big);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is<error::Storage>());
  EXPECT_NE(failed.error().message().find("MDB_MAP_FULL"), std::string::npos) << failed.error().message();
  // The early vertices of the batch would have fitted on their own, so finding none of them shows
  // that the whole batch is one transaction that was rolled back.
  for (const Vertex& v : too_big) EXPECT_FALSE(*store->vertex_exists(session_, id_of(v)));
  EXPECT_EQ(*store->get_frontier(session_), std::vector{id_of(batch.back())});
  // The frontier and the children set are checked as well, since a rollback that missed an index
  // would leave ids pointing at vertices that are not stored.
  EXPECT_TRUE(store->get_children(session_, id_of(batch.back()))->empty());
  EXPECT_EQ(store->get_session_vertices(session_)->size(), 5u);
  // The store stays usable after the refused batch.
  const Vertex small = vertex_at(99, {id_of(batch.back())});
  ASSERT_TRUE(store->put_vertex(session_, small).has_value());
  EXPECT_EQ(*store->get_frontier(session_), std::vector{id_of(small)});
}

TEST_F(FileDagStoreTest, WritesBeyondTheInitialMapGrowItAndKeepEveryRow) {
  const Vertex root = vertex_at(0);
  // 6 MiB in a 1 MiB map: one batch of 2 MiB, then single puts, then a batch from two
  // threads at once while a third reads, then a removal.
  const std::vector<Vertex> batch = heavy_chain(id_of(root), 32);
  // Together the four chains hold 96 vertices of 64 KiB, which is the 6 MiB. Their starting
  // numbers 0, 100, 200 and 300 keep the ranges apart, so no put is a repeat of another.
  const std::vector<Vertex> singles = heavy_chain(id_of(batch.back()), 32, 100);
  const std::vector<Vertex> left = heavy_chain(id_of(root), 16, 200);
  const std::vector<Vertex> right = heavy_chain(id_of(root), 16, 300);
  const SessionId doomed = SessionId::generate();
  {
    // Only the starting size is given here, with no explicit upper limit, so the store is free to
    // enlarge the map when a write does not fit.
    auto opened = FileDagStore::open(file_, kvdb::EnvironmentOptions{.map_size = std::size_t{1} << 20});
    ASSERT_TRUE(opened.has_value()) << error_text(opened);
    auto store = *opened;
    ASSERT_TRUE(store->put_vertex(session_, root).has_value());
    EXPECT_EQ(error_text(store->put_vertices(session_, batch)), "(success)");
    for (const Vertex& v : singles) ASSERT_EQ(error_text(store->put_vertex(session_, v)), "(success)");
    {
      // Declared before the threads so that it outlives them: they are joined by their destructors
      // in reverse order at the end of the scope.
      std::atomic<bool> done{false};
      // Reads without pause while the writers force the map to grow, because resizing an LMDB map
      // is not allowed while this process has a transaction active on it; the store must
      // coordinate the two.
      std::jthread reader([&] {
        while (!done.load()) EXPECT_TRUE(store->get_session_vertices(session_).has_value());
      });
      std::jthread a([&] {
        for (const Vertex& v : left) EXPECT_EQ(error_text(store->put_vertex(session_, v)), "(success)");
      });
      std::jthread b([&] { EXPECT_EQ(error_text(store->put_vertices(session_, right)), "(success)"); });
      // The writers are joined before the flag is set, so the reader overlaps all of their work.
      // Leaving the flag unset would make the reader's join wait forever.
      a.join();
      b.join();
      done = true;
    }
    ASSERT_TRUE(store->put_vertices(doomed, batch).has_value());
    ASSERT_TRUE(store->delete_session(doomed).has_value());
    EXPECT_EQ(store->get_session_vertices(session_)->size(), 1 + batch.size() + singles.size() + left.size() + right.size());
  }
  auto reopened = open_store();
  auto walked = reopened->get_session_vertices(session_);
  ASSERT_TRUE(walked.has_value()) << error_text(walked);
  EXPECT_EQ(walked->size(), 1 + batch.size() + singles.size() + left.size() + right.size());
  // Depth settles this, not thread timing: the singles continue below the first batch down to
  // depth 64, while the two threaded chains end at depth 16, so a breadth-first walk reaches this
  // vertex last.
  EXPECT_EQ(walked->back(), singles.back());
  EXPECT_TRUE(reopened->get_session_vertices(doomed)->empty());
}

TEST_F(FileDagStoreTest, ConcurrentAppendsToOneSessionLoseNoId) {
  auto store = open_store();
  const Vertex root = vertex_at(0);
  ASSERT_TRUE(store->put_vertex(session_, root).has_value());
  constexpr int kThreads = 4;
  constexpr int kEach = 40;
  std::vector<std::vector<Vertex>> work(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // Thread t uses timestamps from 1000 * (t + 1), so the ranges 1000 to 1039, 2000 to 2039 and
    // so on cannot collide. All vertices name the root, which makes every put rewrite the same
    // children set and the same frontier.
    for (int i = 0; i < kEach; ++i) work[t].push_back(vertex_at(1000 * (t + 1) + i, {id_of(root)}));
  }
  {
    // The inner scope ends by joining the threads, so the counts below see finished work.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // `t` is captured by value, since the loop goes on changing it while the threads run.
      threads.emplace_back([&, t] {
        for (const Vertex& v : work[t]) {
          EXPECT_TRUE(store->put_vertex(session_, v).has_value());
          EXPECT_TRUE(store->get_session_vertices(session_).has_value());
        }
      });
    }
  }
  // If two puts read the same old set and each wrote back its own version, one id would vanish, so
  // the count must be exactly 160. The frontier has the same size because the root leaves it with
  // the first child, and the walk adds the root for 161.
  EXPECT_EQ(store->get_children(session_, id_of(root))->size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(store->get_frontier(session_)->size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(store->get_session_vertices(session_)->size(), std::size_t{kThreads * kEach + 1});
}

TEST_F(FileDagStoreTest, WalkExpandsAGenesisIdWhoseRowIsMissing) {
  const Vertex a = vertex_at(1);
  const Vertex b = vertex_at(2, {id_of(a)});
  const Vertex c = vertex_at(3, {id_of(b)});
  {
    auto store = open_store();
    ASSERT_TRUE(store->put_vertices(session_, std::vector{a, b, c}).has_value());
  }
  {
    RawFile raw(file_);
    // Just the vertex row goes; the genesis set still names a, and its children row still leads to
    // b.
    raw.remove("vertices", kvdb::session_vertex_key(session_, id_of(a)));
  }
  auto store = open_store();
  // The missing vertex is left out without an error, but its children are still followed, so one
  // lost row does not hide everything below it.
  EXPECT_EQ(ids_of(*store->get_session_vertices(session_)), (std::vector{id_of(b), id_of(c)}));
  // The walk that returns ids must agree with the one that returns vertices, so it may not report
  // an id whose row is missing.
  EXPECT_EQ(*store->get_session_vertex_ids(session_), (std::vector{id_of(b), id_of(c)}));
}

}  // namespace file_dag_store_test
}  // namespace dravolumen::core
