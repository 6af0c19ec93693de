#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/blake3_hash.hpp"
#include "core/base/bytes.hpp"
#include "core/base/uuid.hpp"

namespace dravolumen::core {

// BLAKE3-256 digest of a vertex's canonical bytes. Compared and hashed as 32 raw bytes.
struct VertexId {
  Hash32 bytes{};

  friend bool operator==(const VertexId&, const VertexId&) = default;
  friend auto operator<=>(const VertexId&, const VertexId&) = default;

  std::string to_hex() const;
  // The first 16 hex digits (8 bytes): how ids appear in messages and debug texts.
  std::string short_hex() const;
};

struct VertexIdHash {
  std::size_t operator()(const VertexId& id) const noexcept {
    // The id is already a uniform digest: its first word is as good a hash as any.
    std::size_t h;
    std::memcpy(&h, id.bytes.data(), sizeof h);
    return h;
  }
};

// Unsigned nanoseconds since the Unix epoch, wall-clock time.
struct Timestamp {
  std::uint64_t nanos = 0;

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;

  // The realtime clock; 0 before the epoch, saturating at 2^64 - 1 nanoseconds.
  static Timestamp now();
  // The same rule applied to a clock reading, so that the saturation can be tested.
  static Timestamp from_clock(std::int64_t seconds, std::int64_t nanoseconds);
};

// An agent's decentralised identifier: immutable text shared by every copy.
// Any text is accepted, the empty one included; equality compares the characters.
class Did {
 public:
  Did() : text_(std::make_shared<const std::string>()) {}
  explicit Did(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}

  std::string_view view() const { return *text_; }
  const std::string& str() const { return *text_; }

  friend bool operator==(const Did& a, const Did& b) { return *a.text_ == *b.text_; }

 private:
  std::shared_ptr<const std::string> text_;
};

struct DidHash {
  std::size_t operator()(const Did& did) const noexcept { return std::hash<std::string_view>{}(did.view()); }
};

inline constexpr std::string_view kAnonymousAgent = "did:key:anonymous";

// Signature bytes over a vertex's canonical bytes; any length, shared by every copy.
class Signature {
 public:
  Signature() : bytes_(std::make_shared<const Bytes>()) {}
  explicit Signature(Bytes bytes) : bytes_(share_bytes(std::move(bytes))) {}

  const Bytes& bytes() const { return *bytes_; }

  friend bool operator==(const Signature& a, const Signature& b) { return *a.bytes_ == *b.bytes_; }

 private:
  SharedBytes bytes_;
};

// Reference to payload content held elsewhere: its digest and its length in bytes.
struct PayloadRef {
  Hash32 hash{};
  std::uint64_t size = 0;

  friend bool operator==(const PayloadRef&, const PayloadRef&) = default;
};

struct SessionId {
  Uuid uuid{};

  friend bool operator==(const SessionId&, const SessionId&) = default;
  friend bool operator<(const SessionId& a, const SessionId& b) { return a.uuid < b.uuid; }
  std::string to_string() const { return uuid_to_string(uuid); }
  static SessionId generate() { return {generate_uuid_v7()}; }
};

struct SliceId {
  Uuid uuid{};

  friend bool operator==(const SliceId&, const SliceId&) = default;
  friend bool operator<(const SliceId& a, const SliceId& b) { return a.uuid < b.uuid; }
  std::string to_string() const { return uuid_to_string(uuid); }
  static SliceId generate() { return {generate_uuid_v7()}; }
};

}  // namespace dravolumen::core
