/*
 * Answers who provides a capability from a short-lived cache, and on a miss through one JSON-RPC
 * call over HTTP to the discovery source. A miss copies the source and joins or opens the
 * capability's in-flight entry; the caller that opened it runs the exchange, converts the reply,
 * caches the providers and wakes the others. Cache, source and in-flight table each have their own
 * lock, and none is held during the exchange. The lead caches its answer before its in-flight
 * entry is erased, so a later lead finds that answer instead of asking again. The rest renders the
 * same state as debug text.
 */
#include "core/clients/discovery_registry.hpp"

#include <algorithm>
#include <condition_variable>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/codec/debug_writer.hpp"
#include "core/base/log_targets.hpp"
#include "core/codec/json.hpp"
#include "core/clients/discovery/discovery_address.hpp"
#include "core/clients/transport/connect.hpp"
#include "core/clients/transport/http_exchange.hpp"
#include "core/clients/transport/stream_io.hpp"
#include "core/model/duration.hpp"

namespace dravolumen::core {

// With the default interval of 30 s a provider is fresh at 59.9 s and stale at exactly 60 s, since
// the comparison is strict. A last_healthy later than `now` counts as no time elapsed; this can
// happen when another thread enters a record after the caller read the clock.
bool ServiceEndpoint::fresh_at(std::chrono::steady_clock::time_point now) const {
  const auto elapsed = now > last_healthy ? now - last_healthy : std::chrono::steady_clock::duration::zero();
  return elapsed < 2 * health_interval;
}

namespace {

// Owns the string and the writer for the public debug_text functions, so each of them supplies
// only the part that writes its value.
template <class Write>
std::string discovery_debug_text(bool alternate, const Write& write) {
  std::string out;
  DebugWriter w(out, alternate);
  write(w);
  return out;
}

void write_service_endpoints_debug(DebugWriter& w, const std::vector<ServiceEndpoint>& endpoints) {
  auto list = w.debug_list();
  for (const ServiceEndpoint& endpoint : endpoints) list.item([&](DebugWriter& d) { endpoint.write_debug(d); });
  list.finish();
}

}  // namespace

std::string ServiceEndpoint::debug_text(bool alternate) const {
  return discovery_debug_text(alternate, [this](DebugWriter& w) { write_debug(w); });
}

// The struct is written through callbacks on the caller's writer, so an endpoint nested in a list
// or in the registry's map goes through the same code as one printed alone.
void ServiceEndpoint::write_debug(DebugWriter& w) const {
  w.debug_struct("ServiceEndpoint")
      .field("service_id", [&](DebugWriter& d) { d.write_quoted(service_id); })
      .field("endpoint", [&](DebugWriter& d) { write_endpoint_debug(d, endpoint); })
      .field("capabilities",
             [&](DebugWriter& d) {
               auto list = d.debug_list();
               for (const Capability& capability : capabilities) {
                 list.item([&](DebugWriter& item) { capability.write_debug(item); });
               }
               list.finish();
             })
      .field("last_healthy", [&](DebugWriter& d) { d.write(duration_debug_text(last_healthy.time_since_epoch())); })
      .field("health_interval", [&](DebugWriter& d) { d.write(duration_debug_text(health_interval)); })
      .finish();
}

std::string service_endpoints_debug_text(const std::vector<ServiceEndpoint>& endpoints, bool alternate) {
  return discovery_debug_text(alternate, [&](DebugWriter& w) { write_service_endpoints_debug(w, endpoints); });
}

std::string DiscoveryRegistry::debug_text(bool alternate) const {
  return discovery_debug_text(alternate, [this](DebugWriter& w) { write_debug(w); });
}

void DiscoveryRegistry::write_debug(DebugWriter& w) const {
  // The records are shared and immutable: the lock is held only to copy their pointers.
  std::vector<std::pair<std::string, std::vector<Record>>> entries;
  {
    std::shared_lock lock(cache_mutex_);
    entries.assign(cache_.begin(), cache_.end());
  }
  // An unordered_map has no stable iteration order; sorting by key makes the text the same for the
  // same contents.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Read after the cache lock is released, so the two locks are never held together here. The text
  // may therefore pair a cache and a source from slightly different moments.
  const std::optional<TransportEndpoint> source = discovery_source();
  w.debug_struct("DiscoveryRegistry")
      .field("endpoints",
             [&](DebugWriter& d) {
               auto map = d.debug_map();
               for (const auto& [key, list] : entries) {
                 map.entry(
                     [&](DebugWriter& k) {
                       // Keys are canonical texts, which parse back to their capability.
                       if (auto capability = Capability::parse(key)) capability->write_debug(k);
                     },
                     [&](DebugWriter& v) {
                       auto endpoints = v.debug_list();
                       for (const Record& record : list) {
                         endpoints.item([&](DebugWriter& item) { record->write_debug(item); });
                       }
                       endpoints.finish();
                     });
               }
               map.finish();
             })
      .field("discovery_source",
             [&](DebugWriter& d) {
               if (!source) return d.write("None");
               d.tuple("Some", [&](DebugWriter& inner) { write_endpoint_debug(inner, *source); });
             })
      .field("local_tarvel", [&](DebugWriter& d) { d.write_quoted(local_tarvel_); })
      .finish();
}

// The two time-outs have fixed texts; the other kinds put the detail behind their prefix, as in
// "discovery source read failed: reply exceeds 1048576 bytes". The return after the switch serves
// a value outside the enumerators.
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

// The id can be the constant 1 because each connection carries a single request, so there is no
// second reply to tell apart.
std::string discovery_resolve_body(const Capability& capability, std::string_view requester) {
  boost::json::object request{{"id", 1},
                              {"jsonrpc", "2.0"},
                              {"method", "discovery.resolve"},
                              {"params", boost::json::object{{"capability", capability.to_string()},
                                                             {"requester", requester}}}};
  return json::serialize(request);
}

// The head is built from body.size(), a count of bytes, so the body must follow it unchanged.
std::string discovery_resolve_request(const TransportEndpoint& source, std::string_view body) {
  return http_post_head("/rpc", http_host_value(source), body.size()) + std::string(body);
}

// Connect, write and read are bounded one after the other, not together: with the default limits
// each may take up to 5 s. Every failure comes back as a DiscoverySourceError whose kind names the
// step.
std::expected<DiscoveryResponse, DiscoverySourceError> resolve_through_source(const TransportEndpoint& source,
                                                                              const Capability& capability,
                                                                              std::string_view requester,
                                                                              const DiscoveryExchangeLimits& limits) {
  auto fail = [](DiscoverySourceErrorKind kind, std::string detail = {}) {
    return std::unexpected(DiscoverySourceError{kind, std::move(detail)});
  };
  const std::string body = discovery_resolve_body(capability, requester);
  auto stream = connect_endpoint(source, limits.connect, limits.stop);
  if (!stream) {
    // Only ConnectionFailed carries an I/O text worth passing on; every other connect error is
    // reported as the time-out, without detail.
    if (const auto* failed = std::get_if<transport_error::ConnectionFailed>(&stream.error().value)) {
      return fail(DiscoverySourceErrorKind::Connect, failed->io_error);
    }
    return fail(DiscoverySourceErrorKind::ConnectTimeout);
  }
  HttpExchangeLimits http;
  // The write is held to the reply's bound too: a peer that never reads cannot hold the caller.
  http.stop = limits.stop;
  // The write gets a fixed point in time, counted from here after the connect has ended, while the
  // read gets a duration.
  http.write_deadline = StreamClock::now() + limits.read;
  http.read_timeout = limits.read;
  http.max_response_bytes = limits.max_reply_bytes;
  // Neither the status nor any framing of the reply is applied: it ends where the peer closes.
  http.framing = HttpFraming::ToEnd;
  // The exchange works on the stream's raw handle, so `stream` must stay alive until the call
  // returns; its destruction ends the connection on every path out.
  auto reply = http_post_exchange(stream->native_handle(), "/rpc", http_host_value(source), body, http);
  if (!reply) {
    const StreamIoError& io = reply.error().io;
    // Every stage other than Read counts as a write failure, a write that ran out of time
    // included; ReadTimeout is thus reported for the read alone.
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
  // Guards `outcome` only. Waiters sleep on this mutex rather than on in_flight_mutex_, so
  // exchanges for other capabilities can start and end meanwhile.
  std::mutex mutex;
  std::condition_variable done;
  // Empty while the exchange runs, which is what the waiters' predicate tests; this also covers a
  // waiter that arrives after the notification.
  std::optional<DiscoveryOutcome> outcome;
};

DiscoveryRegistry::DiscoveryRegistry(std::string local_tarvel, Exchange exchange, Clock clock,
                                     DiscoveryCacheLimits limits)
    : local_tarvel_(std::move(local_tarvel)),
      exchange_(std::move(exchange)),
      clock_(std::move(clock)),
      limits_(limits) {
  // Calling an empty std::function throws, so both defaults are filled in here and later calls
  // need no check. The default exchange uses the default DiscoveryExchangeLimits, hence no stop
  // signal.
  if (!exchange_) {
    exchange_ = [](const TransportEndpoint& source, const Capability& capability, std::string_view requester) {
      return resolve_through_source(source, capability, requester);
    };
  }
  if (!clock_) clock_ = &std::chrono::steady_clock::now;
}

void DiscoveryRegistry::set_discovery_source(TransportEndpoint source) {
  // The flag is stored while the lock is still held and after the source is assigned: a thread
  // that sees it true and then takes the lock finds a source.
  std::unique_lock lock(source_mutex_);
  source_ = std::move(source);
  source_set_.store(true, std::memory_order_release);
}

bool DiscoveryRegistry::has_source() const { return source_set_.load(std::memory_order_acquire); }

// Returns a copy, so the caller can use it through a whole exchange without the lock, even if the
// source is replaced meanwhile.
std::optional<TransportEndpoint> DiscoveryRegistry::discovery_source() const {
  std::shared_lock lock(source_mutex_);
  return source_;
}

// Works on its own copy and keeps the front of the list: five capabilities under a bound of three
// lose the last two. Shrinking asks for the unused memory back, as the record may stay cached for
// a while.
ServiceEndpoint DiscoveryRegistry::bounded(ServiceEndpoint endpoint) const {
  auto& capabilities = endpoint.capabilities;
  if (capabilities.size() > limits_.max_capabilities_per_provider) {
    capabilities.erase(capabilities.begin() + static_cast<std::ptrdiff_t>(limits_.max_capabilities_per_provider),
                       capabilities.end());
    capabilities.shrink_to_fit();
  }
  return endpoint;
}

// Enters one shared record into several lists. The caller must hold cache_mutex_ exclusively for
// the whole call, which also keeps the record at the back of each list it has just entered, so the
// duplicate check need look no further than the last entry.
void DiscoveryRegistry::append_locked(const Record& record, const std::string* first) const {
  auto enter = [&](const std::string& key) {
    auto list = cache_.find(key);
    if (list == cache_.end()) {
      // The bound applies to new keys only; a capability that already has a list still gains
      // entries when the cache is full.
      if (cache_.size() >= limits_.max_keys) return;
      list = cache_.emplace(key, std::vector<Record>{}).first;
    }
    // A capability the provider names twice keeps it once in its list.
    if (!list->second.empty() && list->second.back() == record) return;
    // The check above compares pointers, not contents, so a provider registered again is a new
    // record and gets a newer entry beside its old one.
    list->second.push_back(record);
    // A 65th entry pushes out the one at the front, the oldest entered.
    if (list->second.size() > kMaxCachedPerCapability) list->second.erase(list->second.begin());
  };
  std::vector<std::string> keys;
  keys.reserve(record->capabilities.size());
  for (const Capability& capability : record->capabilities) keys.push_back(capability.to_string());
  // The asked capability goes first so that it gets the last free key, if only one is left. It is
  // entered only when the provider names it; the loop below meets it again and the duplicate check
  // drops the repeat.
  if (first != nullptr && std::ranges::find(keys, *first) != keys.end()) enter(*first);
  for (const std::string& key : keys) enter(key);
}

namespace {

// Every write first drops what is no longer fresh, so a capability asked for again and again
// holds its live providers only, and an answer that turned out wrong lives a minute at most.
template <typename Cache>
void prune(Cache& cache, std::chrono::steady_clock::time_point now) {
  // Erasing from an unordered_map leaves other iterators valid and returns the next one, so the
  // walk can go on. A list left empty goes with its key, which makes room under max_keys for the
  // append that follows.
  for (auto it = cache.begin(); it != cache.end();) {
    std::erase_if(it->second, [now](const auto& entry) { return !entry->fresh_at(now); });
    it = it->second.empty() ? cache.erase(it) : std::next(it);
  }
}

}  // namespace

void DiscoveryRegistry::register_endpoint(const ServiceEndpoint& endpoint) {
  // The clock is read and the record allocated before the lock, so readers are shut out only for
  // the pruning and the append.
  const auto now = clock_();
  auto record = std::make_shared<const ServiceEndpoint>(bounded(endpoint));
  std::unique_lock lock(cache_mutex_);
  prune(cache_, now);
  append_locked(record, nullptr);
}

// Filters by age itself because stale entries are dropped only by writes and may still be in the
// list. The endpoints are copied out, so the result stays valid after the lock is released.
std::vector<ServiceEndpoint> DiscoveryRegistry::fresh_entries(const std::string& key) const {
  const auto now = clock_();
  std::vector<ServiceEndpoint> fresh;
  std::shared_lock lock(cache_mutex_);
  if (auto found = cache_.find(key); found != cache_.end()) {
    for (const Record& entry : found->second)
      if (entry->fresh_at(now)) fresh.push_back(*entry);
  }
  return fresh;
}

std::vector<ServiceEndpoint> DiscoveryRegistry::cached(const Capability& capability) const {
  std::shared_lock lock(cache_mutex_);
  std::vector<ServiceEndpoint> out;
  if (auto found = cache_.find(capability.to_string()); found != cache_.end()) {
    for (const Record& entry : found->second) out.push_back(*entry);
  }
  return out;
}

// The source flag is tested first: once a source is set, the answer needs neither the lock nor the
// copies that fresh_entries makes.
bool DiscoveryRegistry::may_find(const Capability& capability) const {
  return has_source() || !fresh_entries(capability.to_string()).empty();
}

// Runs the exchange and caches what it yields. A failure or an empty result leaves the cache as it
// was, so the next call for the capability asks the source again.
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
    for (const std::string& text : provider.capabilities) {
      // Counts the capabilities that parsed, not the texts read: with a bound of two, an
      // unparseable text followed by three good ones keeps the first two good ones.
      if (entry.capabilities.size() == limits_.max_capabilities_per_provider) break;
      if (auto parsed = Capability::parse(text)) entry.capabilities.push_back(std::move(*parsed));
    }
    entry.last_healthy = clock_();
    converted.push_back(std::move(entry));
  }
  // Covers both a reply that lists no provider and one whose addresses were all skipped.
  if (converted.empty()) return discovery::NotFound{};
  std::vector<Record> records;
  records.reserve(converted.size());
  // Copies rather than moves, since `converted` is also the answer; the caller gets every
  // converted provider even when a full cache kept none of them.
  for (const ServiceEndpoint& entry : converted) records.push_back(std::make_shared<const ServiceEndpoint>(entry));
  const std::string asked = capability.to_string();
  {
    const auto now = clock_();
    std::unique_lock lock(cache_mutex_);
    prune(cache_, now);
    for (const Record& record : records) append_locked(record, &asked);
  }
  return discovery::Found{std::move(converted)};
}

DiscoveryOutcome DiscoveryRegistry::discover(const Capability& capability) const {
  const std::string key = capability.to_string();
  // A fresh hit ends here, before the source or the in-flight table is touched.
  if (auto fresh = fresh_entries(key); !fresh.empty()) return discovery::Found{std::move(fresh)};
  std::optional<TransportEndpoint> source = discovery_source();
  if (!source) return discovery::NotFound{};

  std::shared_ptr<InFlight> flight;
  bool leader = false;
  {
    std::lock_guard lock(in_flight_mutex_);
    // The lookup creates an empty slot when there is none, and whoever finds it empty becomes the
    // lead. Doing both under one lock gives each key a single lead at a time.
    auto& slot = in_flight_[key];
    if (!slot) {
      slot = std::make_shared<InFlight>();
      leader = true;
    }
    // The caller's own shared_ptr keeps the entry alive after the lead has erased it from the
    // table.
    flight = slot;
  }
  if (!leader) {
    std::unique_lock lock(flight->mutex);
    flight->done.wait(lock, [&] { return flight->outcome.has_value(); });
    return *flight->outcome;
  }

  // However the lead ends, returned or thrown, its entry goes and every waiter wakes with an
  // outcome: a waiter left behind would wait for good, and so would every later caller that
  // joined the entry.
  struct Release {
    const DiscoveryRegistry& registry;
    const std::string& key;
    InFlight& flight;
    ~Release() {
      {
        // Erased before waiters are notified, so a caller arriving from now on starts a new entry.
        // The two mutexes are taken one after the other, never nested.
        std::lock_guard lock(registry.in_flight_mutex_);
        registry.in_flight_.erase(key);
      }
      {
        std::lock_guard lock(flight.mutex);
        // Applies only when the scope is left by an exception before the outcome was stored; a
        // stored outcome is left alone.
        if (!flight.outcome) flight.outcome = discovery::Failed{"discovery query ended without an outcome"};
      }
      flight.done.notify_all();
    }
  } release{*this, key, *flight};
  // `release` is declared before this call, so its destructor runs even if the call throws, and
  // after the outcome below is stored when it does not.
  DiscoveryOutcome outcome = lead(capability, key, *source);
  {
    std::lock_guard lock(flight->mutex);
    flight->outcome = outcome;
  }
  return outcome;
}

// Turns an exception from the exchange or the conversion into a Failed outcome, so the waiters
// receive its text instead of the generic one from Release.
DiscoveryOutcome DiscoveryRegistry::lead(const Capability& capability, const std::string& key,
                                         const TransportEndpoint& source) const {
  // An exchange that ended between the caller's cache check and taking the lead may have
  // answered already.
  if (auto fresh = fresh_entries(key); !fresh.empty()) return discovery::Found{std::move(fresh)};
  std::string text;
  try {
    return resolve(capability, source);
  } catch (const std::exception& thrown) {
    text = fmt::format("discovery query raised: {}", thrown.what());
  } catch (...) {
    text = "discovery query raised an unknown exception";
  }
  log::kDiscoveryRegistry.debug("Discovery query failed", {{"error", text}, {"capability", capability.debug_text()}});
  return discovery::Failed{std::move(text)};
}

// For a cached answer the last entry is the one entered most recently; for a fresh reply it is the
// last provider the reply listed. The emptiness test guards the call to back().
std::optional<ServiceEndpoint> DiscoveryRegistry::discover_one(const Capability& capability) const {
  DiscoveryOutcome outcome = discover(capability);
  auto* found = std::get_if<discovery::Found>(&outcome);
  if (!found || found->endpoints.empty()) return std::nullopt;
  return std::move(found->endpoints.back());
}

}  // namespace dravolumen::core
