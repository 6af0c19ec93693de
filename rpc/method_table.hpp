#pragma once

// The static table of the 42 JSON-RPC methods this service offers, the aliases that incoming
// method names are mapped through, and the values derived from the table: the method name list
// (capability manifest, announcement), the operation dependency object and the per-domain
// method descriptors (binary `list_capabilities` and JSON-RPC "capabilities.list").
//
// Everything here is constant or computed from constants; nothing fails and nothing depends on
// the engine. The once-built values (`niche_method_names`, `method_descriptor_list`) are
// function-local statics: the first caller builds them, concurrent first callers wait for that
// build, and every later caller reads the finished value without locking.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace dravolumen::core {

// The service's name and version as it reports them in every self-description.
inline constexpr std::string_view kServiceName = "dravolumen";
inline constexpr std::string_view kServiceVersion = "0.14.17";

// One row of the method table. `full_name` is `domain` + "." + `short_name` (checked at
// compile time); `depends_on` holds full names of other rows; `cost` is a relative unit whose
// class ("low", "medium", "high") is what callers see.
struct MethodTableEntry {
  std::string_view full_name;
  std::string_view domain;
  std::string_view short_name;
  std::span<const std::string_view> depends_on;
  std::uint64_t cost;
};

namespace method_deps {
// The seven dependency lists the table uses; rows share them so the table stays constexpr
// without one array per row.
inline constexpr std::array<std::string_view, 0> kNone{};
inline constexpr std::array<std::string_view, 1> kCreate{"dag.session.create"};
inline constexpr std::array<std::string_view, 1> kAppend{"dag.event.append"};
inline constexpr std::array<std::string_view, 1> kCheckout{"dag.slice.checkout"};
inline constexpr std::array<std::string_view, 1> kTrigger{"dag.dehydration.trigger"};
inline constexpr std::array<std::string_view, 2> kCreateAppend{"dag.session.create",
                                                               "dag.event.append"};
inline constexpr std::array<std::string_view, 2> kCreateTrigger{"dag.session.create",
                                                                "dag.dehydration.trigger"};
}  // namespace method_deps

// The table, in the order every derived list keeps.
inline constexpr std::array<MethodTableEntry, 42> METHOD_TABLE{{
    {"dag.session.create", "dag", "session.create", method_deps::kNone, 1},
    {"dag.session.get", "dag", "session.get", method_deps::kNone, 1},
    {"dag.session.list", "dag", "session.list", method_deps::kNone, 1},
    {"dag.session.discard", "dag", "session.discard", method_deps::kCreate, 2},
    {"dag.event.append", "dag", "event.append", method_deps::kCreate, 2},
    {"dag.event.append_batch", "dag", "event.append_batch", method_deps::kCreate, 5},
    {"dag.vertex.get", "dag", "vertex.get", method_deps::kAppend, 1},
    {"dag.vertex.query", "dag", "vertex.query", method_deps::kAppend, 3},
    {"dag.vertex.children", "dag", "vertex.children", method_deps::kAppend, 1},
    {"dag.frontier.get", "dag", "frontier.get", method_deps::kAppend, 2},
    {"dag.genesis.get", "dag", "genesis.get", method_deps::kAppend, 2},
    {"dag.merkle.root", "dag", "merkle.root", method_deps::kAppend, 5},
    {"dag.merkle.proof", "dag", "merkle.proof", method_deps::kAppend, 3},
    {"dag.merkle.verify", "dag", "merkle.verify", method_deps::kNone, 2},
    {"dag.session.tree_hash", "dag", "session.tree_hash", method_deps::kAppend, 5},
    {"dag.slice.checkout", "dag", "slice.checkout", method_deps::kNone, 10},
    {"dag.slice.get", "dag", "slice.get", method_deps::kCheckout, 1},
    {"dag.slice.list", "dag", "slice.list", method_deps::kNone, 1},
    {"dag.slice.resolve", "dag", "slice.resolve", method_deps::kCheckout, 5},
    {"dag.branch", "dag", "branch", method_deps::kCreateAppend, 10},
    {"dag.diff", "dag", "diff", method_deps::kCreate, 5},
    {"dag.merge", "dag", "merge", method_deps::kCreateAppend, 5},
    {"dag.federate", "dag", "federate", method_deps::kCreate, 20},
    {"dag.partial_dehydrate", "dag", "partial_dehydrate", method_deps::kCreateAppend, 10},
    {"dag.dehydration.trigger", "dag", "dehydration.trigger", method_deps::kCreateAppend, 50},
    {"dag.dehydration.status", "dag", "dehydration.status", method_deps::kTrigger, 1},
    {"dag.dehydration.trigger_batch", "dag", "dehydration.trigger_batch",
     method_deps::kCreateAppend, 100},
    {"dag.pipeline.ingest", "dag", "pipeline.ingest", method_deps::kNone, 60},
    {"health.check", "health", "check", method_deps::kNone, 1},
    {"health.liveness", "health", "liveness", method_deps::kNone, 1},
    {"health.readiness", "health", "readiness", method_deps::kNone, 1},
    {"health.metrics", "health", "metrics", method_deps::kNone, 1},
    {"capabilities.list", "capabilities", "list", method_deps::kNone, 1},
    {"identity.get", "identity", "get", method_deps::kNone, 1},
    {"tools.list", "tools", "list", method_deps::kNone, 1},
    {"tools.call", "tools", "call", method_deps::kNone, 5},
    {"mesh.events.record", "mesh", "events.record", method_deps::kCreateAppend, 3},
    {"vantacord.record_build", "vantacord", "record_build", method_deps::kCreateAppend, 10},
    {"vantacord.dehydrate_state", "vantacord", "dehydrate_state", method_deps::kCreateTrigger,
     50},
    {"auth.check", "auth", "check", method_deps::kNone, 1},
    {"auth.mode", "auth", "mode", method_deps::kNone, 1},
    {"auth.peer_info", "auth", "peer_info", method_deps::kNone, 1},
}};

struct MethodAlias {
  std::string_view alias;
  std::string_view canonical;
};

// Alternative names older clients use, searched in this order. Every canonical name is a row
// of METHOD_TABLE except "dag.dehydrate", which the JSON-RPC dispatcher accepts on its own.
inline constexpr std::array<MethodAlias, 31> METHOD_ALIASES{{
    {"provenance.session.create", "dag.session.create"},
    {"provenance.session.get", "dag.session.get"},
    {"provenance.session.list", "dag.session.list"},
    {"provenance.session.discard", "dag.session.discard"},
    {"provenance.event.append", "dag.event.append"},
    {"provenance.event.append_batch", "dag.event.append_batch"},
    {"provenance.vertex.get", "dag.vertex.get"},
    {"provenance.frontier.get", "dag.frontier.get"},
    {"provenance.genesis.get", "dag.genesis.get"},
    {"provenance.vertex.query", "dag.vertex.query"},
    {"provenance.vertex.children", "dag.vertex.children"},
    {"provenance.merkle.root", "dag.merkle.root"},
    {"provenance.merkle.proof", "dag.merkle.proof"},
    {"provenance.merkle.verify", "dag.merkle.verify"},
    {"provenance.slice.checkout", "dag.slice.checkout"},
    {"provenance.slice.get", "dag.slice.get"},
    {"provenance.slice.list", "dag.slice.list"},
    {"provenance.slice.resolve", "dag.slice.resolve"},
    {"provenance.dehydration.trigger", "dag.dehydration.trigger"},
    {"provenance.dehydrate", "dag.dehydrate"},
    {"provenance.dehydration.status", "dag.dehydration.status"},
    {"provenance.dehydration.trigger_batch", "dag.dehydration.trigger_batch"},
    {"provenance.pipeline.ingest", "dag.pipeline.ingest"},
    {"provenance.partial_dehydrate", "dag.partial_dehydrate"},
    {"provenance.branch", "dag.branch"},
    {"provenance.diff", "dag.diff"},
    {"provenance.merge", "dag.merge"},
    {"provenance.federate", "dag.federate"},
    {"dag.append", "dag.event.append"},
    {"dehydrate", "dag.dehydration.trigger"},
    {"dehydration.execute", "dag.dehydration.trigger"},
}};

// "low" below 3, "medium" from 3 to 10, "high" from 11 on.
constexpr std::string_view cost_class(std::uint64_t cost) noexcept {
  if (cost < 3) return "low";
  if (cost < 11) return "medium";
  return "high";
}

// The name the dispatcher looks up: the rest after a leading "dravolumen." or "dravo_lumen."
// (that rest is not mapped further, and may be empty), else the canonical name of the first
// alias equal to `name` byte for byte, else `name` itself. The result is a part of `name` or a
// static text; nothing is allocated (this runs on every JSON-RPC request).
std::string_view canonical_method_name(std::string_view name) noexcept;

// The 42 full names in table order, built once.
const std::vector<std::string_view>& niche_method_names();

// A new object on every call: key each full name, value a JSON array of its `depends_on`
// names in table order (empty for a row without dependencies).
boost::json::object niche_operation_dependencies();

// METHOD_ALIASES as a JSON object from alias to canonical name (the announcement's
// "semantic_mappings"); a new object on every call.
boost::json::object method_aliases_to_json_value();

// One method of a domain as the capability listing reports it.
struct MethodCostEntry {
  std::string name;               // the full name
  std::string cost;               // its cost class
  std::vector<std::string> deps;  // its `depends_on`, in table order

  friend bool operator==(const MethodCostEntry&, const MethodCostEntry&) = default;
};

// The capability listing's record of one domain. The binary RPC form writes the fields in this
// order; the JSON form uses the field names as keys.
struct MethodDescriptor {
  std::string domain;
  std::vector<MethodCostEntry> methods;  // the domain's rows, in table order
  std::string version;                   // kServiceVersion

  friend bool operator==(const MethodDescriptor&, const MethodDescriptor&) = default;
};

// A new list on every call: one descriptor per domain of the table, in ascending byte order
// of the domain ("auth", "capabilities", "dag", "health", "identity", "mesh", "tools",
// "vantacord").
std::vector<MethodDescriptor> niche_method_descriptors();

// The one process-wide descriptor list, built once from `niche_method_descriptors`; both the
// binary `list_capabilities` and the JSON-RPC "capabilities.list" hand out copies of it.
const std::vector<MethodDescriptor>& method_descriptor_list();

// The descriptors as a JSON array of {"domain", "methods": [{"cost", "deps", "name"}, ...],
// "version"} objects, in list order.
boost::json::value method_descriptors_to_json_value(std::span<const MethodDescriptor> descriptors);

}  // namespace dravolumen::core
