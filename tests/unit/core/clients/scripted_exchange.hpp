#pragma once

// The registry's exchange with the discovery service, answered from a script instead of a
// socket: per capability text a reply (providers) or a source failure; unscripted capabilities
// get an empty reply (NotFound). Counts the exchanges and may hold each one a while, so that
// concurrent callers meet while it runs.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/clients/discovery_registry.hpp"
#include "core/engine/dag_engine.hpp"

namespace dravolumen::core::testing {

// Made with std::make_shared: the exchange keeps it alive.
class ScriptedExchange : public std::enable_shared_from_this<ScriptedExchange> {
 public:
  using Answer = std::expected<DiscoveryResponse, DiscoverySourceError>;

  void set(const std::string& capability, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[capability] = std::move(answer);
  }
  // One provider under `capability`, at a Unix socket path or a "host:port" address.
  void provide(const std::string& capability, std::string service_id, std::string address) {
    set(capability, DiscoveryResponse{{{std::move(service_id), std::move(address), {capability}}}});
  }
  void fail(const std::string& capability, std::string detail) {
    set(capability, std::unexpected(DiscoverySourceError{DiscoverySourceErrorKind::Connect, std::move(detail)}));
  }
  void hold_each_for(std::chrono::milliseconds hold) { hold_ = hold; }

  int calls(const std::string& capability) const {
    std::lock_guard lock(mutex_);
    auto found = calls_.find(capability);
    return found == calls_.end() ? 0 : found->second;
  }

  DiscoveryRegistry::Exchange exchange() {
    return [self = shared_from_this()](const TransportEndpoint&, const Capability& capability, std::string_view) -> Answer {
      const std::string key = capability.to_string();
      if (self->hold_.count() > 0) std::this_thread::sleep_for(self->hold_);
      std::lock_guard lock(self->mutex_);
      ++self->calls_[key];
      auto found = self->answers_.find(key);
      return found == self->answers_.end() ? Answer(DiscoveryResponse{}) : found->second;
    };
  }

  // Engine integrations whose registry asks this script (a source is set, never dialled).
  void install(EngineIntegrations& integrations) {
    integrations.discovery_source = endpoint::Tcp{"127.0.0.1", 1};
    integrations.discovery_exchange = exchange();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, int> calls_;
  std::chrono::milliseconds hold_{0};
};

}  // namespace dravolumen::core::testing
