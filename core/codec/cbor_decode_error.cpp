/*
 * Builds CBOR decoding errors and renders them as text. The named constructors fix which of kind,
 * offset and message are filled, and the wrappers for reading failures all go through semantic(),
 * so render() can rely on the kind to choose the form.
 */
#include "core/codec/cbor_decode_error.hpp"

#include <fmt/format.h>

#include "core/codec/debug_writer.hpp"
#include "core/codec/json_read_error.hpp"

namespace dravolumen::core {

std::string CborDecodeError::render() const {
  switch (kind) {
    case Kind::Io:
      // The message goes in unquoted, because end_of_input() already supplies it in debug form
      // with its own inner quotes.
      return "Io(" + message + ")";
    case Kind::Syntax:
      // syntax() always sets the offset; the fallback 0 covers an error put together by hand
      // without one.
      return fmt::format("Syntax({})", offset.value_or(0));
    // With offset 5 and message "expected bool" the result is Semantic(Some(5), "expected bool");
    // without an offset the first part is None.
    case Kind::Semantic: {
      std::string out = offset ? fmt::format("Semantic(Some({}), ", *offset) : std::string("Semantic(None, ");
      append_quoted_debug(out, message);
      out += ')';
      return out;
    }
    case Kind::RecursionLimitExceeded:
      return "RecursionLimitExceeded";
  }
  return "RecursionLimitExceeded";  // unreachable: every kind is handled above
}

CborDecodeError CborDecodeError::end_of_input() {
  return {Kind::Io, std::nullopt, "Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" }"};
}

CborDecodeError CborDecodeError::syntax(std::size_t offset) { return {Kind::Syntax, offset, {}}; }

CborDecodeError CborDecodeError::semantic(std::string message, std::optional<std::size_t> offset) {
  return {Kind::Semantic, offset, std::move(message)};
}

CborDecodeError CborDecodeError::recursion_limit() { return {Kind::RecursionLimitExceeded, std::nullopt, {}}; }

// The JSON readers' message builders are the system's one set of reading templates.
CborDecodeError CborDecodeError::invalid_type(std::string_view found, std::string_view expected,
                                              std::optional<std::size_t> offset) {
  // The core:: prefix is required: inside this member the bare name would find the member itself.
  // Only the message is taken from the JSON error, and the offset comes from the caller.
  return semantic(core::invalid_type(found, expected).message, offset);
}
CborDecodeError CborDecodeError::invalid_value(std::string_view found, std::string_view expected) {
  return semantic(core::invalid_value(found, expected).message);
}
CborDecodeError CborDecodeError::invalid_length(std::uint64_t length, std::string_view expected,
                                                std::optional<std::size_t> offset) {
  // Formatted here directly; length 3 with expected "an array of 2" gives "invalid length 3,
  // expected an array of 2".
  return semantic(fmt::format("invalid length {}, expected {}", length, expected), offset);
}
CborDecodeError CborDecodeError::unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  return semantic(core::unknown_variant(name, names).message);
}
CborDecodeError CborDecodeError::missing_field(std::string_view name) {
  return semantic(core::missing_field(name).message);
}
CborDecodeError CborDecodeError::duplicate_field(std::string_view name) {
  return semantic(core::duplicate_field(name).message);
}

}  // namespace dravolumen::core
