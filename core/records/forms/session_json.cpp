/*
 * Turns session records into JSON trees or JSON text, and reads session types back from JSON.
 * Trees come from record_json::to_json and text from record_json::record_text, so the two outputs
 * are built separately and a new member has to reach both.
 */
#include "core/records/forms/session_json.hpp"

#include "core/model/forms/record_json_reader.hpp"
#include "core/model/forms/record_json_text.hpp"
#include "core/model/forms/record_json_writer.hpp"

namespace dravolumen::core {

boost::json::value session_type_to_json_value(const SessionType& type) { return record_json::to_json(type); }

boost::json::value session_state_to_json_value(const SessionState& state) {
  return record_json::to_json(state);
}

boost::json::value discard_reason_to_json_value(const DiscardReason& reason) {
  return record_json::to_json(reason);
}

boost::json::value session_info_to_json_value(const SessionInfo& info) { return record_json::to_json(info); }

boost::json::value session_info_list_to_json_value(std::span<const SessionInfo> sessions) {
  boost::json::array array;
  array.reserve(sessions.size());
  for (const SessionInfo& info : sessions) array.push_back(record_json::to_json(info));
  return array;
}

std::string session_info_json_text(const SessionInfo& info) { return record_json::record_text(info); }

// Joins finished record texts instead of printing a tree, which would lose the declaration order.
// Two sessions give "[a,b]", one gives "[a]" and none gives "[]".
std::string session_info_list_json_text(std::span<const SessionInfo> sessions) {
  std::string out = "[";
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    if (i > 0) out += ',';
    out += record_json::record_text(sessions[i]);
  }
  out += ']';
  return out;
}

std::expected<SessionType, JsonReadError> deserialize_session_type_entry(const boost::json::value& value) {
  return record_json::read_enum<SessionType>(value);
}

// For callers that have already split the variant name from its content;
// deserialize_session_type_entry takes the whole node.
std::expected<SessionType, JsonReadError> deserialize_session_type(std::string_view name,
                                                                   const boost::json::value* content) {
  return record_json::read_variant<SessionType>(name, content);
}

}  // namespace dravolumen::core
