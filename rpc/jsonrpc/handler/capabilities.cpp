/*
 * Builds one JSON description of the service from the descriptors the server returns, the core
 * method table and names, and constants kept here. The handler fetches the descriptors through
 * call_facade and hands them to capability_listing, which does the rest without awaiting.
 */
#include "rpc/jsonrpc/handler/capabilities.hpp"

#include <array>
#include <string_view>

namespace dravolumen::rpc {

namespace bj = boost::json;

namespace {

// The size is part of the type: a twelfth name needs a larger number to compile, and a number
// larger than the list would put empty names in the answer.
constexpr std::array<std::string_view, 11> kConsumedCapabilities{
    "crypto.sign",    "crypto.verify",  "crypto.trust_events",     "commit.session",
    "commit.entry",   "storage.store",  "storage.get",             "provenance.create_braid",
    "provenance.lineage", "discovery.register", "discovery.query"};

// Takes a container that std::size accepts and whose elements convert to string_view. The texts
// are copied, so the range may be a temporary.
template <class Range>
bj::array capability_texts(const Range& texts) {
  bj::array out;
  out.reserve(std::size(texts));
  for (std::string_view text : texts) out.emplace_back(text);
  return out;
}

}  // namespace

bj::object capability_listing(std::span<const core::MethodDescriptor> descriptors) {
  const std::vector<std::string_view>& names = core::niche_method_names();
  bj::object costs;
  for (const core::MethodTableEntry& row : core::METHOD_TABLE) {
    // One number serves twice, as latency_ms and as the input of cost_class. If a full_name were
    // to repeat, emplace would keep the first entry.
    costs.emplace(row.full_name, bj::object{{"cpu", core::cost_class(row.cost)}, {"latency_ms", row.cost}});
  }
  bj::array provided;
  provided.reserve(descriptors.size());
  for (const core::MethodDescriptor& descriptor : descriptors) {
    bj::array methods;
    methods.reserve(descriptor.methods.size());
    for (const core::MethodCostEntry& method : descriptor.methods) methods.emplace_back(method.name);
    provided.push_back(bj::object{{"methods", std::move(methods)}, {"type", descriptor.domain}});
  }
  bj::array transports = capability_texts(std::array<std::string_view, 3>{"http+binrpc", "uds", "tcp"});
  // The same names fill capabilities and methods, and count is their number, so the three stay in
  // step.
  return bj::object{
      {"capabilities", capability_texts(names)},
      {"consumed_capabilities", capability_texts(kConsumedCapabilities)},
      {"cost_estimates", std::move(costs)},
      {"count", names.size()},
      {"descriptors", core::method_descriptors_to_json_value(descriptors)},
      {"methods", capability_texts(names)},
      {"operation_dependencies", core::niche_operation_dependencies()},
      {"protocol", "jsonrpc_2.0"},
      {"provided_capabilities", std::move(provided)},
      {"tarvel", core::kServiceName},
      {"transport", std::move(transports)},
      {"version", core::kServiceVersion},
  };
}

HandlerTask handle_capabilities_list(const HandlerContext& context, bj::value) {
  auto descriptors_op = [](DravoLumenRpcServer& server, const RequestContext& rc) { return server.list_capabilities(rc); };
  auto descriptors = co_await call_facade(context, kRpcOperationIndex<request::ListCapabilities>, std::move(descriptors_op));
  if (!descriptors) co_return std::unexpected(std::move(descriptors.error()));
  co_return capability_listing(*descriptors);
}

}  // namespace dravolumen::rpc
