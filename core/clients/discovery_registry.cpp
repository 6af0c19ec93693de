#include "core/clients/discovery_registry.hpp"

#include <algorithm>
#include <condition_variable>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/base/log_targets.hpp"
#include "core/codec/json.hpp"
#include "core/clients/discovery/discovery_address.hpp"
#include "core/clients/transport/connect.hpp"
#include "core/clients/transport/http_exchange.hpp"
#include "core/clients/transport/stream_io.hpp"

namespace dravolumen::core {

bool ServiceEndpoint::fresh_at(std::chrono::steady_clock::time_point now) const {
  const auto elapsed = now > last_healthy ? now - last_healthy : std::chrono::steady_clock::duration::zero();
  return elapsed < 2 * health_interval;
}

std::string DiscoverySourceError::message() const {
  switch (kind) {
    case DiscoverySourceErrorKind::Serialize: return fmt::format("serialize discovery request: {}", detail);
    case DiscoverySourceErrorKind::ConnectTimeout: return "discovery source connection timed out";
    case DiscoverySourceErrorKind::Connect: return fmt::format("discovery source connection failed: {}", detail);
    case DiscoverySourceErrorKind::Write: return fmt::format("discovery source write failed: {}", detail);
    case DiscoverySourceErrorKind::ReadTimeout: return "discovery source read timed out";
    case DiscoverySourceErrorKind::Read: return fmt::format("discovery source read failed: {}", detail);
    case DiscoverySourceErrorKind::Parse: return fmt::format("failed to parse discovery response: {}", detail);
  }
  return detail;
}

std::string discovery_resolve_body(const Capability& capability, std::string_view requester) {
  boost::json::object request{{"id", 1},
                              {"jsonrpc", "2.0"},
                              {"method", "discovery.resolve"},
                              {"params", boost::json::object{{"capability", capability.to_string()},
                                                             {"requester", requester}}}};
  return json::serialize(request);
}

std::string discovery_resolve_request(const TransportEndpoint& source, std::string_view body) {
  return http_post_head("/rpc", http_host_value(source), body.size()) + std::string(body);
}

std::expected<DiscoveryResponse, DiscoverySourceError> resolve_through_source(const TransportEndpoint& source,
                                                                              const Capability& capability,
                                                                              std::string_view requester,
                                                                              const DiscoveryExchangeLimits& limits) {
  auto fail = [](DiscoverySourceErrorKind kind, std::string detail = {}) {
    return std::unexpected(DiscoverySourceError{kind, std::move(detail)});
  };
  const std::string body = discovery_resolve_body(capability, requester);
  auto stream = connect_endpoint(source, limits.connect);
  if (!stream) {
    if (const auto* failed = std::get_if<transport_error::ConnectionFailed>(&stream.error().value)) {
      return fail(DiscoverySourceErrorKind::Connect, failed->io_error);
    }
    return fail(DiscoverySourceErrorKind::ConnectTimeout);
  }
  HttpExchangeLimits http;
  // The write is held to the reply's bound too: a peer that never reads cannot hold the caller.
  http.write_deadline = stream_deadline_after(limits.read);
  http.read_timeout = limits.read;
  http.max_response_bytes = limits.max_reply_bytes;
  // Neither the status nor any framing of the reply is applied: it ends where the peer closes.
  http.framing = HttpFraming::ToEnd;
  auto reply = http_post_exchange(stream->native_handle(), "/rpc", http_host_value(source), body, http);
  if (!reply) {
    const StreamIoError& io = reply.error().io;
    if (reply.error().stage != HttpExchangeError::Stage::Read) return fail(DiscoverySourceErrorKind::Write, io.text);
    if (io.timed_out()) return fail(DiscoverySourceErrorKind::ReadTimeout);
    if (io.kind == StreamIoError::Kind::TooLong) {
      return fail(DiscoverySourceErrorKind::Read, fmt::format("reply exceeds {} bytes", limits.max_reply_bytes));
    }
    return fail(DiscoverySourceErrorKind::Read, io.text);
  }
  auto response = read_discovery_response(reply->body);
  if (!response) return fail(DiscoverySourceErrorKind::Parse, std::move(response.error()));
  return std::move(*response);
}

// One exchange under way for a capability; its waiters take a copy of the outcome.
struct DiscoveryRegistry::InFlight {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<DiscoveryOutcome> outcome;
};

DiscoveryRegistry::DiscoveryRegistry(std::string local_tarvel, Exchange exchange, Clock clock)
    : local_tarvel_(std::move(local_tarvel)), exchange_(std::move(exchange)), clock_(std::move(clock)) {
  if (!exchange_) {
    exchange_ = [](const TransportEndpoint& source, const Capability& capability, std::string_view requester) {
      return resolve_through_source(source, capability, requester);
    };
  }
  if (!clock_) clock_ = &std::chrono::steady_clock::now;
}

void DiscoveryRegistry::set_discovery_source(TransportEndpoint source) {
  std::unique_lock lock(source_mutex_);
  source_ = std::move(source);
}

bool DiscoveryRegistry::has_source() const {
  std::shared_lock lock(source_mutex_);
  return source_.has_value();
}

std::optional<TransportEndpoint> DiscoveryRegistry::discovery_source() const {
  std::shared_lock lock(source_mutex_);
  return source_;
}

void DiscoveryRegistry::append_locked(const ServiceEndpoint& endpoint) const {
  for (const Capability& capability : endpoint.capabilities) {
    auto& list = cache_[capability.to_string()];
    list.push_back(endpoint);
    if (list.size() > kMaxCachedPerCapability) {
      list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - kMaxCachedPerCapability));
    }
  }
}

namespace {

// Every write first drops what is no longer fresh, so a capability asked for again and again
// holds its live providers only, and an answer that turned out wrong lives a minute at most.
void prune(std::unordered_map<std::string, std::vector<ServiceEndpoint>>& cache,
           std::chrono::steady_clock::time_point now) {
  for (auto it = cache.begin(); it != cache.end();) {
    std::erase_if(it->second, [now](const ServiceEndpoint& entry) { return !entry.fresh_at(now); });
    it = it->second.empty() ? cache.erase(it) : std::next(it);
  }
}

}  // namespace

void DiscoveryRegistry::register_endpoint(const ServiceEndpoint& endpoint) {
  const auto now = clock_();
  std::unique_lock lock(cache_mutex_);
  prune(cache_, now);
  append_locked(endpoint);
}

std::vector<ServiceEndpoint> DiscoveryRegistry::fresh_entries(const std::string& key) const {
  const auto now = clock_();
  std::vector<ServiceEndpoint> fresh;
  std::shared_lock lock(cache_mutex_);
  if (auto found = cache_.find(key); found != cache_.end()) {
    for (const ServiceEndpoint& entry : found->second)
      if (entry.fresh_at(now)) fresh.push_back(entry);
  }
  return fresh;
}

std::vector<ServiceEndpoint> DiscoveryRegistry::cached(const Capability& capability) const {
  std::shared_lock lock(cache_mutex_);
  auto found = cache_.find(capability.to_string());
  return found == cache_.end() ? std::vector<ServiceEndpoint>{} : found->second;
}

bool DiscoveryRegistry::may_find(const Capability& capability) const {
  return has_source() || !fresh_entries(capability.to_string()).empty();
}

DiscoveryOutcome DiscoveryRegistry::resolve(const Capability& capability, const TransportEndpoint& source) const {
  auto response = exchange_(source, capability, local_tarvel_);
  if (!response) {
    const std::string text = response.error().message();
    log::kDiscoveryRegistry.debug("Discovery query failed", {{"error", text}, {"capability", capability.debug_text()}});
    return discovery::Failed{text};
  }
  std::vector<ServiceEndpoint> converted;
  converted.reserve(response->result.size());
  for (DiscoveredEndpoint& provider : response->result) {
    auto endpoint = parse_discovery_address(provider.address);
    if (!endpoint) {
      log::kDiscoveryRegistry.debug("Skipping invalid discovery address", {{"address", provider.address}});
      continue;
    }
    ServiceEndpoint entry{.service_id = std::move(provider.service_id), .endpoint = std::move(*endpoint)};
    for (const std::string& text : provider.capabilities)
      if (auto parsed = Capability::parse(text)) entry.capabilities.push_back(std::move(*parsed));
    entry.last_healthy = clock_();
    converted.push_back(std::move(entry));
  }
  if (converted.empty()) return discovery::NotFound{};
  {
    const auto now = clock_();
    std::unique_lock lock(cache_mutex_);
    prune(cache_, now);
    for (const ServiceEndpoint& entry : converted) append_locked(entry);
  }
  return discovery::Found{std::move(converted)};
}

DiscoveryOutcome DiscoveryRegistry::discover(const Capability& capability) const {
  const std::string key = capability.to_string();
  if (auto fresh = fresh_entries(key); !fresh.empty()) return discovery::Found{std::move(fresh)};
  std::optional<TransportEndpoint> source = discovery_source();
  if (!source) return discovery::NotFound{};

  std::shared_ptr<InFlight> flight;
  bool leader = false;
  {
    std::lock_guard lock(in_flight_mutex_);
    auto& slot = in_flight_[key];
    if (!slot) {
      slot = std::make_shared<InFlight>();
      leader = true;
    }
    flight = slot;
  }
  if (!leader) {
    std::unique_lock lock(flight->mutex);
    flight->done.wait(lock, [&] { return flight->outcome.has_value(); });
    return *flight->outcome;
  }

  // An exchange that ended between the cache check above and taking the lead may have
  // answered already.
  DiscoveryOutcome outcome = discovery::NotFound{};
  if (auto fresh = fresh_entries(key); !fresh.empty()) {
    outcome = discovery::Found{std::move(fresh)};
  } else {
    outcome = resolve(capability, *source);
  }
  {
    std::lock_guard lock(in_flight_mutex_);
    in_flight_.erase(key);
  }
  {
    std::lock_guard lock(flight->mutex);
    flight->outcome = outcome;
  }
  flight->done.notify_all();
  return outcome;
}

std::optional<ServiceEndpoint> DiscoveryRegistry::discover_one(const Capability& capability) const {
  DiscoveryOutcome outcome = discover(capability);
  auto* found = std::get_if<discovery::Found>(&outcome);
  if (!found || found->endpoints.empty()) return std::nullopt;
  return std::move(found->endpoints.back());
}

}  // namespace dravolumen::core
