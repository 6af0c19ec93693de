/*
 * Turns a dehydration status into a JSON value tree through the shared record writer.
 */
#include "core/records/dehydration_status.hpp"

#include "core/model/forms/record_json_writer.hpp"

namespace dravolumen::core {

boost::json::value dehydration_status_to_json(const DehydrationStatus& status) {
  return record_json::to_json(status);
}

}  // namespace dravolumen::core
