/*
 * Turns one gossip event into a "gossip.spread" request and carries it to the relay in a single
 * exchange. `emit` takes the target from the connection, wraps the event's JSON in the request
 * parameters and waits for the reply. The outcome goes to the log alone, so a caller has no result
 * to check. The event's alternative decides both its log name and its JSON form.
 */
#include "core/clients/gossip_emitter.hpp"

#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/base/overloaded.hpp"
#include "core/clients/provenance_notifier.hpp"
#include "core/clients/transport/connect.hpp"
#include "core/records/dehydration_summary.hpp"

namespace dravolumen::core {
namespace {
namespace js = boost::json;
}  // namespace

std::string_view gossip_event_kind(const GossipEvent& event) {
  // Indexed by the variant's position, so the order must follow the alternatives of GossipEvent: a
  // Federated event has index 2 and gives "federated". A new alternative needs its name here at
  // the same position.
  constexpr std::string_view kinds[] = {"session.dehydrated", "batch.dehydrated", "federated"};
  return kinds[event.index()];
}

js::value gossip_event_to_json(const GossipEvent& event) {
  js::object o;
  // There is no catch-all branch: an alternative added to GossipEvent stops the build here until
  // it gets its own JSON form.
  std::visit(Overloaded{
                 [&](const gossip_event::SessionDehydrated& e) {
                   o["kind"] = "SessionDehydrated";
                   o["session_id"] = e.session_id;
                   o["merkle_root"] = e.merkle_root;
                   o["vertex_count"] = e.vertex_count;
                 },
                 [&](const gossip_event::BatchDehydrated& e) {
                   o["kind"] = "BatchDehydrated";
                   o["session_count"] = e.session_count;
                   js::array ids;
                   ids.reserve(e.session_ids.size());
                   for (const std::string& id : e.session_ids) ids.emplace_back(id);
                   o["session_ids"] = std::move(ids);
                 },
                 [&](const gossip_event::Federated& e) {
                   o["kind"] = "Federated";
                   o["session_id"] = e.session_id;
                   o["imported_count"] = e.imported_count;
                   if (e.source_gate) {
                     o["source_gate"] = *e.source_gate;
                   } else {
                     o["source_gate"] = nullptr;
                   }
                 },
             },
             event);
  return o;
}

// An empty `env` falls back to the process environment. `stop` is kept as a plain pointer and not
// owned, so the signal it names must outlive the emitter.
GossipEmitter::GossipEmitter(std::shared_ptr<const DiscoveryRegistry> registry, EnvLookup env,
                             const StopSignal* stop)
    : registry_(std::move(registry)), env_(env ? std::move(env) : EnvLookup(process_env)), stop_(stop) {}

void GossipEmitter::emit(const GossipEvent& event) const {
  auto endpoint = connection_.target();
  if (!endpoint) return;
  const std::string_view kind = gossip_event_kind(event);
  log::debug("Emitting gossip event", {{"kind", kind}, {"endpoint", endpoint_display(*endpoint)}});
  js::object params;
  params["domain"] = "dag";
  params["event"] = gossip_event_to_json(event);
  params["source_tarvel"] = kSourceTarvel;
  const js::value request = provider_request("gossip.spread", std::move(params));
  auto reply = connect_with_zelq(*endpoint, request, kConnectTimeout, kReplyTimeout, env_, stop_);
  // A failure can show in two places: no reply at all when the exchange broke, or a reply that is
  // itself a JSON-RPC error. The second counts as success for the transport, so the text must be
  // examined before it is logged as emitted.
  if (!reply) {
    log::warn("Gossip emission failed (non-fatal)", {{"kind", kind}, {"error", reply.error().message()}});
  } else if (auto error_reply = jsonrpc_error_reply(*reply)) {
    log::warn("Gossip emission failed (non-fatal)", {{"kind", kind}, {"error", *error_reply}});
  } else {
    log::info(fmt::format("Gossip emitted: {}", *reply), {{"kind", kind}});
  }
}

}  // namespace dravolumen::core
