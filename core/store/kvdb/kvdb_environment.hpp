#pragma once

// The LMDB environment behind the vertex store file, and the transactions made on it.
//
// One file (MDB_NOSUBDIR, plus its "-lock" file), mode 0600, six named tables opened once, in
// the transaction that opens the file, and kept for the environment's life. A process holds at
// most one environment per file: LMDB's locks belong to the process, so a second environment on
// the same file would drop the first one's locks when it closed. Environment::open hands out
// the one already open for the same canonical path.
//
// Every failure is CoreError::Storage "{context}: {cause}", the cause being LMDB's (or the
// system's) own error text.

#include <lmdb.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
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

// The map is address space only (the file grows with its data), so it is set far beyond any
// expected store; a write that would pass it fails with MDB_MAP_FULL as a storage error.
inline constexpr std::size_t kDefaultMapSize = std::size_t{1} << 40;

struct EnvironmentOptions {
  std::size_t map_size = kDefaultMapSize;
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

 private:
  Environment(MDB_env* env, std::array<MDB_dbi, kTableCount> dbis, std::string key);

  MDB_env* env_;
  std::array<MDB_dbi, kTableCount> dbis_;
  std::string registry_key_;
  pid_t owner_pid_;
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

  // The value under `key`, nothing when there is no row.
  std::expected<std::optional<ByteView>, CoreError> get(Table table, ByteView key, std::string_view context) const;
  std::expected<void, CoreError> put(Table table, ByteView key, ByteView value, std::string_view context);
  // A missing key is no error.
  std::expected<void, CoreError> remove(Table table, ByteView key, std::string_view context);

  // Copies of the keys of `table` that begin with `prefix`, in key order. `scan_context` for
  // positioning the cursor, `read_context` for stepping it.
  std::expected<std::vector<Bytes>, CoreError> keys_with_prefix(Table table, ByteView prefix,
                                                                std::string_view scan_context,
                                                                std::string_view read_context) const;

 private:
  Transaction(const Environment& env, MDB_txn* txn) : env_(&env), txn_(txn) {}

  const Environment* env_;
  MDB_txn* txn_;
};

}  // namespace dravolumen::core::kvdb
