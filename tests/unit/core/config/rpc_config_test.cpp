/*
 * Checks the record that RpcConfig::defaults builds from an environment lookup. The first test
 * pins every default it reads with an empty environment, and the following ones set the host, port
 * or enabled variable and look at the one field it should reach. The environment is a map behind
 * table(), so settings on the machine do not leak in. The last test fixes the texts and numbers of
 * the storage backend enum.
 */
#include "core/config/rpc_config.hpp"

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace dravolumen::core {
namespace rpc_config_test {

using Vars = std::map<std::string, std::string, std::less<>>;

// The function sits in this file's own test namespace, so that it does not clash at link time with
// a function of the same name in another test. An absent name gives nullopt and an empty value
// gives an empty string.
EnvLookup table(Vars vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    if (auto it = vars.find(name); it != vars.end()) return it->second;
    return std::nullopt;
  };
}

TEST(RpcConfig, DefaultsWithAnEmptyEnvironment) {
  const RpcConfig c = RpcConfig::defaults(table({}));
  EXPECT_EQ(c.name, "dravoLumen");
  EXPECT_EQ(c.metrics_path, "/metrics");
  EXPECT_EQ(c.rpc_host, "127.0.0.1");
  // Port 0 is what the record holds when no port is configured.
  EXPECT_EQ(c.rpc_port, 0);
  EXPECT_TRUE(c.rpc_enabled);
  EXPECT_EQ(c.max_sessions, 10000u);
  EXPECT_EQ(c.storage_backend, StorageBackend::Memory);
  EXPECT_EQ(c.storage_path, std::nullopt);

  const SessionConfig& s = c.default_session;
  EXPECT_EQ(s.ttl, Duration::from_secs(3600));
  EXPECT_EQ(s.max_vertices, 100000u);
  // This is 1024 * 1024 * 1024 bytes, or 1 GiB.
  EXPECT_EQ(s.max_payload_bytes, 1073741824u);
  EXPECT_TRUE(s.tags.empty());
  EXPECT_EQ(s.owner.view(), "did:key:anonymous");
  // nullopt means that no list of agents was given, which is not the same as a list with nobody in
  // it.
  EXPECT_EQ(s.allowed_agents, std::nullopt);
  EXPECT_FALSE(s.require_signatures);
  EXPECT_TRUE(s.track_provenance);

  EXPECT_EQ(c.storage.write_batch, 1u);
  // The in-memory store's budget: half the machine's memory unless DRAVOLUMEN_MAX_STORE_BYTES says.
  EXPECT_EQ(c.storage.max_store_bytes, half_physical_memory());
  EXPECT_FALSE(c.storage.compress);
  EXPECT_EQ(c.queries.max_query_results, 1000u);
  EXPECT_TRUE(c.queries.sign_vertices);
  EXPECT_FALSE(c.queries.require_signatures);
  EXPECT_EQ(c.dehydration.attestation_timeout, Duration::from_secs(60));
  EXPECT_EQ(c.dehydration.max_session_age, Duration::from_secs(3600));
  EXPECT_EQ(c.dehydration.commit_timeout, Duration::from_secs(60));
  EXPECT_EQ(c.dehydration.retry_delay, Duration::from_secs(5));
  EXPECT_EQ(c.dehydration.max_retries, 3u);
  EXPECT_EQ(c.dehydration.min_attestations, 0u);
  EXPECT_EQ(c.dehydration.min_witnesses, 0u);
  // 604800 seconds are seven days, and the default loan on the next line, 86400 seconds, is one
  // day.
  EXPECT_EQ(c.slices.max_loan_duration, Duration::from_secs(604800));
  EXPECT_EQ(c.slices.default_loan_duration, Duration::from_secs(86400));
  EXPECT_EQ(c.slices.max_slices_per_session, 100u);
  EXPECT_EQ(c.slices.max_reslice_depth, 3u);
  EXPECT_FALSE(c.slices.allow_reslice);

  // Building twice from the same environment gives the same record.
  EXPECT_EQ(RpcConfig::defaults(table({})), c);
}

// The record skips DRAVOLUMEN_HOST: with only that variable set the host stays on loopback. A
// change that made it fall back to the general name would fail the first case. An empty
// DRAVOLUMEN_RPC_HOST is kept as an empty host.
TEST(RpcConfig, HostComesFromRpcHostOnly) {
  const std::pair<Vars, std::string> cases[] = {
      {{{"DRAVOLUMEN_HOST", "10.0.0.2"}}, "127.0.0.1"},
      {{{"DRAVOLUMEN_RPC_HOST", "10.0.0.1"}, {"DRAVOLUMEN_HOST", "10.0.0.2"}}, "10.0.0.1"},
      {{{"DRAVOLUMEN_RPC_HOST", ""}}, ""},
  };
  for (const auto& [vars, host] : cases) EXPECT_EQ(RpcConfig::defaults(table(vars)).rpc_host, host);
}

// The field is a plain number, so an unset port, a bad one such as "65536" and an explicit "0" all
// end up as 0 and cannot be told apart afterwards.
TEST(RpcConfig, PortIsZeroUnlessAValidPortIsSet) {
  const std::pair<std::optional<std::string>, std::uint16_t> cases[] = {
      {std::nullopt, 0}, {"65535", 65535}, {"9400", 9400}, {"+1", 1}, {"0", 0},
      {"65536", 0},      {"0x50", 0},      {"", 0},        {"-1", 0},
  };
  for (const auto& [value, port] : cases) {
    Vars vars;
    if (value) vars.emplace("DRAVOLUMEN_RPC_PORT", *value);
    EXPECT_EQ(RpcConfig::defaults(table(vars)).rpc_port, port) << value.value_or("<unset>");
  }
  // The other port variables belong to the executable's TCP decision, not to this record.
  EXPECT_EQ(RpcConfig::defaults(table({{"DRAVOLUMEN_PORT", "9000"}})).rpc_port, 0);
}

// Only the word false switches RPC off, whatever its case; an empty value or "0" leaves it on.
TEST(RpcConfig, EnabledUnlessRpcEnabledIsFalseInAnyCase) {
  const std::pair<std::string, bool> cases[] = {
      {"false", false}, {"FALSE", false}, {"False", false}, {"0", true}, {"no", true}, {"", true},
  };
  for (const auto& [value, enabled] : cases) {
    EXPECT_EQ(RpcConfig::defaults(table({{"DRAVOLUMEN_RPC_ENABLED", value}})).rpc_enabled, enabled) << value;
  }
}

TEST(StorageBackend, DebugTexts) {
  // The texts are not simply the enumerator names: Persistent prints as "Kvdb". Renaming the
  // enumerator must therefore leave the text alone.
  EXPECT_EQ(storage_backend_debug_text(StorageBackend::Memory), "Memory");
  EXPECT_EQ(storage_backend_debug_text(StorageBackend::Persistent), "Kvdb");
  // The numeric values are pinned as well, so inserting or reordering enumerators makes this fail.
  EXPECT_EQ(static_cast<int>(StorageBackend::Memory), 0);
  EXPECT_EQ(static_cast<int>(StorageBackend::Persistent), 1);
}

}  // namespace rpc_config_test
}  // namespace dravolumen::core
