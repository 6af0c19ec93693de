/*
 * Turns engine errors into their display texts. Each function visits its variant with one lambda
 * per alternative and no catch-all, so a new alternative without a text of its own fails to
 * compile. CoreError::message relies on ipc_phase_text for the phase inside an Ipc error.
 */
#include "core/model/core_error.hpp"

#include <fmt/format.h>

#include "core/base/overloaded.hpp"

namespace dravolumen::core {

// Five phases give a constant word; HttpStatus and JsonRpcError append their code, so status 503
// reads "http_503" and code -32601 reads "jsonrpc_-32601".
std::string ipc_phase_text(const IpcPhase& phase) {
  return std::visit(
      Overloaded{
          [](const ipc_phase::Connect&) { return std::string("connect"); },
          [](const ipc_phase::Write&) { return std::string("write"); },
          [](const ipc_phase::Read&) { return std::string("read"); },
          [](const ipc_phase::InvalidJson&) { return std::string("invalid_json"); },
          [](const ipc_phase::HttpStatus& p) { return fmt::format("http_{}", p.code); },
          [](const ipc_phase::NoResult&) { return std::string("no_result"); },
          [](const ipc_phase::JsonRpcError& p) { return fmt::format("jsonrpc_{}", p.code); },
      },
      phase);
}

// Ids become text here: vertices through short_hex, sessions and slices through to_string, except
// in SliceExpired, whose slice_id is already text. Payload strings are inserted as they are, so an
// empty one leaves a bare prefix such as "storage error: ".
std::string CoreError::message() const {
  using namespace error;
  return std::visit(
      Overloaded{
          [](const Config& e) { return fmt::format("configuration error: {}", e.text); },
          [](const InvalidConfig& e) {
            // The quotes set the key off from the words around it: key "ttl" and reason "not a
            // number" give "invalid configuration value for 'ttl': not a number".
            return fmt::format("invalid configuration value for '{}': {}", e.key, e.reason);
          },
          [](const SessionNotFound& e) { return fmt::format("session not found: {}", e.id.to_string()); },
          [](const SessionExists& e) { return fmt::format("session already exists: {}", e.id.to_string()); },
          [](const SessionNotActive& e) {
            return fmt::format("session {} is not active: {}", e.session_id.to_string(), e.state);
          },
          [](const SessionLimitExceeded& e) {
            // Here limit is text and value a number: "max_vertices" and 1000 end the message in
            // "exceeded max_vertices: 1000".
            return fmt::format("session {} exceeded {}: {}", e.session_id.to_string(), e.limit, e.value);
          },
          [](const VertexNotFound& e) { return fmt::format("vertex not found: {}", e.id.short_hex()); },
          [](const InvalidVertex& e) { return fmt::format("invalid vertex: {}", e.text); },
          [](const ParentNotFound& e) { return fmt::format("parent vertex not found: {}", e.id.short_hex()); },
          [](const HashMismatch& e) {
            // Both sides are plain strings, so swapping them would compile and silently reverse
            // the message; expected comes first here and in the struct.
            return fmt::format("vertex hash mismatch: expected {}, got {}", e.expected, e.actual);
          },
          [](const SignatureRequired& e) { return fmt::format("signature required for event type: {}", e.text); },
          [](const InvalidSignature& e) { return fmt::format("invalid signature: {}", e.text); },
          [](const Storage& e) { return fmt::format("storage error: {}", e.text); },
          [](const Serialization& e) { return fmt::format("serialization error: {}", e.text); },
          [](const Deserialization& e) { return fmt::format("deserialization error: {}", e.text); },
          [](const InvalidProof& e) { return fmt::format("invalid Merkle proof: {}", e.text); },
          [](const RootMismatch& e) {
            return fmt::format("Merkle root mismatch: expected {}, got {}", e.expected, e.actual);
          },
          [](const SliceNotFound& e) { return fmt::format("slice not found: {}", e.id.to_string()); },
          [](const InvalidSliceOperation& e) { return fmt::format("invalid slice operation: {}", e.text); },
          [](const SliceAlreadyResolved& e) { return fmt::format("slice already resolved: {}", e.id.to_string()); },
          [](const SliceExpired& e) { return fmt::format("slice has expired: {}", e.slice_id); },
          [](const SliceModeNotAllowed& e) {
            return fmt::format("slice mode '{}' does not allow {}", e.mode, e.operation);
          },
          [](const ResliceNotAllowed& e) { return fmt::format("re-slicing not allowed for slice: {}", e.text); },
          [](const DehydrationFailed& e) { return fmt::format("dehydration failed: {}", e.text); },
          [](const MissingAttestation& e) { return fmt::format("missing required attestation from: {}", e.attester); },
          [](const AttestationVerificationFailed& e) {
            return fmt::format("attestation verification failed: {}", e.text);
          },
          [](const CommitExists& e) { return fmt::format("commit already exists: {}", e.text); },
          [](const CapabilityProvider& e) {
            // The capability goes in brackets ahead of the message, the same shape as the Ipc
            // text, whose brackets hold the phase.
            return fmt::format("capability provider error ({}): {}", e.capability, e.message);
          },
          [](const Integration& e) { return fmt::format("integration error: {}", e.text); },
          [](const Ipc& e) { return fmt::format("IPC error ({}): {}", ipc_phase_text(e.phase), e.message); },
          [](const Internal& e) { return fmt::format("internal error: {}", e.text); },
          [](const Timeout& e) { return fmt::format("operation timed out after {} ms", e.millis); },
          [](const Cancelled&) { return std::string("operation was cancelled"); },
          [](const StoreLimitExceeded& e) {
            // The first number is the size the write would have led to, so it is the larger one:
            // 120 bytes against a budget of 100 read "120 of 100 bytes".
            return fmt::format("store limit exceeded: {} of {} bytes", e.bytes, e.limit);
          },
      },
      value);
}

}  // namespace dravolumen::core
