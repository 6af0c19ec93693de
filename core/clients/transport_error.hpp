#pragma once

// The failure of the connect-and-call routine that opens a connection, writes one request and
// reads one answer. Only displayed; variant order is fixed.
//   ConnectionTimedOut  "connection timed out"
//   ConnectionFailed    "connection failed: {the I/O error's text}"
//   SerializeFailed     "serialize failed: {the JSON error's text}"
//   WriteFailed         "write failed: {the I/O error's text}"
//   ResponseTimedOut    "response timed out"
//   ReadFailed          "read failed: {the I/O error's text}"

#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace dravolumen::core {

namespace transport_error {
struct ConnectionTimedOut { friend bool operator==(const ConnectionTimedOut&, const ConnectionTimedOut&) = default; };
struct ConnectionFailed { std::string io_error; friend bool operator==(const ConnectionFailed&, const ConnectionFailed&) = default; };
// The JSON writer's error: its message, and the 1-based line and column where it arose, line 0
// when it has no position.
struct SerializeFailed {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  friend bool operator==(const SerializeFailed&, const SerializeFailed&) = default;
};
struct WriteFailed { std::string io_error; friend bool operator==(const WriteFailed&, const WriteFailed&) = default; };
struct ResponseTimedOut { friend bool operator==(const ResponseTimedOut&, const ResponseTimedOut&) = default; };
struct ReadFailed { std::string io_error; friend bool operator==(const ReadFailed&, const ReadFailed&) = default; };
}  // namespace transport_error

struct TransportError {
  using Variant = std::variant<transport_error::ConnectionTimedOut, transport_error::ConnectionFailed,
                               transport_error::SerializeFailed, transport_error::WriteFailed,
                               transport_error::ResponseTimedOut, transport_error::ReadFailed>;
  Variant value;

  template <class E>
    requires std::is_constructible_v<Variant, E&&>
  TransportError(E&& e) : value(std::forward<E>(e)) {}

  // The display text above; a JSON error shows " at line {} column {}" after its message only
  // when its line is not 0.
  std::string message() const;

  friend bool operator==(const TransportError&, const TransportError&) = default;
};

}  // namespace dravolumen::core
