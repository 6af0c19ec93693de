/*
 * Connects to the discovery service, registers an endpoint there, keeps that registration fresh
 * from a separate thread and looks up services by name. The calls build on each other: connect()
 * fills the channel slot, register_endpoint() uses it and saves the endpoint, and
 * start_heartbeat() needs the Registered state that follows. Copies of a client work on one Shared
 * block, so the heartbeat's copy sees the same state and channel as the caller's. A lost
 * connection empties the slot but leaves the state alone, which lets the heartbeat's refresh()
 * open a new one and register again.
 */
#include "rpc/binrpc/velkrome_client.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/base/log_targets.hpp"
#include "core/base/uuid.hpp"
#include "core/clients/socket_address.hpp"

namespace dravolumen::rpc {

namespace {

constexpr core::log::Source kConnectionLog = core::log::kVelkromeConnection;
constexpr core::log::Source kClientLog = core::log::kVelkromeClient;
constexpr core::log::Source kDiscoveryLog = core::log::kVelkromeDiscovery;

constexpr std::string_view kNotConfiguredText =
    "Discovery address not configured. Set DISCOVERY_ENDPOINT, DRAVOLUMEN_DISCOVERY_ADAPTER, or VELKROME_ADDRESS, "
    "or use explicit discovery config via with_address().";

std::unexpected<core::CoreError> integration(std::string text) {
  return std::unexpected(core::CoreError{core::error::Integration{std::move(text)}});
}

std::string default_service_id() { return "dravolumen-" + core::uuid_to_string(core::generate_uuid_v7()); }

}  // namespace

// Sets the address and the interval; the other fields keep their defaults. The address is not
// checked here: connect() parses it and reports an empty or malformed one.
VelkromeClientConfig VelkromeClientConfig::from_env(std::string address, const core::EnvLookup& env) {
  VelkromeClientConfig config;
  config.address = std::move(address);
  config.heartbeat_interval =
      std::chrono::seconds(core::duration_secs_from_env("DRAVOLUMEN_HEARTBEAT_INTERVAL_SECS", 45, env));
  return config;
}

// With 45 s and the cap of 10 min, 0 failures give 45 s, 1 gives 90 s, 2 give 180 s, 3 give 360 s,
// and 4 reach 720 s, which is cut to 600 s. An interval above the cap is cut even without
// failures.
std::chrono::milliseconds heartbeat_wait_after(std::chrono::milliseconds interval, unsigned failures) {
  const std::chrono::milliseconds cap = kHeartbeatBackoffCap;
  std::chrono::milliseconds wait = interval;
  // Leaving the loop at the cap keeps the doubling from overflowing, however large `failures`
  // grows.
  for (unsigned i = 0; i < failures && wait < cap; ++i) wait *= 2;
  return std::min(wait, cap);
}

// What every copy of a client shares. Each slot has its own lock and no two are held at once.
struct VelkromeClient::Shared {
  // Config and seams have no lock because they are only read once the constructor has set them.
  VelkromeClientConfig config;
  VelkromeSeams seams;

  mutable std::mutex state_mutex;
  VelkromeConnectionState state = VelkromeConnectionState::Disconnected;

  std::mutex channel_mutex;
  std::shared_ptr<DiscoveryRpc> channel;  // calls copy it out and run without the lock

  std::mutex endpoint_mutex;
  std::optional<std::string> saved_endpoint;

  std::mutex heartbeat_mutex;
  // Weak because the heartbeat's own client holds this block: a strong pointer would close a cycle
  // and neither would ever be freed.
  std::weak_ptr<VelkromeHeartbeat> heartbeat;

  void set_state(VelkromeConnectionState next) {
    std::lock_guard lock(state_mutex);
    state = next;
  }
  VelkromeConnectionState get_state() const {
    std::lock_guard lock(state_mutex);
    return state;
  }
  std::shared_ptr<DiscoveryRpc> get_channel() {
    std::lock_guard lock(channel_mutex);
    return channel;
  }
  // Drops the slot's connection when it is still `lost` (a reconnect may have replaced it).
  void drop_channel(const std::shared_ptr<DiscoveryRpc>& lost) {
    std::lock_guard lock(channel_mutex);
    if (channel == lost) channel.reset();
  }
};

// Opens nothing yet. An empty new_service_id is filled in so that register_endpoint() can call it
// unchecked; heartbeat_wait may stay empty, since wait() tests for it.
VelkromeClient::VelkromeClient(VelkromeClientConfig config, VelkromeSeams seams)
    : shared_(std::make_shared<Shared>()), cache_(std::make_unique<Cache>()) {
  shared_->config = std::move(config);
  if (!seams.new_service_id) seams.new_service_id = default_service_id;
  shared_->seams = std::move(seams);
}

// Leaves heartbeat_ null. The copy inside a heartbeat must not own that heartbeat, or the last
// reference would never go and the destructor would never stop the thread.
VelkromeClient::VelkromeClient(const VelkromeClient& other)
    : shared_(other.shared_), cache_(std::make_unique<Cache>()) {}

VelkromeConnectionState VelkromeClient::state() const { return shared_->get_state(); }

// Judges by the state alone. It stays true after a call has lost the connection, so callers still
// have to test get_channel() for null.
bool VelkromeClient::connected() const {
  const auto state = shared_->get_state();
  return state == VelkromeConnectionState::Connected || state == VelkromeConnectionState::Registered;
}

std::shared_ptr<VelkromeHeartbeat> VelkromeClient::heartbeat() const {
  if (heartbeat_) return heartbeat_;
  std::lock_guard lock(shared_->heartbeat_mutex);
  return shared_->heartbeat.lock();
}

std::expected<void, VelkromeClient::OpenFailure> VelkromeClient::open_channel(const TcpAddress& address,
                                                                             const core::StopSignal* stop) {
  const std::string text = rpc_client_address_text(address);
  kConnectionLog.debug("Establishing binrpc connection to discovery service", {{"addr", text}});
  const VelkromeClientConfig& config = shared_->config;
  // Runs before the slot's lock is taken, so a slow connect does not hold up other users of the
  // slot.
  auto channel = DiscoveryRpc::connect(address, std::chrono::milliseconds(config.timeout_ms), config.loop,
                                       stop != nullptr ? stop : config.stop);
  if (!channel) {
    // The channel reports its own connect bound as the system's ETIMEDOUT text; a TCP attempt
    // the kernel gave up on is the same case to the caller: no answer in time.
    if (channel.error() == std::strerror(ETIMEDOUT)) {
      return std::unexpected(OpenFailure{true, integration("Discovery service connection timeout").error()});
    }
    return std::unexpected(OpenFailure{
        false, integration(fmt::format("Cannot reach discovery service at {}: {}", text, channel.error())).error()});
  }
  kConnectionLog.info("binrpc connection established to discovery service", {{"addr", text}});
  auto opened = std::make_shared<DiscoveryRpc>(std::move(*channel));
  std::lock_guard lock(shared_->channel_mutex);
  shared_->channel = std::move(opened);
  return {};
}

std::expected<void, core::CoreError> VelkromeClient::connect() {
  // Registered counts too, so a repeated connect() neither opens a second connection nor sets the
  // state back.
  if (connected()) return {};
  const std::string& address = shared_->config.address;
  if (address.empty()) return integration(std::string(kNotConfiguredText));
  shared_->set_state(VelkromeConnectionState::Connecting);
  kConnectionLog.info("Connecting to discovery orchestrator", {{"address", address}});
  auto parsed = core::parse_socket_address(address);
  if (!parsed) return integration(fmt::format("Invalid discovery address '{}': {}", address, parsed.error()));
  auto opened = open_channel(TcpAddress{parsed->ip, parsed->port});
  if (!opened) {
    shared_->set_state(VelkromeConnectionState::Failed);
    if (opened.error().timed_out) {
      kConnectionLog.error("Connection to discovery service timed out");
    } else {
      kConnectionLog.error("Failed to connect to discovery service", {{"error", opened.error().error.message()}});
    }
    return std::unexpected(std::move(opened.error().error));
  }
  shared_->set_state(VelkromeConnectionState::Connected);
  kConnectionLog.info("Connected to discovery orchestrator (live binrpc)", {{"address", address}});
  return {};
}

std::expected<RegistrationOutcome, core::CoreError> VelkromeClient::register_endpoint(const std::string& endpoint) {
  if (!connected()) return integration("Not connected to discovery service \u2014 call connect() first");
  const VelkromeClientConfig& config = shared_->config;
  kClientLog.info("Registering with discovery mesh", {{"service", config.name}, {"endpoint", endpoint}});
  // Asks for a new id on each call, so a heartbeat refresh does not reuse the id of the
  // registration before it.
  VelkromeRegistration registration{shared_->seams.new_service_id(), config.name, "dag-engine", endpoint,
                                    config.metadata};
  auto channel = shared_->get_channel();
  if (!channel) return integration("No binrpc client available");
  bool lost = false;
  auto reply = channel->register_service(std::chrono::steady_clock::now() + kDiscoveryCallDeadline, registration, &lost);
  if (lost) shared_->drop_channel(channel);
  if (!reply) return integration(fmt::format("binrpc error: {}", reply.error()));
  // A rejection changes neither the state nor the saved endpoint: a first one leaves the client
  // Connected, so start_heartbeat() refuses, while a rejected refresh leaves it Registered.
  if (!reply->accepted) return RegistrationOutcome{std::move(reply->message), std::nullopt, false};
  shared_->set_state(VelkromeConnectionState::Registered);
  {
    std::lock_guard lock(shared_->endpoint_mutex);
    shared_->saved_endpoint = endpoint;
  }
  kClientLog.info("Registered with discovery mesh", {{"service_id", registration.service_id}});
  return RegistrationOutcome{std::move(reply->message), std::move(registration.service_id), true};
}

std::expected<void, core::CoreError> VelkromeClient::start_heartbeat() {
  // Held to the end, so two callers cannot both find no heartbeat and start one each.
  std::lock_guard lock(shared_->heartbeat_mutex);
  if (!shared_->heartbeat.expired()) return integration("Heartbeat already running - call stop_heartbeat() first");
  if (shared_->get_state() != VelkromeConnectionState::Registered) {
    return integration("Not registered - call register() first");
  }
  auto started = VelkromeHeartbeat::start(VelkromeClient(*this));
  if (!started) return integration(started.error().message());
  // This is the owning pointer. Once this client and any other holders let go, the heartbeat's
  // destructor stops the thread.
  heartbeat_ = std::move(*started);
  shared_->heartbeat = heartbeat_;
  kClientLog.info("Heartbeat started successfully");
  return {};
}

std::expected<void, core::CoreError> VelkromeClient::refresh(const std::function<bool()>& stopping,
                                                            const core::StopSignal& stop) {
  // Copied out under the lock, because register_endpoint() locks endpoint_mutex again to save the
  // endpoint, and one thread cannot lock a std::mutex twice.
  std::optional<std::string> endpoint;
  {
    std::lock_guard lock(shared_->endpoint_mutex);
    endpoint = shared_->saved_endpoint;
  }
  if (!endpoint) return integration("No endpoint saved - cannot refresh registration");
  if (!shared_->get_channel()) {
    // The last call lost the connection: this refresh connects afresh.
    auto parsed = core::parse_socket_address(shared_->config.address);
    if (!parsed) return integration(fmt::format("Invalid discovery address '{}': {}", shared_->config.address, parsed.error()));
    // connect() would not do here: the state is still Registered, so it would return at once
    // without opening anything.
    if (auto opened = open_channel(TcpAddress{parsed->ip, parsed->port}, &stop); !opened) {
      return std::unexpected(std::move(opened.error().error));
    }
    // A stop that came while connecting may have closed the old connection only.
    if (stopping()) {
      // stop() sets its flag before it reads the slot, and this thread fills the slot before it
      // reads the flag. Whichever comes second therefore sees the other's step and closes the new
      // connection.
      if (auto channel = shared_->get_channel()) channel->close();
      return integration("heartbeat stopped");
    }
  }
  kClientLog.debug("Refreshing discovery registration", {{"endpoint", *endpoint}});
  auto outcome = register_endpoint(*endpoint);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  // Turns the rejection into an error, so that run() counts it as a failure and waits longer.
  if (!outcome->accepted) return integration(fmt::format("Registration refresh failed: {}", outcome->message));
  kClientLog.debug("Registration refreshed successfully");
  return {};
}

std::expected<std::vector<DiscoveredService>, core::CoreError> VelkromeClient::discover(const std::string& name) {
  if (!connected()) return integration("Not connected to discovery service");
  kDiscoveryLog.debug("Discovering services", {{"capability", name}});
  {
    // The lock covers the lookup, not the call below. Two threads asking for one name at once may
    // both query, and the later answer replaces the earlier. An empty list that was stored is a
    // hit as well.
    std::lock_guard lock(cache_->mutex);
    if (auto found = cache_->entries.find(name); found != cache_->entries.end()) {
      kDiscoveryLog.debug("Returning cached discovery results", {{"count", found->second.size()}});
      return found->second;
    }
  }
  auto channel = shared_->get_channel();
  // Without a channel the result is an empty list rather than an error, and it is not cached, so a
  // later call looks again.
  if (!channel) return std::vector<DiscoveredService>{};
  bool lost = false;
  auto answer = channel->discover(std::chrono::steady_clock::now() + kDiscoveryCallDeadline, name, &lost);
  if (lost) shared_->drop_channel(channel);
  if (!answer) return integration(fmt::format("binrpc error: {}", answer.error()));
  std::vector<DiscoveredService> services;
  services.reserve(answer->size());
  for (auto& info : *answer) {
    services.push_back({std::move(info.entry_id), std::move(info.service_id), std::move(info.endpoint),
                        std::move(info.info)});
  }
  std::lock_guard lock(cache_->mutex);
  cache_->entries[name] = services;
  return services;
}

// --- heartbeat --------------------------------------------------------------------------------

VelkromeHeartbeat::VelkromeHeartbeat(VelkromeClient client) : client_(std::move(client)) {}

std::expected<std::shared_ptr<VelkromeHeartbeat>, core::ThreadStartFailed> VelkromeHeartbeat::start(
    VelkromeClient client) {
  auto heartbeat = std::make_shared<VelkromeHeartbeat>(std::move(client));
  // The thread gets a raw pointer, since a shared one would keep the heartbeat alive from its own
  // thread. The pointer stays good because the destructor joins the thread before the object goes.
  auto thread = core::OwnedThread::start(
      core::ThreadKind::Heartbeat, [raw = heartbeat.get()](std::stop_token) { raw->run(); },
      heartbeat->client_.shared_->seams.start_thread);
  if (!thread) {
    kClientLog.error("Heartbeat not started", {{"error", thread.error().message()}});
    return std::unexpected(std::move(thread.error()));
  }
  heartbeat->thread_ = std::move(*thread);
  return heartbeat;
}

VelkromeHeartbeat::~VelkromeHeartbeat() { stop(); }

bool VelkromeHeartbeat::stopping() const {
  std::lock_guard lock(mutex_);
  return stop_;
}

// The order matters: the flag comes first, so that whatever is interrupted next finds it set; then
// the sleep, a connect and a call under way are ended; only then comes the join, which would
// otherwise wait for them. The slot is emptied for all copies, while the shared state stays as it
// was.
void VelkromeHeartbeat::stop() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so that wait() cannot test the flag, miss the notification and sleep
    // out its period.
    stop_ = true;
  }
  wake_.notify_all();
  // A refresh under way ends with its connection, or its connect with the signal.
  stop_signal_.request();
  if (auto channel = client_.shared_->get_channel()) channel->close();
  thread_.join();
  // A refresh that reconnected tied its connection to this heartbeat's signal, which dies with
  // the heartbeat: the closed connection is let go while the signal still lives.
  if (auto channel = client_.shared_->get_channel()) client_.shared_->drop_channel(channel);
}

bool VelkromeHeartbeat::wait(std::chrono::milliseconds period) {
  // True means go on with a refresh. The seam runs without mutex_ held, so it may call stopping()
  // itself.
  if (const auto& seam = client_.shared_->seams.heartbeat_wait) return !stopping() && seam(period);
  std::unique_lock lock(mutex_);
  return !wake_.wait_for(lock, period, [this] { return stop_; });
}

void VelkromeHeartbeat::run() {
  const std::chrono::milliseconds interval = client_.shared_->config.heartbeat_interval;
  kClientLog.info("Heartbeat task started", {{"interval", fmt::format("{}s", client_.shared_->config.heartbeat_interval.count())}});
  unsigned failures = 0;
  // The wait comes first, so the first refresh is due one interval after the start.
  while (wait(heartbeat_wait_after(interval, failures))) {
    if (client_.state() != VelkromeConnectionState::Registered) {
      kClientLog.warn("No longer registered, stopping heartbeat");
      break;
    }
    auto refreshed = client_.refresh([this] { return stopping(); }, stop_signal_);
    // Tested before the result, since a refresh cut short by stop() fails and would otherwise be
    // counted and logged as a failure.
    if (stopping()) break;
    if (refreshed) {
      failures = 0;
    } else {
      ++failures;
      kClientLog.error("Failed to refresh registration", {{"error", refreshed.error().message()}});
    }
  }
  kClientLog.info("Heartbeat task stopped");
}

}  // namespace dravolumen::rpc
