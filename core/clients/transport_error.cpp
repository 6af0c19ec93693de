/*
 * Turns each transport failure into its display text by visiting the variant.
 */
#include "core/clients/transport_error.hpp"

#include <fmt/format.h>

#include "core/base/overloaded.hpp"

namespace dravolumen::core {

std::string TransportError::message() const {
  using namespace transport_error;
  // There is no catch-all lambda, so a new alternative in the variant fails to compile until it
  // gets a text here.
  return std::visit(
      Overloaded{
          [](const ConnectionTimedOut&) { return std::string("connection timed out"); },
          [](const ConnectionFailed& e) { return fmt::format("connection failed: {}", e.io_error); },
          [](const SerializeFailed& e) {
            if (e.line == 0) return fmt::format("serialize failed: {}", e.message);
            return fmt::format("serialize failed: {} at line {} column {}", e.message, e.line, e.column);
          },
          [](const WriteFailed& e) { return fmt::format("write failed: {}", e.io_error); },
          [](const ResponseTimedOut&) { return std::string("response timed out"); },
          [](const ReadFailed& e) { return fmt::format("read failed: {}", e.io_error); },
      },
      value);
}

}  // namespace dravolumen::core
