/*
 * Builds the JSON objects with which the service describes itself: its identity, its readiness and
 * its list of tools with their input schemas. Small helpers return schema fragments by value, and
 * larger ones move them into place, so each descriptor owns its whole tree. Nothing is cached or
 * shared between calls, which may therefore come in any order, and a caller may change what it
 * receives. In the readiness object only the status text depends on the argument.
 */
#include "rpc/jsonrpc/self_description.hpp"

#include <initializer_list>
#include <utility>

#include <boost/json/value.hpp>

#include "rpc/method_table.hpp"

namespace dravolumen::core {
namespace {

namespace bj = boost::json;

// Ties the build to the length of the licence text: a constant of another length stops compilation
// here, while another text of 17 characters passes.
static_assert(kServiceLicense.size() == 17);

bj::object typed(std::string_view type) { return bj::object{{"type", type}}; }

bj::object uuid_string() { return bj::object{{"type", "string"}, {"format", "uuid"}}; }

bj::object array_of(bj::object items) {
  return bj::object{{"type", "array"}, {"items", std::move(items)}};
}

// Keeps the order of the list. One name still gives an array, so names({"General"}) is ["General"]
// and fits "enum" as well as "required".
bj::array names(std::initializer_list<std::string_view> list) {
  bj::array out;
  for (std::string_view name : list) out.emplace_back(name);
  return out;
}

// An object schema; `required` is written only when it names something.
bj::object object_schema(bj::object properties, std::initializer_list<std::string_view> required) {
  bj::object schema{{"type", "object"}, {"properties", std::move(properties)}};
  // An empty "required" array is not valid in JSON Schema draft 4, so a schema without mandatory
  // members leaves the key out.
  if (required.size() != 0) schema.emplace("required", names(required));
  return schema;
}

bj::object tool(std::string_view name, std::string_view description, bj::object input_schema) {
  return bj::object{
      {"name", name}, {"description", description}, {"inputSchema", std::move(input_schema)}};
}

bj::object session_id_schema() {
  return object_schema(bj::object{{"session_id", uuid_string()}}, {"session_id"});
}

// One event of a batch; the pipeline's events carry their session id without the uuid format.
bj::object event_item_schema(bj::object session_id) {
  // The caller supplies the session id's schema because the two users differ:
  // dag.event.append_batch passes uuid_string(), dag.pipeline.ingest a plain string. Both share
  // the rest, so a change here alters both tools. "agent" and "parents" stay optional.
  return object_schema(bj::object{{"session_id", std::move(session_id)},
                                  {"event_type", typed("string")},
                                  {"agent", typed("string")},
                                  {"parents", array_of(typed("string"))}},
                       {"session_id", "event_type"});
}

// The handlers read only "General" from a tool call (other names silently became General), so
// that is all the schemas offer.
bj::object general_session_type(bool with_default) {
  // The default is written for dag.session.create, where the member may be left out, and not for
  // dag.pipeline.ingest, which lists it as required.
  bj::object property{{"type", "string"}, {"enum", names({"General"})}};
  if (with_default) property.emplace("default", "General");
  return property;
}

}  // namespace

boost::json::object niche_self_description() {
  return bj::object{
      {"tarvel", kServiceName},
      {"version", kServiceVersion},
      {"domain", "dag"},
      {"description", "Ephemeral content-addressed DAG engine for session-scoped working memory"},
      {"license", kServiceLicense},
      {"transport", "http+binrpc"},
      {"protocol", "jsonrpc_2.0"},
  };
}

boost::json::object niche_readiness(bool ready) {
  return bj::object{
      {"status", ready ? "ready" : "not_ready"},
      {"tarvel", kServiceName},
      {"version", kServiceVersion},
  };
}

boost::json::array niche_tool_descriptors() {
  bj::array tools;
  // Matches the nine emplace_back calls below, so the array never regrows while it is filled. A
  // further tool would still be stored correctly, at the cost of a reallocation unless this number
  // grows too.
  tools.reserve(9);
  // No member is required here, so an empty arguments object satisfies the schema.
  tools.emplace_back(tool(
      "dag.session.create", "Create a new ephemeral DAG session for scoped working memory",
      object_schema(bj::object{{"session_type", general_session_type(true)},
                               {"description", typed("string")},
                               {"ttl_seconds", typed("integer")}},
                    {})));
  tools.emplace_back(tool("dag.event.append",
                          "Append a content-addressed event vertex to a session DAG",
                          object_schema(bj::object{{"session_id", uuid_string()},
                                                   {"event_type", typed("string")},
                                                   {"agent", typed("string")},
                                                   {"parents", array_of(typed("string"))},
                                                   {"payload_ref", typed("string")}},
                                        {"session_id", "event_type"})));
  tools.emplace_back(
      tool("dag.merkle.root",
           "Compute the Merkle root hash proving integrity of an entire session DAG",
           session_id_schema()));
  tools.emplace_back(
      tool("dag.dehydration.trigger",
           "Dehydrate a session: collapse to summary + commit to permanent storage",
           session_id_schema()));
  // Adjacent literals are joined without a separator, so the space that ends the first part of the
  // description has to stay. The schema sets no minimum length, so an empty "requests" array
  // satisfies it.
  tools.emplace_back(tool(
      "dag.event.append_batch",
      "Append multiple event vertices in a single batch call (amortized lock, 10\u00d7 less "
      "contention)",
      object_schema(bj::object{{"requests", array_of(event_item_schema(uuid_string()))}},
                    {"requests"})));
  tools.emplace_back(
      tool("dag.dehydration.trigger_batch",
           "Dehydrate multiple sessions concurrently (N sessions \u2192 1 provenance RPC)",
           object_schema(bj::object{{"session_ids", array_of(uuid_string())}}, {"session_ids"})));
  // "dehydrate" is not among the required members; its default of false tells a client that
  // leaving it out asks for no dehydration.
  tools.emplace_back(tool(
      "dag.pipeline.ingest",
      "Coordinated bulk ingest: create session + batch append + optional dehydrate in one call",
      object_schema(
          bj::object{
              {"session_type", general_session_type(false)},
              {"description", typed("string")},
              {"events", array_of(event_item_schema(typed("string")))},
              {"dehydrate", bj::object{{"type", "boolean"}, {"default", false}}}},
          {"session_type", "events"})));
  // A tool without arguments still carries an object schema, with "properties" empty, so a reader
  // finds the same shape in every descriptor. Additional members are not forbidden by it.
  tools.emplace_back(tool("health.check", "Check dravoLumen service health, uptime, and version",
                          object_schema(bj::object{}, {})));
  tools.emplace_back(
      tool("capabilities.list",
           "List all capabilities this tarvel exposes with cost and dependency info",
           object_schema(bj::object{}, {})));
  return tools;
}

}  // namespace dravolumen::core
