#include "core/store/kvdb/kvdb_environment.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

namespace dravolumen::core::kvdb {
namespace {

constexpr std::array<std::string_view, kTableCount> kTableNames = {"vertices", "children", "frontiers",
                                                                   "genesis",  "metadata", "signatures"};
constexpr std::array<std::string_view, kTableCount> kOpenTableContexts = {
    "Failed to open vertices table", "Failed to open children table", "Failed to open frontiers table",
    "Failed to open genesis table",  "Failed to open metadata table", "Failed to open signatures table"};

// The environments open in this process, by canonical path. It is the store's one piece of
// shared state, and it has to be: LMDB's file locks belong to the process, so two
// environments on one file would break each other's locking, and a file opened from two
// places of the program (the engine and a check of the same file) must share one environment.
// An entry lives from the open until the environment's destructor has closed the file; an
// open of the same path in between waits for the close, so two environments never overlap.
struct Registry {
  struct Entry {
    pid_t pid;
    std::weak_ptr<Environment> environment;
  };
  std::mutex mutex;
  std::condition_variable closed;
  std::unordered_map<std::string, Entry> entries;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

MDB_val as_val(ByteView bytes) {
  return MDB_val{bytes.size(), const_cast<std::uint8_t*>(bytes.data())};
}

ByteView as_view(const MDB_val& val) {
  return ByteView{static_cast<const std::uint8_t*>(val.mv_data), val.mv_size};
}

// Whether `bytes` more of address space can be mapped now. A remap unmaps the old map before
// it maps the new one, and LMDB leaves an environment without any map when that second step
// fails, so growth asks first for no more than the difference.
bool address_space_available(std::size_t bytes) {
  void* probe = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (probe == MAP_FAILED) return false;
  munmap(probe, bytes);
  return true;
}

// The smallest step a growth tries before it reports that no larger map can be had.
constexpr std::size_t kMinMapGrowth = std::size_t{1} << 20;

std::size_t current_map_size(MDB_env* env) {
  MDB_envinfo info{};
  mdb_env_info(env, &info);
  return info.me_mapsize;
}

std::size_t page_size_of(MDB_env* env) {
  MDB_stat stat{};
  mdb_env_stat(env, &stat);
  return stat.ms_psize;
}

struct EnvCloser {
  void operator()(MDB_env* env) const { mdb_env_close(env); }
};

// Steps 2 to 5 of the open sequence on a path that is not open in this process.
std::expected<std::pair<MDB_env*, std::array<MDB_dbi, kTableCount>>, CoreError> open_file(
    const std::filesystem::path& path, const EnvironmentOptions& options) {
  constexpr std::string_view kOpenContext = "Failed to open kvdb database";
  std::error_code ec;
  // LMDB would create the "-lock" file beside a directory before it found out; refuse first.
  if (std::filesystem::is_directory(path, ec)) {
    return std::unexpected(storage_error(kOpenContext, std::make_error_code(std::errc::is_a_directory).message()));
  }
  MDB_env* raw = nullptr;
  if (int rc = mdb_env_create(&raw); rc != 0) return std::unexpected(storage_error(kOpenContext, rc));
  std::unique_ptr<MDB_env, EnvCloser> env(raw);
  if (int rc = mdb_env_set_maxdbs(raw, kTableCount); rc != 0) return std::unexpected(storage_error(kOpenContext, rc));
  if (int rc = mdb_env_set_mapsize(raw, std::min(options.map_size, options.max_map_size)); rc != 0) {
    return std::unexpected(storage_error(kOpenContext, rc));
  }
  // MDB_NOTLS: read transactions are not bound to a thread's slot, so callers on any worker
  // thread may read while another holds a transaction on the same thread.
  const unsigned int flags = MDB_NOSUBDIR | MDB_NOTLS | (options.sync_commits ? 0u : unsigned{MDB_NOSYNC});
  if (int rc = mdb_env_open(raw, path.c_str(), flags, 0600); rc != 0) {
    return std::unexpected(storage_error(kOpenContext, rc));
  }

  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(raw, nullptr, 0, &txn); rc != 0) {
    return std::unexpected(storage_error("Failed to begin write", rc));
  }
  std::array<MDB_dbi, kTableCount> dbis{};
  for (std::size_t i = 0; i < kTableCount; ++i) {
    const std::string name(kTableNames[i]);
    if (int rc = mdb_dbi_open(txn, name.c_str(), MDB_CREATE, &dbis[i]); rc != 0) {
      mdb_txn_abort(txn);
      return std::unexpected(storage_error(kOpenTableContexts[i], rc));
    }
  }
  if (int rc = mdb_txn_commit(txn); rc != 0) return std::unexpected(storage_error("Failed to commit", rc));
  return std::pair{env.release(), dbis};
}

}  // namespace

std::string_view table_name(Table table) { return kTableNames[static_cast<std::size_t>(table)]; }

CoreError storage_error(std::string_view context, int lmdb_code) {
  // mdb_strerror gives LMDB's own texts and the system's for errno values.
  return storage_error(context, std::string_view(mdb_strerror(lmdb_code)));
}

CoreError storage_error(std::string_view context, std::string_view cause) {
  return CoreError{error::Storage{fmt::format("{}: {}", context, cause)}};
}

Environment::Environment(MDB_env* env, std::array<MDB_dbi, kTableCount> dbis, std::string key,
                         std::size_t max_map_size)
    : env_(env),
      dbis_(dbis),
      registry_key_(std::move(key)),
      owner_pid_(getpid()),
      max_map_size_(max_map_size),
      map_size_(current_map_size(env)),
      page_size_(page_size_of(env)) {}

MDB_txn* Environment::take_idle_reader() const {
  std::lock_guard lock(idle_mutex_);
  if (idle_readers_.empty()) return nullptr;
  MDB_txn* txn = idle_readers_.back();
  idle_readers_.pop_back();
  return txn;
}

void Environment::keep_idle_reader(MDB_txn* txn) const {
  mdb_txn_reset(txn);
  {
    std::lock_guard lock(idle_mutex_);
    if (idle_readers_.size() < kIdleReaders) {
      idle_readers_.push_back(txn);
      return;
    }
  }
  mdb_txn_abort(txn);
}

// A gate of two atomics rather than a shared mutex: a transaction's begin and end cost one
// atomic step each, and a growth waiting for the open transactions holds back new ones, which
// a reader-preferring shared mutex would let pass it for as long as reads kept coming.
std::expected<void, CoreError> Environment::enter() const {
  for (;;) {
    open_transactions_.fetch_add(1);
    if (!growing_.load()) break;
    leave();
    growing_.wait(true);
  }
  if (unusable_.load(std::memory_order_acquire)) {
    leave();
    return std::unexpected(storage_error("Failed to grow kvdb map", "the map was lost in a failed remap"));
  }
  return {};
}

void Environment::leave() const {
  open_transactions_.fetch_sub(1);
  if (growing_.load()) open_transactions_.notify_all();
}

std::expected<void, CoreError> Environment::remap(std::size_t size) const {
  growing_.store(true);
  for (std::uint32_t n = open_transactions_.load(); n != 0; n = open_transactions_.load()) open_transactions_.wait(n);
  const int rc = mdb_env_set_mapsize(env_, size);
  if (rc != 0) {
    unusable_.store(true, std::memory_order_release);
  } else {
    map_size_.store(current_map_size(env_), std::memory_order_release);
  }
  growing_.store(false);
  growing_.notify_all();
  if (rc != 0) return std::unexpected(storage_error("Failed to grow kvdb map", rc));
  return {};
}

std::expected<bool, CoreError> Environment::grow_map(std::size_t full_size) const {
  std::lock_guard lock(grow_mutex_);
  const std::size_t current = map_size();
  if (current > full_size) return true;  // another writer grew it meanwhile
  if (current >= max_map_size_) return false;
  // Doubling keeps the number of growths small; under an address-space limit the step halves
  // until the system grants it.
  for (std::size_t step = current; step >= kMinMapGrowth; step /= 2) {
    const std::size_t target = std::min(max_map_size_, current + std::min(step, SIZE_MAX - current));
    if (!address_space_available(target - current)) continue;
    if (auto remapped = remap(target); !remapped) return std::unexpected(std::move(remapped.error()));
    return true;
  }
  return std::unexpected(storage_error("Failed to grow kvdb map", ENOMEM));
}

Environment::~Environment() {
  // A child of fork() must not touch its parent's environment; the parent closes it.
  if (owner_pid_ != getpid()) return;
  for (MDB_txn* txn : idle_readers_) mdb_txn_abort(txn);
  Registry& reg = registry();
  {
    std::lock_guard lock(reg.mutex);
    mdb_env_close(env_);
    auto it = reg.entries.find(registry_key_);
    if (it != reg.entries.end() && it->second.pid == owner_pid_) reg.entries.erase(it);
  }
  reg.closed.notify_all();
}

std::expected<std::shared_ptr<Environment>, CoreError> Environment::open(const std::filesystem::path& path,
                                                                         const EnvironmentOptions& options) {
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(storage_error("Failed to create database directory", ec.message()));
  }
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(path, ec);
  if (ec) return std::unexpected(storage_error("Failed to open kvdb database", ec.message()));
  std::string key = canonical.string();

  Registry& reg = registry();
  std::unique_lock lock(reg.mutex);
  const pid_t pid = getpid();
  for (;;) {
    auto it = reg.entries.find(key);
    if (it == reg.entries.end() || it->second.pid != pid) break;  // an entry copied by fork() is not ours
    if (std::shared_ptr<Environment> open = it->second.environment.lock()) return open;
    reg.closed.wait(lock);  // its last holder is closing it
  }
  auto opened = open_file(path, options);
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::shared_ptr<Environment> environment(
      new Environment(opened->first, opened->second, key, options.max_map_size));
  reg.entries.insert_or_assign(std::move(key), Registry::Entry{pid, environment});
  return environment;
}

std::expected<Transaction, CoreError> Transaction::begin(const Environment& env, unsigned int flags,
                                                         std::string_view context) {
  for (;;) {
    if (auto entered = env.enter(); !entered) return std::unexpected(std::move(entered.error()));
    const bool read_only = (flags & MDB_RDONLY) != 0;
    if (read_only) {
      if (MDB_txn* idle = env.take_idle_reader()) {
        if (mdb_txn_renew(idle) == 0) return Transaction(env, idle, true);
        mdb_txn_abort(idle);  // a fresh one below says why, if it fails as well
      }
    }
    MDB_txn* txn = nullptr;
    const int rc = mdb_txn_begin(env.handle(), nullptr, flags, &txn);
    if (rc == 0) return Transaction(env, txn, read_only);
    env.leave();
    if (rc != MDB_MAP_RESIZED) return std::unexpected(storage_error(context, rc));
    // Another process has grown the file past this map: take its size, then begin again.
    std::lock_guard lock(env.grow_mutex_);
    if (auto adopted = env.remap(0); !adopted) return std::unexpected(std::move(adopted.error()));
  }
}

std::expected<Transaction, CoreError> Transaction::begin_read(const Environment& env, std::string_view context) {
  return begin(env, MDB_RDONLY, context);
}

std::expected<Transaction, CoreError> Transaction::begin_write(const Environment& env, std::string_view context) {
  return begin(env, 0, context);
}

Transaction::Transaction(Transaction&& other) noexcept
    : env_(other.env_),
      txn_(other.txn_),
      map_size_at_begin_(other.map_size_at_begin_),
      read_only_(other.read_only_),
      map_full_(other.map_full_) {
  other.env_ = nullptr;
  other.txn_ = nullptr;
}

Transaction::~Transaction() {
  if (txn_ != nullptr) {
    // A reader is reset before it leaves the gate: a reset one holds no view of the map.
    if (read_only_) {
      env_->keep_idle_reader(txn_);
    } else {
      mdb_txn_abort(txn_);
    }
  }
  if (env_ != nullptr) env_->leave();
}

std::expected<void, CoreError> Transaction::failed(std::string_view context, int rc) {
  if (rc == MDB_MAP_FULL) map_full_ = true;
  return std::unexpected(storage_error(context, rc));
}

std::expected<void, CoreError> Transaction::commit(std::string_view context) {
  MDB_txn* txn = txn_;
  txn_ = nullptr;  // a failed commit has freed the transaction as well
  if (int rc = mdb_txn_commit(txn); rc != 0) return failed(context, rc);
  return {};
}

std::expected<std::optional<ByteView>, CoreError> Transaction::get(Table table, ByteView key,
                                                                   std::string_view context) const {
  MDB_val k = as_val(key);
  MDB_val v{};
  const int rc = mdb_get(txn_, env_->dbi(table), &k, &v);
  if (rc == MDB_NOTFOUND) return std::optional<ByteView>{};
  if (rc != 0) return std::unexpected(storage_error(context, rc));
  return std::optional<ByteView>{as_view(v)};
}

std::expected<void, CoreError> Transaction::put(Table table, ByteView key, ByteView value, std::string_view context) {
  MDB_val k = as_val(key);
  MDB_val v = as_val(value);
  if (int rc = mdb_put(txn_, env_->dbi(table), &k, &v, 0); rc != 0) return failed(context, rc);
  return {};
}

std::expected<bool, CoreError> Transaction::put_new(Table table, ByteView key, ByteView value,
                                                    std::string_view context) {
  MDB_val k = as_val(key);
  MDB_val v = as_val(value);
  const int rc = mdb_put(txn_, env_->dbi(table), &k, &v, MDB_NOOVERWRITE);
  if (rc == MDB_KEYEXIST) return false;
  if (rc != 0) return std::unexpected(failed(context, rc).error());
  return true;
}

std::expected<void, CoreError> Transaction::remove(Table table, ByteView key, std::string_view context) {
  MDB_val k = as_val(key);
  const int rc = mdb_del(txn_, env_->dbi(table), &k, nullptr);
  if (rc != 0 && rc != MDB_NOTFOUND) return failed(context, rc);
  return {};
}

std::expected<std::span<std::uint8_t>, CoreError> Transaction::reserve(Table table, ByteView key, std::size_t size,
                                                                       std::string_view context) {
  MDB_val k = as_val(key);
  MDB_val v{size, nullptr};
  if (int rc = mdb_put(txn_, env_->dbi(table), &k, &v, MDB_RESERVE); rc != 0) {
    return std::unexpected(failed(context, rc).error());
  }
  return std::span<std::uint8_t>(static_cast<std::uint8_t*>(v.mv_data), size);
}

std::expected<std::size_t, CoreError> Transaction::remove_with_prefix(Table table, ByteView prefix,
                                                                      std::size_t max_rows,
                                                                      std::string_view scan_context,
                                                                      std::string_view remove_context) {
  MDB_cursor* raw = nullptr;
  if (int rc = mdb_cursor_open(txn_, env_->dbi(table), &raw); rc != 0) {
    return std::unexpected(storage_error(scan_context, rc));
  }
  std::unique_ptr<MDB_cursor, decltype(&mdb_cursor_close)> cursor(raw, &mdb_cursor_close);
  std::size_t removed = 0;
  while (removed < max_rows) {
    // Positioned anew for every row: the first key of the range is the next one to go.
    MDB_val k = as_val(prefix);
    MDB_val v{};
    const int rc = mdb_cursor_get(raw, &k, &v, MDB_SET_RANGE);
    if (rc == MDB_NOTFOUND) break;
    if (rc != 0) return std::unexpected(storage_error(scan_context, rc));
    const ByteView found = as_view(k);
    if (found.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), found.begin())) break;
    if (int del = mdb_cursor_del(raw, 0); del != 0) return std::unexpected(failed(remove_context, del).error());
    ++removed;
  }
  return removed;
}

}  // namespace dravolumen::core::kvdb
