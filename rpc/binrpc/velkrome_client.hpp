#pragma once

// The client of the discovery service over its binary RPC interface: connect, register under
// a fresh id, keep the registration alive with a heartbeat, and ask for the services behind a
// service name. The start-up's discovery block is its one user.
//
// Blocking and thread-safe. A copy of the client shares its connection state, connection and
// saved endpoint (the heartbeat works on such a copy); the result cache of discover() belongs
// to the copy that asked, so it lives only as long as the start-up's client. Every failure is
// CoreError::Integration with the texts below.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/owned_thread.hpp"
#include "core/clients/transport/stop_signal.hpp"
#include "core/config/env_config.hpp"
#include "core/model/core_error.hpp"
#include "rpc/binrpc/discovery_rpc_client.hpp"

namespace dravolumen::rpc {

struct VelkromeClientConfig {
  std::string address;  // the discovery address text, as configured
  std::string name = "dravoLumen";
  std::chrono::seconds heartbeat_interval{45};
  std::map<std::string, std::string> metadata;
  std::uint64_t timeout_ms = 5000;  // connect bound
  // The loop the connection runs on (none: one of its own), and the stop that ends its connects
  // at once (none: only their bound).
  std::shared_ptr<OutboundLoop> loop;
  const core::StopSignal* stop = nullptr;

  // The address given, the heartbeat interval from DRAVOLUMEN_HEARTBEAT_INTERVAL_SECS (whole
  // seconds, default 45; unparsable or 0 warn and give 45).
  static VelkromeClientConfig from_env(std::string address, const core::EnvLookup& env = core::process_env);
};

enum class VelkromeConnectionState : std::uint8_t { Disconnected, Connecting, Connected, Registered, Failed };

struct RegistrationOutcome {
  std::string message;
  std::optional<std::string> service_id;  // the id sent, when accepted
  bool accepted = false;
};

struct DiscoveredService {
  std::string entry_id;
  std::string service_id;
  std::string endpoint;
  std::string info;
  friend bool operator==(const DiscoveredService&, const DiscoveredService&) = default;
};

// What the tests replace: the ids registered under and the heartbeat's waits.
struct VelkromeSeams {
  // "dravolumen-" and a lower-case version-7 UUID.
  std::function<std::string()> new_service_id;
  // Replaces the heartbeat's wait of `period`; returning false ends the heartbeat as a stop
  // does. The default sleeps until the period passes or stop() is called.
  std::function<bool(std::chrono::milliseconds period)> heartbeat_wait;
  // How the heartbeat's thread is made.
  core::ThreadFactory start_thread = core::system_thread_factory();
};

// Bounds of the heartbeat. After failures in a row the wait doubles per failure, up to the cap.
inline constexpr std::chrono::seconds kDiscoveryCallDeadline{10};
inline constexpr std::chrono::minutes kHeartbeatBackoffCap{10};

// The wait before the refresh that follows `failures` failed refreshes in a row.
std::chrono::milliseconds heartbeat_wait_after(std::chrono::milliseconds interval, unsigned failures);

class VelkromeHeartbeat;

class VelkromeClient {
 public:
  explicit VelkromeClient(VelkromeClientConfig config, VelkromeSeams seams = {});
  // A copy shares the state, the connection and the saved endpoint, not the cache.
  VelkromeClient(const VelkromeClient& other);
  VelkromeClient& operator=(const VelkromeClient&) = delete;
  VelkromeClient(VelkromeClient&&) noexcept = default;

  // Returns at once when connected. Fails with "Discovery address not configured. …" for an
  // empty address, "Invalid discovery address '{}': {}" for one that is no numeric socket
  // address, "Cannot reach discovery service at {}: {}" (ERROR "Failed to connect to discovery
  // service"), or "Discovery service connection timeout" past timeout_ms (ERROR "Connection to
  // discovery service timed out").
  std::expected<void, core::CoreError> connect();

  // Registers `endpoint` under a new id; a rejection is an outcome, not an error. Fails with
  // "Not connected to discovery service — call connect() first", "No binrpc client available"
  // or "binrpc error: {}".
  std::expected<RegistrationOutcome, core::CoreError> register_endpoint(const std::string& endpoint);

  // Starts the heartbeat on a copy of this client. Fails with "Heartbeat already running -
  // call stop_heartbeat() first" or "Not registered - call register() first".
  std::expected<void, core::CoreError> start_heartbeat();

  // The services behind `name`, from this client's cache when it asked before. Fails with
  // "Not connected to discovery service" or "binrpc error: {}".
  std::expected<std::vector<DiscoveredService>, core::CoreError> discover(const std::string& name);

  VelkromeConnectionState state() const;
  bool connected() const;  // Connected or Registered
  // The running heartbeat (shared with every copy), null before start_heartbeat.
  std::shared_ptr<VelkromeHeartbeat> heartbeat() const;

 private:
  friend class VelkromeHeartbeat;
  struct Shared;
  struct OpenFailure {
    bool timed_out = false;  // the connect bound passed
    core::CoreError error;
  };
  // Opens a fresh connection into the slot, ended early by `stop` (besides the config's); the
  // state is the caller's business.
  std::expected<void, OpenFailure> open_channel(const TcpAddress& address, const core::StopSignal* stop = nullptr);
  // One refresh of the heartbeat: connects afresh first when the connection is gone, a connect
  // that `stop` ends at once.
  std::expected<void, core::CoreError> refresh(const std::function<bool()>& stopping, const core::StopSignal& stop);

  struct Cache {
    std::mutex mutex;
    std::map<std::string, std::vector<DiscoveredService>> entries;
  };

  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Cache> cache_;
  // Held by the copy that started the heartbeat; the shared state keeps only a weak one.
  std::shared_ptr<VelkromeHeartbeat> heartbeat_;
};

// The heartbeat task: re-registers the saved endpoint every interval (longer after failures)
// until stopped or until the client is no longer registered. Stopping closes the connection
// and ends a connect under way, so a refresh under way ends at once; nothing is unregistered.
class VelkromeHeartbeat {
 public:
  // The running heartbeat, or why its thread could not be started.
  static std::expected<std::shared_ptr<VelkromeHeartbeat>, core::ThreadStartFailed> start(VelkromeClient client);
  explicit VelkromeHeartbeat(VelkromeClient client);  // not yet running: start() runs it
  ~VelkromeHeartbeat();  // stop()
  VelkromeHeartbeat(const VelkromeHeartbeat&) = delete;
  VelkromeHeartbeat& operator=(const VelkromeHeartbeat&) = delete;

  void stop();
  // Whether stop() was called; a test's heartbeat_wait reads it.
  bool stopping() const;

 private:
  void run();
  bool wait(std::chrono::milliseconds period);

  VelkromeClient client_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  core::StopSignal stop_signal_;  // ends the connect of a refresh
  core::OwnedThread thread_;      // last: joined before the rest goes
};

}  // namespace dravolumen::rpc
