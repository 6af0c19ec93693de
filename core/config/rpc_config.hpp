#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/duration.hpp"
#include "core/config/env_config.hpp"
#include "core/records/session.hpp"

// The configuration record of the service: built once by the executable with
// `RpcConfig::defaults()` and copied whole into the engine. Besides the RPC settings it carries
// the engine's limits and defaults. A plain value; reading the environment happens only in the
// builders, never later.
namespace dravolumen::core {

// Which vertex store the engine opens at start. One byte; the debug texts are "Memory" and
// "Kvdb".
enum class StorageBackend : std::uint8_t { Memory = 0, Persistent = 1 };

std::string_view storage_backend_debug_text(StorageBackend backend);

// Settings the record carries for the vertex store beyond the backend choice and the path.
struct StorageLimits {
  std::uint64_t write_batch = 1;
  std::uint64_t max_store_bytes = 1'073'741'824;  // 1 GiB
  bool compress = false;

  friend bool operator==(const StorageLimits&, const StorageLimits&) = default;
};

// Settings for queries and vertex checks.
struct QueryLimits {
  std::uint64_t max_query_results = 1000;
  bool sign_vertices = true;
  bool require_signatures = false;

  friend bool operator==(const QueryLimits&, const QueryLimits&) = default;
};

// Settings for dehydration: its time-outs and retries and the attestation quorum.
struct DehydrationSettings {
  Duration attestation_timeout = Duration::from_secs(60);
  Duration max_session_age = Duration::from_secs(3600);
  Duration commit_timeout = Duration::from_secs(60);
  Duration retry_delay = Duration::from_secs(5);
  std::uint32_t max_retries = 3;
  std::uint8_t min_attestations = 0;
  std::uint8_t min_witnesses = 0;

  friend bool operator==(const DehydrationSettings&, const DehydrationSettings&) = default;
};

// Settings for slices: loan lengths, how many a session may hold, re-slicing.
struct SliceSettings {
  Duration max_loan_duration = Duration::from_secs(604'800);     // 7 days
  Duration default_loan_duration = Duration::from_secs(86'400);  // 1 day
  std::uint64_t max_slices_per_session = 100;
  std::uint32_t max_reslice_depth = 3;
  bool allow_reslice = false;

  friend bool operator==(const SliceSettings&, const SliceSettings&) = default;
};

// Bounds of the discovery registry's cache, which a discovery service's replies fill: each
// provider it names is kept once and reached from every capability it lists, so what the cache
// holds grows with these counts, never with their product.
struct DiscoveryCacheLimits {
  // A provider's capabilities beyond this many are not kept (nor found). This service lists
  // itself under its few dozen method names; 256 leaves a sibling several times that, while a
  // reply that lists thousands still makes a record of a few kilobytes.
  std::uint64_t max_capabilities_per_provider = 256;
  // Capability keys the cache holds at once; a reply naming a new one past it is not cached
  // under it. The service asks for 15 fixed capabilities and a handful of custom ones, and a
  // few siblings listing their full sets fit well below 1024, which holds at most 64 pointers
  // per key (kMaxCachedPerCapability).
  std::uint64_t max_keys = 1024;

  friend bool operator==(const DiscoveryCacheLimits&, const DiscoveryCacheLimits&) = default;
};

struct RpcConfig {
  std::string name = "dravoLumen";
  std::string metrics_path = "/metrics";
  std::string rpc_host = std::string(kDefaultBindHost);
  std::uint16_t rpc_port = 0;
  bool rpc_enabled = true;
  // The engine refuses to create a session once this many exist ("max sessions exceeded").
  std::uint64_t max_sessions = 10'000;
  // What a session gets for the settings a creation request leaves out.
  SessionConfig default_session = SessionConfig::make(session_type::General{});
  // The most a session may be created with, whatever a client asks: a session beyond either
  // is refused ("invalid configuration value for 'max_vertices': above the service maximum of
  // 10000000"), since what a session may hold is what a client can make the service hold.
  std::uint64_t max_session_vertices = 10'000'000;
  std::uint64_t max_session_payload_bytes = 1'073'741'824;  // the sessions' default, 1 GiB

  StorageBackend storage_backend = StorageBackend::Memory;
  // Database file of the Persistent store; absent means "dravolumen.kvdb" in the working
  // directory.
  std::optional<std::filesystem::path> storage_path;
  // max_store_bytes bounds the bytes the in-memory store holds (InMemoryDagStore).
  StorageLimits storage;
  QueryLimits queries;
  DehydrationSettings dehydration;
  SliceSettings slices;
  DiscoveryCacheLimits discovery;

  // The defaults above, with rpc_host from DRAVOLUMEN_RPC_HOST if set (DRAVOLUMEN_HOST is not
  // consulted), rpc_port from DRAVOLUMEN_RPC_PORT (0 when unset or not a port),
  // rpc_enabled false only for a DRAVOLUMEN_RPC_ENABLED of "false" in any letter case,
  // storage.max_store_bytes from DRAVOLUMEN_MAX_STORE_BYTES (default: half the machine's
  // physical memory), max_session_vertices from DRAVOLUMEN_MAX_SESSION_VERTICES and the
  // discovery cache's bounds from DRAVOLUMEN_DISCOVERY_MAX_CAPABILITIES and
  // DRAVOLUMEN_DISCOVERY_MAX_KEYS (see limit_from_env). Reads the environment on every call; never fails.
  static RpcConfig defaults(const EnvLookup& env = process_env);

  friend bool operator==(const RpcConfig&, const RpcConfig&) = default;
};

}  // namespace dravolumen::core
