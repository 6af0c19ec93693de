#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The error of the project's CBOR readers and the texts of its messages.
namespace dravolumen::core {

// The error of every CBOR reader, in four kinds.
struct CborDecodeError {
  enum class Kind : std::uint8_t {
    Io,                      // the bytes end inside an item
    Syntax,                  // a malformed head, invalid UTF-8, a chunk of the wrong type
    Semantic,                // well-formed, but not what the reader wants
    RecursionLimitExceeded,  // an array, map, tag or enum entry entered with no level left
  };

  Kind kind = Kind::Semantic;
  // Syntax: the offset of the offending head. Semantic: set only where a message says so:
  // "expected bool", and the refusals of forms that a lenient reading would have half-read
  // (surplus array elements, a unit variant as a one-entry map, a variant with content as a
  // bare name, an id of another length than 32), which point at the head of the refused item
  // after any tags in front of it; "trailing bytes after vertex" points at the first extra byte.
  // Offsets count from the first byte handed to the decoder.
  std::optional<std::size_t> offset;
  // Semantic: the message. Io: the read error's description.
  std::string message;

  // "Io({description})", "Syntax({offset})", "Semantic(None, \"{message}\")",
  // "Semantic(Some({offset}), \"{message}\")", "RecursionLimitExceeded"; the message quoted
  // with '"', '\' and control characters escaped by a backslash.
  std::string render() const;

  static CborDecodeError end_of_input();
  static CborDecodeError syntax(std::size_t offset);
  static CborDecodeError semantic(std::string message, std::optional<std::size_t> offset = std::nullopt);
  static CborDecodeError recursion_limit();

  // The semantic messages shared by every reader, from the system's reading templates. An
  // offset is given only where a refusal names the item at which it stands (see `semantic`).
  static CborDecodeError invalid_type(std::string_view found, std::string_view expected,
                                      std::optional<std::size_t> offset = std::nullopt);
  static CborDecodeError invalid_value(std::string_view found, std::string_view expected);
  static CborDecodeError invalid_length(std::uint64_t length, std::string_view expected,
                                        std::optional<std::size_t> offset = std::nullopt);
  static CborDecodeError unknown_variant(std::string_view name, std::span<const std::string_view> names);
  static CborDecodeError missing_field(std::string_view name);
  static CborDecodeError duplicate_field(std::string_view name);

  friend bool operator==(const CborDecodeError&, const CborDecodeError&) = default;
};

template <class T>
using CborResult = std::expected<T, CborDecodeError>;

}  // namespace dravolumen::core
