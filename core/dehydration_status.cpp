/*
 * Turns a dehydration status into JSON by passing it to the shared record writer.
 */
#include "core/dehydration_status.hpp"

#include "core/record_json_writer.hpp"

namespace dravolumen::core {

boost::json::value dehydration_status_to_json(const DehydrationStatus& status) {
  return record_json::to_json(status);
}

}  // namespace dravolumen::core
