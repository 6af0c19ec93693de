/*
 * Models a failure as a value: each kind of error is a small struct with the data its message
 * needs, and CoreError wraps a variant of them. Code creates one of the structs, which converts to
 * CoreError implicitly, and the receiver asks is() for the kind, compares with == or prints
 * message(). An Ipc error nests a second variant, IpcPhase, built the same way.
 */
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "core/model/ids.hpp"

// The one error type of the engine library. Variants are in their fixed order (the index is
// the variant's tag); message() gives each variant's fixed text with the payload inserted.
namespace dravolumen::core {

// The step of an outbound JSON-RPC exchange with a provider that failed.
namespace ipc_phase {
// A phase without data is an empty struct, so two of the same kind are equal; the comparison is
// still declared because the variant's == needs it from each alternative.
struct Connect { friend bool operator==(const Connect&, const Connect&) = default; };
struct Write { friend bool operator==(const Write&, const Write&) = default; };
struct Read { friend bool operator==(const Read&, const Read&) = default; };
struct InvalidJson { friend bool operator==(const InvalidJson&, const InvalidJson&) = default; };
struct HttpStatus { std::uint16_t code; friend bool operator==(const HttpStatus&, const HttpStatus&) = default; };
struct NoResult { friend bool operator==(const NoResult&, const NoResult&) = default; };
// The code is signed, as JSON-RPC codes are commonly negative, such as -32601 for an unknown
// method.
struct JsonRpcError { std::int64_t code; friend bool operator==(const JsonRpcError&, const JsonRpcError&) = default; };
}  // namespace ipc_phase
using IpcPhase = std::variant<ipc_phase::Connect, ipc_phase::Write, ipc_phase::Read,
                              ipc_phase::InvalidJson, ipc_phase::HttpStatus, ipc_phase::NoResult,
                              ipc_phase::JsonRpcError>;
// "connect", "write", "read", "invalid_json", "http_{}", "no_result", "jsonrpc_{}".
std::string ipc_phase_text(const IpcPhase& phase);

namespace error {
// Defines an error whose only payload is a text. The closing semicolon is left to the place of
// use, and the macro is undefined again below so that it does not leak into files that include
// this header.
#define DRAVOLUMEN_TEXT_ERROR(Type) \
  struct Type {                     \
    std::string text;               \
    friend bool operator==(const Type&, const Type&) = default; \
  }
DRAVOLUMEN_TEXT_ERROR(Config);
struct InvalidConfig { std::string key, reason; friend bool operator==(const InvalidConfig&, const InvalidConfig&) = default; };
struct SessionNotFound { SessionId id; friend bool operator==(const SessionNotFound&, const SessionNotFound&) = default; };
struct SessionExists { SessionId id; friend bool operator==(const SessionExists&, const SessionExists&) = default; };
struct SessionNotActive { SessionId session_id; std::string state; friend bool operator==(const SessionNotActive&, const SessionNotActive&) = default; };
struct SessionLimitExceeded { SessionId session_id; std::string limit; std::uint64_t value; friend bool operator==(const SessionLimitExceeded&, const SessionLimitExceeded&) = default; };
struct VertexNotFound { VertexId id; friend bool operator==(const VertexNotFound&, const VertexNotFound&) = default; };
DRAVOLUMEN_TEXT_ERROR(InvalidVertex);
struct ParentNotFound { VertexId id; friend bool operator==(const ParentNotFound&, const ParentNotFound&) = default; };
struct HashMismatch { std::string expected, actual; friend bool operator==(const HashMismatch&, const HashMismatch&) = default; };
DRAVOLUMEN_TEXT_ERROR(SignatureRequired);
DRAVOLUMEN_TEXT_ERROR(InvalidSignature);
DRAVOLUMEN_TEXT_ERROR(Storage);
DRAVOLUMEN_TEXT_ERROR(Serialization);
DRAVOLUMEN_TEXT_ERROR(Deserialization);
DRAVOLUMEN_TEXT_ERROR(InvalidProof);
struct RootMismatch { std::string expected, actual; friend bool operator==(const RootMismatch&, const RootMismatch&) = default; };
struct SliceNotFound { SliceId id; friend bool operator==(const SliceNotFound&, const SliceNotFound&) = default; };
DRAVOLUMEN_TEXT_ERROR(InvalidSliceOperation);
struct SliceAlreadyResolved { SliceId id; friend bool operator==(const SliceAlreadyResolved&, const SliceAlreadyResolved&) = default; };
// Holds the id as text, unlike SliceNotFound and SliceAlreadyResolved with their SliceId, so
// whoever creates it has to format the id.
struct SliceExpired { std::string slice_id; friend bool operator==(const SliceExpired&, const SliceExpired&) = default; };
struct SliceModeNotAllowed { std::string mode, operation; friend bool operator==(const SliceModeNotAllowed&, const SliceModeNotAllowed&) = default; };
DRAVOLUMEN_TEXT_ERROR(ResliceNotAllowed);
DRAVOLUMEN_TEXT_ERROR(DehydrationFailed);
struct MissingAttestation { std::string attester; friend bool operator==(const MissingAttestation&, const MissingAttestation&) = default; };
DRAVOLUMEN_TEXT_ERROR(AttestationVerificationFailed);
DRAVOLUMEN_TEXT_ERROR(CommitExists);
struct CapabilityProvider { std::string capability, message; friend bool operator==(const CapabilityProvider&, const CapabilityProvider&) = default; };
DRAVOLUMEN_TEXT_ERROR(Integration);
// Equal only when the message and the phase, including a code held in it, both match.
struct Ipc { IpcPhase phase; std::string message; friend bool operator==(const Ipc&, const Ipc&) = default; };
DRAVOLUMEN_TEXT_ERROR(Internal);
struct Timeout { std::uint64_t millis; friend bool operator==(const Timeout&, const Timeout&) = default; };
struct Cancelled { friend bool operator==(const Cancelled&, const Cancelled&) = default; };
// A write that would take the in-memory store past its budget: the bytes it would hold, and
// the budget. Last, so that the variants before keep their tags.
struct StoreLimitExceeded { std::uint64_t bytes, limit; friend bool operator==(const StoreLimitExceeded&, const StoreLimitExceeded&) = default; };
#undef DRAVOLUMEN_TEXT_ERROR
}  // namespace error

// There is no default constructor and no alternative for success, so a CoreError is created
// holding an actual error.
struct CoreError {
  using Variant = std::variant<
      error::Config, error::InvalidConfig, error::SessionNotFound, error::SessionExists,
      error::SessionNotActive, error::SessionLimitExceeded, error::VertexNotFound,
      error::InvalidVertex, error::ParentNotFound, error::HashMismatch, error::SignatureRequired,
      error::InvalidSignature, error::Storage, error::Serialization, error::Deserialization,
      error::InvalidProof, error::RootMismatch, error::SliceNotFound, error::InvalidSliceOperation,
      error::SliceAlreadyResolved, error::SliceExpired, error::SliceModeNotAllowed,
      error::ResliceNotAllowed, error::DehydrationFailed, error::MissingAttestation,
      error::AttestationVerificationFailed, error::CommitExists, error::CapabilityProvider,
      error::Integration, error::Ipc, error::Internal, error::Timeout, error::Cancelled,
      error::StoreLimitExceeded>;
  Variant value;

  // Left implicit so that an error struct can be given where a CoreError is expected; a temporary
  // is moved in, a named value copied. The constraint leaves out CoreError itself, which the
  // variant cannot be built from, so copying a non-const CoreError picks the copy constructor and
  // not this template.
  template <class E>
    requires std::is_constructible_v<Variant, E&&>
  CoreError(E&& e) : value(std::forward<E>(e)) {}

  // The display text, e.g. "session not found: {uuid}", "internal error: {text}".
  std::string message() const;

  // E has to be exactly one of the listed structs; another type fails to compile instead of
  // returning false.
  template <class E>
  bool is() const { return std::holds_alternative<E>(value); }

  // Compares the alternative and then its payload: two SessionNotFound errors with different ids
  // are unequal.
  friend bool operator==(const CoreError&, const CoreError&) = default;
};

// Stops the build when an alternative is added or removed, since the tags run from 0 for Config to
// 33 for StoreLimitExceeded. It checks only the count, so swapping two alternatives would pass
// here and still change their tags.
static_assert(std::variant_size_v<CoreError::Variant> == 34);

}  // namespace dravolumen::core
