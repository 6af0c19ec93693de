/*
 * Builds the service's configuration by starting from the record's own initializers and laying the
 * environment's values over some of them. The env_config readers absorb unusable values, so there
 * is no error to pass on.
 */
#include "core/config/rpc_config.hpp"

namespace dravolumen::core {

std::string_view storage_backend_debug_text(StorageBackend backend) {
  switch (backend) {
    case StorageBackend::Memory: return "Memory";
    case StorageBackend::Persistent: return "Kvdb";
  }
  return "Memory";
}

RpcConfig RpcConfig::defaults(const EnvLookup& env) {
  RpcConfig config;
  if (auto host = env("DRAVOLUMEN_RPC_HOST")) config.rpc_host = std::move(*host);
  config.rpc_port = port_from_env_var("DRAVOLUMEN_RPC_PORT", env).value_or(0);
  config.rpc_enabled = rpc_enabled_from_env(env);
  config.storage.max_store_bytes = limit_from_env("DRAVOLUMEN_MAX_STORE_BYTES", half_physical_memory(), env);
  // The field's initializer goes in as the fallback, so its default is written only in the struct.
  config.max_session_vertices = limit_from_env("DRAVOLUMEN_MAX_SESSION_VERTICES", config.max_session_vertices, env);
  config.discovery.max_capabilities_per_provider = limit_from_env(
      "DRAVOLUMEN_DISCOVERY_MAX_CAPABILITIES", config.discovery.max_capabilities_per_provider, env);
  config.discovery.max_keys = limit_from_env("DRAVOLUMEN_DISCOVERY_MAX_KEYS", config.discovery.max_keys, env);
  return config;
}

}  // namespace dravolumen::core
