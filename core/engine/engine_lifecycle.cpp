// DagEngine::start and the set-up of the engine's clients of sibling services.
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "core/clients/capability.hpp"
#include "core/engine/dag_engine.hpp"
#include "core/store/kvdb/file_dag_store.hpp"
#include "core/base/log.hpp"
#include "core/base/log_targets.hpp"

namespace dravolumen::core {

namespace {

// The store's open creates the database's directory, with the same error text.
std::expected<DagStore, CoreError> open_file_store(const std::filesystem::path& path) {
  auto store = FileDagStore::open(path);
  // The store's own error passes through unchanged; start puts "kvdb open failed: " in front of
  // its text.
  if (!store) return std::unexpected(std::move(store.error()));
  return DagStore(std::move(*store));
}

}  // namespace

// Claims the Starting state, installs the store, publishes Running and only then looks for the
// sibling services. The connect steps return nothing, so an absent provider is logged and the
// start still succeeds.
std::expected<void, LifecycleError> DagEngine::start() {
  LifecycleState current = state();
  do {
    // A failed exchange reloads current, so the check runs again on the fresh state, and a
    // spurious failure merely loops. When two threads both read Created, one wins; the other then
    // sees Starting, or a later state, and gets InvalidTransition instead of opening a second
    // store.
    if (current != LifecycleState::Created && current != LifecycleState::Stopped) {
      return std::unexpected(lifecycle_error::InvalidTransition{current, LifecycleState::Starting});
    }
  } while (!state_.compare_exchange_weak(current, LifecycleState::Starting, std::memory_order_acq_rel));

  log::kEngineLifecycle.info("starting", {{"tarvel", config_.name}, {"backend", storage_backend_debug_text(config_.storage_backend)}});
  std::optional<DagStore> store;
  if (config_.storage_backend == StorageBackend::Memory) {
    log::kEngineLifecycle.info("using in-memory DAG store");
    store = DagStore::memory(config_.storage.max_store_bytes);
  } else {
    // Without a configured path the database name is relative, so it resolves against the
    // process's working directory.
    const std::filesystem::path path = config_.storage_path.value_or(std::filesystem::path("dravolumen.kvdb"));
    log::kEngineLifecycle.info("using kvdb DAG store", {{"path", path.string()}});
    auto opened = open_file_store(path);
    if (!opened) {
      return std::unexpected(lifecycle_error::StartupFailed{fmt::format("kvdb open failed: {}", opened.error().message())});
    }
    store = std::move(*opened);
  }
  {
    // The vector owns each store through its own heap allocation, so growing it on a later start
    // does not move a store whose raw pointer was already handed out. The pointer is published
    // last, with release order, so an acquiring reader finds the store fully built.
    std::unique_lock lock(store_mutex_);
    installed_stores_.push_back(std::make_unique<const DagStore>(std::move(*store)));
    store_.store(installed_stores_.back().get(), std::memory_order_release);
    payload_store_ = std::make_shared<PayloadStore>();
  }
  // Setting the lowest bit keeps the value from being zero and shifts it by at most one tick: 1000
  // becomes 1001, while 1001 stays.
  started_at_ticks_.store(std::chrono::steady_clock::now().time_since_epoch().count() | 1, std::memory_order_release);
  // Running comes after the store and the start time, so a thread that reads it with acquire order
  // also sees both.
  state_.store(LifecycleState::Running, std::memory_order_release);
  log::kEngineLifecycle.info("running", {{"tarvel", config_.name}});

  connect_provenance_notifier();
  connect_mesh_listener();
  connect_gossip_emitter();
  return {};
}

// Returns false with the connection untouched when the registry has no provider, which lets
// connect_provenance_notifier fall back to a configured address.
bool DagEngine::connect_provenance_from_registry() {
  auto found = registry_->discover_one(KnownCapability::ProvenanceQuery);
  if (!found) return false;
  log::kEngineLifecycle.info("Discovered provenance provider via registry", {{"endpoint", endpoint_display(found->endpoint)}});
  provenance_notifier_->connection().connect(std::move(found->endpoint));
  return true;
}

bool DagEngine::connect_mesh_listener_from_registry() {
  auto found = registry_->discover_one(KnownCapability::Signing);
  if (!found) return false;
  // Logged first, because the next call may move the endpoint and service id out of found.
  log::kEngineLifecycle.info("Mesh event listener connected to signing provider",
            {{"endpoint", endpoint_display(found->endpoint)}, {"service", found->service_id}});
  mesh_listener_->set_provider(std::move(found->endpoint), std::move(found->service_id));
  return true;
}

bool DagEngine::connect_gossip_from_registry() {
  auto found = registry_->discover_one(KnownCapability::GossipRelay);
  if (!found) return false;
  log::kEngineLifecycle.info("Discovered gossip relay via registry", {{"endpoint", endpoint_display(found->endpoint)}});
  gossip_emitter_->connection().connect(std::move(found->endpoint));
  return true;
}

// Uses the registry alone, without the address and environment fallbacks of start. The three
// lookups are independent: one that finds nothing leaves its client as it was and does not stop
// the next.
void DagEngine::connect_discovered_clients() {
  connect_provenance_from_registry();
  connect_mesh_listener_from_registry();
  connect_gossip_from_registry();
}

// A registry provider wins over the notifier's own address, which is read only when discovery
// finds nothing.
void DagEngine::connect_provenance_notifier() {
  if (connect_provenance_from_registry()) return;
  ProvenanceNotifier& notifier = *provenance_notifier_;
  if (!notifier.address()) {
    log::kEngineLifecycle.warn("No provenance provider address available. Push notifications disabled.");
    return;
  }
  auto endpoint = parse_endpoint_address(*notifier.address());
  if (!endpoint) {
    const CoreError failure{error::Integration{
        fmt::format("Invalid provenance provider address '{}': {}", *notifier.address(), endpoint.error())}};
    log::kEngineLifecycle.warn("Provenance notifier connect failed (non-fatal)", {{"error", failure.message()}});
    return;
  }
  log::kEngineLifecycle.debug("Connecting to provenance provider", {{"endpoint", endpoint_display(*endpoint)}});
  notifier.connection().connect(std::move(*endpoint));
}

void DagEngine::connect_mesh_listener() {
  if (!connect_mesh_listener_from_registry()) log::kEngineLifecycle.debug("No signing provider for mesh event listener (standalone mode)");
}

// The environment variable is consulted only after the registry. An unset one is normal and logged
// at debug level, while one that does not parse is a configuration mistake and gets a warning.
void DagEngine::connect_gossip_emitter() {
  if (connect_gossip_from_registry()) return;
  std::optional<std::string> value = env_("GOSSIP_RELAY_ENDPOINT");
  if (!value) {
    log::kEngineLifecycle.debug("No gossip relay available — gossip emission disabled (non-fatal)");
    return;
  }
  auto endpoint = parse_endpoint_address(*value);
  if (!endpoint) {
    const CoreError failure{error::Integration{fmt::format("Invalid gossip relay address '{}': {}", *value, endpoint.error())}};
    log::kEngineLifecycle.warn("Gossip emitter connect failed (non-fatal)", {{"error", failure.message()}});
    return;
  }
  log::kEngineLifecycle.debug("Connecting to gossip relay from env", {{"endpoint", endpoint_display(*endpoint)}});
  gossip_emitter_->connection().connect(std::move(*endpoint));
}

}  // namespace dravolumen::core
