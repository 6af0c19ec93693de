/*
 * Renders a session summary as JSON in two ways and builds the agent records it holds. write_json
 * streams into an ObjectWriter through the write_ helpers, while to_json_value builds a tree
 * through the _value helpers; the two paths share session_outcome_to_json_value but otherwise name
 * their members separately. A member added, renamed or dropped on one path must change on the
 * other too, or the two forms stop being equal. commit_session_params wraps the streamed form, and
 * summarize_agent turns a tally into a record with its role as text.
 */
#include "core/records/session_summary.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/model/forms/event_type_json.hpp"
#include "core/base/overloaded.hpp"
#include "core/model/forms/vertex_json.hpp"

namespace dravolumen::core {
namespace {

namespace js = boost::json;
using json::ObjectWriter;

// --- writer form --------------------------------------------------------------------------

void write_bytes_array(ObjectWriter& w, ByteView bytes) {
  // Fills the value of a key the caller has just written. Each byte becomes a decimal number, so
  // the bytes 0x0a 0xff give [10,255], and an empty view gives [].
  w.begin_array();
  for (std::uint8_t b : bytes) w.value(static_cast<std::uint64_t>(b));
  w.end_array();
}

void write_optional_timestamp(ObjectWriter& w, const std::optional<Timestamp>& t) {
  // The test is for presence, not for zero: a timestamp of 0 nanoseconds is written as 0, and only
  // an absent one as null.
  if (t) {
    w.value(t->nanos);
  } else {
    w.value(nullptr);
  }
}

// Writes an object with a single member, the variant's name, whose value is the body: a Merkle
// root gives {"MerkleRoot":{"root":[...]}}. The names and body members must match those in
// attestation_statement_to_json_value. A new alternative needs its own lambda here, or the visit
// does not compile.
void write_statement(ObjectWriter& w, const AttestationStatement& statement) {
  w.begin_object();
  std::visit(Overloaded{
                 [&](const attestation_statement::SessionSummary& s) {
                   w.key("SessionSummary").begin_object().key("summary_hash");
                   write_bytes_array(w, s.summary_hash);
                   w.end_object();
                 },
                 [&](const attestation_statement::MerkleRoot& s) {
                   w.key("MerkleRoot").begin_object().key("root");
                   write_bytes_array(w, s.root);
                   w.end_object();
                 },
                 [&](const attestation_statement::Result& s) {
                   // field("key", ...) writes a member that is itself called "key", while
                   // key("value_hash") writes only a name and leaves its value to the array that
                   // follows.
                   w.key("Result").begin_object().field("key", s.key).key("value_hash");
                   write_bytes_array(w, s.value_hash);
                   w.end_object();
                 },
                 [&](const attestation_statement::Custom& s) {
                   w.key("Custom").begin_object().field("statement_type", s.statement_type).key("data");
                   write_bytes_array(w, s.data);
                   w.end_object();
                 },
             },
             statement);
  w.end_object();
}

void write_result(ObjectWriter& w, const SummaryResult& r) {
  w.begin_object().field("result_type", r.result_type).field("key", r.key).field("value", r.value);
  w.key("source_vertex");
  write_bytes_array(w, r.source_vertex.bytes);
  w.key("payload_ref");
  // The key is already out at this point, so both branches must write exactly one value: an object
  // with hash and size, or null.
  if (r.payload_ref) {
    w.begin_object().key("hash");
    write_bytes_array(w, r.payload_ref->hash);
    w.field("size", r.payload_ref->size).end_object();
  } else {
    w.value(nullptr);
  }
  w.end_object();
}

void write_agent(ObjectWriter& w, const SummaryAgent& a) {
  w.begin_object().field("agent", a.agent.view()).field("joined_at", a.joined_at.nanos).key("left_at");
  write_optional_timestamp(w, a.left_at);
  w.field("event_count", a.event_count).field("role", a.role).end_object();
}

void write_attestation(ObjectWriter& w, const Attestation& a) {
  w.begin_object().field("attester", a.attester.view()).key("statement");
  write_statement(w, a.statement);
  w.key("signature");
  // The length follows the signature, unlike the 32-byte hashes, so a reader cannot assume a fixed
  // count here.
  write_bytes_array(w, a.signature.bytes());
  w.field("witnessed_at", a.witnessed_at.nanos).field("verified", a.verified).end_object();
}

// --- value form ---------------------------------------------------------------------------

js::array bytes_to_json_array(ByteView bytes) {
  // Used for signatures, whose length varies; the hashes in this form go through
  // hash_to_json_array instead.
  js::array out;
  out.reserve(bytes.size());
  for (std::uint8_t b : bytes) out.emplace_back(static_cast<std::uint64_t>(b));
  return out;
}

js::value optional_timestamp_value(const std::optional<Timestamp>& t) {
  if (t) return js::value(t->nanos);
  return js::value(nullptr);
}

js::value result_value(const SummaryResult& r) {
  // Value counterpart of write_result. The order of assignment does not show in the output, since
  // this form is written with sorted keys; the names and values do.
  js::object o;
  o["result_type"] = r.result_type;
  o["key"] = r.key;
  o["value"] = r.value;
  o["source_vertex"] = hash_to_json_array(r.source_vertex.bytes);
  payload_ref_to_json_field(o, "payload_ref", r.payload_ref);
  return o;
}

js::value summary_agent_value(const SummaryAgent& a) {
  js::object o;
  o["agent"] = a.agent.view();
  o["joined_at"] = a.joined_at.nanos;
  o["left_at"] = optional_timestamp_value(a.left_at);
  o["event_count"] = a.event_count;
  o["role"] = a.role;
  return o;
}

js::value attestation_value(const Attestation& a) {
  js::object o;
  o["attester"] = a.attester.view();
  o["statement"] = attestation_statement_to_json_value(a.statement);
  o["signature"] = bytes_to_json_array(a.signature.bytes());
  o["witnessed_at"] = a.witnessed_at.nanos;
  o["verified"] = a.verified;
  return o;
}

// Converts the items one by one and keeps their order, which is part of the rendered text because
// only object keys are sorted, not array elements. An empty vector gives an empty array, not null.
template <class T, class F>
js::array list_value(const std::vector<T>& items, F&& to_value) {
  js::array out;
  out.reserve(items.size());
  for (const T& item : items) out.push_back(to_value(item));
  return out;
}

}  // namespace

// The chain stops after each key whose value comes from a helper, and the helper must write that
// value before the next member starts. Reordering these calls changes the text of the params,
// though not the JSON value they parse to.
void SessionSummary::write_json(ObjectWriter& w) const {
  w.begin_object()
      .field("session_id", session_id.to_string())
      .field("session_type", session_type)
      .field("created_at", created_at.nanos)
      .field("resolved_at", resolved_at.nanos)
      .field("outcome", session_outcome_to_json_value(outcome))
      .key("merkle_root");
  write_bytes_array(w, merkle_root);
  w.field("vertex_count", vertex_count).field("payload_bytes", payload_bytes);
  w.key("results").begin_array();
  for (const SummaryResult& r : results) write_result(w, r);
  // Each end_array closes the previous list before the next key is written; the last line closes
  // the attestations and then the summary object itself.
  w.end_array().key("agents").begin_array();
  for (const SummaryAgent& a : agents) write_agent(w, a);
  w.end_array().key("attestations").begin_array();
  for (const Attestation& a : attestations) write_attestation(w, a);
  w.end_array().end_object();
}

js::value SessionSummary::to_json_value() const {
  js::object o;
  o["session_id"] = session_id.to_string();
  o["session_type"] = session_type;
  o["created_at"] = created_at.nanos;
  o["resolved_at"] = resolved_at.nanos;
  // The same converter feeds write_json, so the outcome cannot differ in value between the two
  // forms.
  o["outcome"] = session_outcome_to_json_value(outcome);
  o["merkle_root"] = hash_to_json_array(merkle_root);
  o["vertex_count"] = vertex_count;
  o["payload_bytes"] = payload_bytes;
  o["results"] = list_value(results, result_value);
  o["agents"] = list_value(agents, summary_agent_value);
  o["attestations"] = list_value(attestations, attestation_value);
  return o;
}

std::string commit_session_params(const SessionSummary& summary) {
  std::string out;
  // Only a starting capacity; the string grows past it as needed.
  out.reserve(128);
  ObjectWriter w{out};
  // There is no begin_object here because the writer supplies the outer braces itself. finish()
  // therefore has to run before the text is returned.
  w.key("summary");
  summary.write_json(w);
  w.finish();
  return out;
}

js::value attestation_statement_to_json_value(const AttestationStatement& statement) {
  js::object body;
  // Each branch sets this to a string literal, so the view is still valid after the visit, when it
  // becomes the only key of the outer object.
  std::string_view name;
  std::visit(Overloaded{
                 [&](const attestation_statement::SessionSummary& s) {
                   name = "SessionSummary";
                   body["summary_hash"] = hash_to_json_array(s.summary_hash);
                 },
                 [&](const attestation_statement::MerkleRoot& s) {
                   name = "MerkleRoot";
                   body["root"] = hash_to_json_array(s.root);
                 },
                 [&](const attestation_statement::Result& s) {
                   name = "Result";
                   body["key"] = s.key;
                   body["value_hash"] = hash_to_json_array(s.value_hash);
                 },
                 [&](const attestation_statement::Custom& s) {
                   name = "Custom";
                   body["statement_type"] = s.statement_type;
                   body["data"] = hash_to_json_array(s.data);
                 },
             },
             statement);
  js::object o;
  o[name] = std::move(body);
  return o;
}

std::string_view agent_role_name(const AgentRole& role) {
  // The explicit return types are needed because std::visit wants one type from every lambda, and
  // the literals would otherwise yield const char*. A custom role named "owner" gives the same
  // text as role::Owner, so the text alone does not tell them apart.
  return std::visit(Overloaded{
                        [](const role::Owner&) -> std::string_view { return "owner"; },
                        [](const role::Participant&) -> std::string_view { return "participant"; },
                        [](const role::Observer&) -> std::string_view { return "observer"; },
                        [](const role::Custom& custom) -> std::string_view { return custom.name; },
                    },
                    role);
}

SummaryAgent summarize_agent(const Did& agent, const AgentTally& tally, Timestamp session_created_at) {
  // With no joined_at in the tally and a session created at 1000 ns, the record says 1000. A
  // missing left_at gets no such substitute and stays absent. The role is copied into a string
  // because the view points into the tally.
  return SummaryAgent{
      .agent = agent,
      .joined_at = tally.joined_at.value_or(session_created_at),
      .left_at = tally.left_at,
      .event_count = tally.event_count,
      .role = std::string(agent_role_name(tally.role)),
  };
}

}  // namespace dravolumen::core
