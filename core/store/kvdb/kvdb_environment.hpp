#pragma once

// The LMDB environment behind the vertex store file, and the transactions made on it.
//
// One file (MDB_NOSUBDIR, plus its "-lock" file), mode 0600, six named tables opened once, in
// the transaction that opens the file, and kept for the environment's life. A process holds at
// most one environment per file: LMDB's locks belong to the process, so a second environment on
// the same file would drop the first one's locks when it closed. Environment::open hands out
// the one already open for the same canonical path.
//
// The map (address space, not memory: the file grows with its data) starts moderate and grows
// when a write finds it full, so the file opens under an address-space limit and keeps taking
// writes while the disk and the address space have room. Growing remaps the file, so it waits
// until no transaction of this process is open and holds new ones back meanwhile; a thread
// therefore holds at most one transaction at a time.
//
// Read transactions are not begun per read: an ended one is reset (it keeps its reader slot,
// pins no snapshot) and kept for the next read of any thread, which renews it.
//
// Every failure is CoreError::Storage "{context}: {cause}", the cause being LMDB's (or the
// system's) own error text.

#include <lmdb.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.hpp"
#include "core/model/core_error.hpp"

namespace dravolumen::core::kvdb {

// The tables in the order the open transaction creates them.
enum class Table : std::uint8_t { Vertices, Children, Frontiers, Genesis, Metadata, Signatures };
inline constexpr std::size_t kTableCount = 6;

// "vertices", "children", "frontiers", "genesis", "metadata", "signatures".
std::string_view table_name(Table table);

// The first map of a file; a file already larger opens with a map of its size.
inline constexpr std::size_t kInitialMapSize = std::size_t{64} << 20;

struct EnvironmentOptions {
  std::size_t map_size = kInitialMapSize;
  // The map never grows past this; a write that needs more fails with MDB_MAP_FULL as a
  // storage error and stores nothing. For tests of a full map.
  std::size_t max_map_size = SIZE_MAX;
  // Off (MDB_NOSYNC): a commit survives the death of the process but not of the machine.
  // For measurements and throw-away files only.
  bool sync_commits = true;
};

CoreError storage_error(std::string_view context, int lmdb_code);
CoreError storage_error(std::string_view context, std::string_view cause);

class Environment {
 public:
  // Creates the parent directories ("Failed to create database directory"), opens or creates
  // the file ("Failed to open kvdb database"), then in one write transaction ("Failed to begin
  // write", "Failed to commit") opens or creates the six tables ("Failed to open {name} table").
  // The options apply only when the file is not open in this process already.
  static std::expected<std::shared_ptr<Environment>, CoreError> open(const std::filesystem::path& path,
                                                                     const EnvironmentOptions& options);
  ~Environment();
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  MDB_env* handle() const { return env_; }
  MDB_dbi dbi(Table table) const { return dbis_[static_cast<std::size_t>(table)]; }
  // The size of the map now, in bytes.
  std::size_t map_size() const { return map_size_.load(std::memory_order_acquire); }
  // Values shorter than this may sit inside a tree page, where a write to the page moves them;
  // longer ones live on pages of their own (see Transaction::reserve).
  std::size_t inline_value_limit() const { return page_size_ / 2; }

  // Grows the map past `full_size` (the size a write found full) unless another writer has
  // done so already; false when it stands at its maximum. Called with no transaction of this
  // thread open. Storage "Failed to grow kvdb map: {cause}" when the system grants no larger
  // map; a failed remap leaves the environment refusing every further transaction.
  std::expected<bool, CoreError> grow_map(std::size_t full_size) const;

 private:
  friend class Transaction;

  Environment(MDB_env* env, std::array<MDB_dbi, kTableCount> dbis, std::string key, std::size_t max_map_size);

  // Counts a transaction about to begin ("Failed to grow kvdb map" once unusable); waits while
  // the map is being grown.
  std::expected<void, CoreError> enter() const;
  void leave() const;
  // Remaps to `size` (0: the size another process has grown the file's map to) once no
  // transaction is open.
  std::expected<void, CoreError> remap(std::size_t size) const;
  // A reset read transaction to renew, or null; and the way back for an ended one.
  MDB_txn* take_idle_reader() const;
  void keep_idle_reader(MDB_txn* txn) const;

  MDB_env* env_;
  std::array<MDB_dbi, kTableCount> dbis_;
  std::string registry_key_;
  pid_t owner_pid_;
  std::size_t max_map_size_;
  mutable std::atomic<std::size_t> map_size_;
  // Transactions open now, and whether a growth is waiting for them to end or remapping.
  mutable std::atomic<std::uint32_t> open_transactions_{0};
  mutable std::atomic<bool> growing_{false};
  mutable std::atomic<bool> unusable_{false};
  mutable std::mutex grow_mutex_;  // one growth at a time
  std::size_t page_size_;
  // Reset read transactions waiting to be renewed, at most kIdleReaders of them.
  static constexpr std::size_t kIdleReaders = 64;
  mutable std::mutex idle_mutex_;
  mutable std::vector<MDB_txn*> idle_readers_;
};

// One LMDB transaction; aborted on destruction unless committed. Used by one thread from begin
// to end. Byte views that it hands out point into the map and stay valid until the
// transaction ends or, in a write transaction, until the next write.
class Transaction {
 public:
  static std::expected<Transaction, CoreError> begin_read(const Environment& env, std::string_view context);
  static std::expected<Transaction, CoreError> begin_write(const Environment& env, std::string_view context);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  std::expected<void, CoreError> commit(std::string_view context);
  const Environment& environment() const { return *env_; }
  // Whether a write or the commit of this transaction found the map full.
  bool map_full() const { return map_full_; }
  // The map size when the transaction began.
  std::size_t map_size_at_begin() const { return map_size_at_begin_; }

  // The value under `key`, nothing when there is no row.
  std::expected<std::optional<ByteView>, CoreError> get(Table table, ByteView key, std::string_view context) const;
  std::expected<void, CoreError> put(Table table, ByteView key, ByteView value, std::string_view context);
  // Puts `value` unless `key` has a row already: whether it did (MDB_NOOVERWRITE, one lookup).
  std::expected<bool, CoreError> put_new(Table table, ByteView key, ByteView value, std::string_view context);
  // Room for a value of `size` bytes under `key` (MDB_RESERVE), to be filled before the next
  // write of this transaction. A view obtained earlier of the old value under `key` stays
  // readable while it is filled only when that value is at least inline_value_limit() long
  // and was not written before in this transaction: a long value lives on pages of its own,
  // and a new one of any size goes to pages this transaction allocates, while the old pages
  // of the last commit are not reused before this transaction ends. Shorter old values must
  // be copied out first.
  std::expected<std::span<std::uint8_t>, CoreError> reserve(Table table, ByteView key, std::size_t size,
                                                            std::string_view context);
  // A missing key is no error.
  std::expected<void, CoreError> remove(Table table, ByteView key, std::string_view context);

  // Removes up to `max_rows` rows of `table` whose keys begin with `prefix`, by cursor;
  // the number removed (fewer than `max_rows`: none is left). `scan_context` for positioning
  // the cursor, `remove_context` for a removal.
  std::expected<std::size_t, CoreError> remove_with_prefix(Table table, ByteView prefix, std::size_t max_rows,
                                                           std::string_view scan_context,
                                                           std::string_view remove_context);

 private:
  Transaction(const Environment& env, MDB_txn* txn, bool read_only)
      : env_(&env), txn_(txn), map_size_at_begin_(env.map_size()), read_only_(read_only) {}
  std::expected<void, CoreError> failed(std::string_view context, int rc);
  static std::expected<Transaction, CoreError> begin(const Environment& env, unsigned int flags,
                                                     std::string_view context);

  const Environment* env_;
  MDB_txn* txn_;
  std::size_t map_size_at_begin_;
  bool read_only_;
  bool map_full_ = false;
};

// Runs `body(Transaction&) -> std::expected<void, CoreError>` in a write transaction and
// commits it. When the map turns out full (at a write or at the commit), the transaction is
// dropped, the map grows and `body` runs again in a fresh one: it must build its writes from
// what the transaction reads, as it would on a first run. Any other failure aborts and is
// returned as it is.
template <typename Body>
std::expected<void, CoreError> write_transaction(const Environment& env, std::string_view begin_context,
                                                 std::string_view commit_context, Body&& body) {
  for (;;) {
    std::expected<void, CoreError> done;
    std::size_t full_size = 0;
    {
      auto txn = Transaction::begin_write(env, begin_context);
      if (!txn) return std::unexpected(std::move(txn.error()));
      done = body(*txn);
      if (done) done = txn->commit(commit_context);
      if (done || !txn->map_full()) return done;
      full_size = txn->map_size_at_begin();
    }  // the transaction ends before the map can grow
    auto grown = env.grow_map(full_size);
    if (!grown) return std::unexpected(std::move(grown.error()));
    if (!*grown) return done;  // at its maximum: the write's own MDB_MAP_FULL
  }
}

}  // namespace dravolumen::core::kvdb
