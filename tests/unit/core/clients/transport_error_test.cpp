/*
 * Pins the display text of transport errors, one table row per form, by comparing message() with
 * the full expected string.
 */
#include "core/clients/transport_error.hpp"

#include <gtest/gtest.h>

namespace dravolumen::core {
namespace transport_error_test {

TEST(TransportError, DisplayTexts) {
  const std::pair<TransportError, std::string_view> cases[] = {
      {transport_error::ConnectionTimedOut{}, "connection timed out"},
      {transport_error::ConnectionFailed{"Connection refused (os error 111)"},
       "connection failed: Connection refused (os error 111)"},
      {transport_error::SerializeFailed{"key must be a string", 0, 0}, "serialize failed: key must be a string"},
      {transport_error::SerializeFailed{"trailing characters", 1, 5},
       "serialize failed: trailing characters at line 1 column 5"},
      {transport_error::WriteFailed{"Broken pipe"}, "write failed: Broken pipe"},
      {transport_error::ResponseTimedOut{}, "response timed out"},
      {transport_error::ReadFailed{"eof"}, "read failed: eof"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

}  // namespace transport_error_test
}  // namespace dravolumen::core
