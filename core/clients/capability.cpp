/*
 * Translates between capabilities and the texts that stand for them, driven by one table that
 * holds three spellings per fixed capability. Writing a fixed capability looks up its row by the
 * enum's value; reading scans the rows and falls back to a custom capability that holds its own
 * name. The canonical text goes out through to_string and the variant name through the debug form,
 * and parse reads both back for a fixed capability.
 */
#include "core/clients/capability.hpp"

#include <array>

#include "core/codec/debug_writer.hpp"

namespace dravolumen::core {
namespace {

struct Spelling {
  KnownCapability capability;
  std::string_view variant;
  std::string_view snake;
  std::string_view canonical;
};

// Declaration order, so that the table is indexed by the enum's value.
constexpr std::array<Spelling, kKnownCapabilityCount> kSpellings{{
    {KnownCapability::DidVerification, "DidVerification", "did_verification", "did:verification"},
    {KnownCapability::Signing, "Signing", "signing", "crypto:signing"},
    {KnownCapability::SignatureVerification, "SignatureVerification", "signature_verification",
     "crypto:verification"},
    {KnownCapability::Attestation, "Attestation", "attestation", "attestation:request"},
    {KnownCapability::ServiceDiscovery, "ServiceDiscovery", "service_discovery", "discovery:service"},
    {KnownCapability::GossipRelay, "GossipRelay", "gossip_relay", "gossip:relay"},
    {KnownCapability::PayloadStorage, "PayloadStorage", "payload_storage", "payload:storage"},
    {KnownCapability::PayloadRetrieval, "PayloadRetrieval", "payload_retrieval", "payload:retrieval"},
    {KnownCapability::PermanentCommit, "PermanentCommit", "permanent_commit", "storage:permanent:commit"},
    {KnownCapability::SliceCheckout, "SliceCheckout", "slice_checkout", "slice:checkout"},
    {KnownCapability::SliceResolution, "SliceResolution", "slice_resolution", "slice:resolution"},
    {KnownCapability::ComputeOrchestration, "ComputeOrchestration", "compute_orchestration",
     "compute:orchestration"},
    {KnownCapability::ComputeEvents, "ComputeEvents", "compute_events", "compute:events"},
    {KnownCapability::ProvenanceQuery, "ProvenanceQuery", "provenance_query", "provenance:query"},
    {KnownCapability::Attribution, "Attribution", "attribution", "provenance:attribution"},
}};

// Compares each row's position with its enum value. Evaluated at compile time below, so swapping
// two rows, or adding an enumerator in the middle without its row, stops the build instead of
// giving one capability another's text.
constexpr bool table_in_declaration_order() {
  for (std::size_t i = 0; i < kSpellings.size(); ++i) {
    if (static_cast<std::size_t>(kSpellings[i].capability) != i) return false;
  }
  return true;
}
static_assert(table_in_declaration_order());

constexpr std::string_view kCustomPrefix = "custom:";

// Indexes without a range check: the value must be one of the declared enumerators.
const Spelling& spelling(KnownCapability capability) {
  return kSpellings[static_cast<std::size_t>(capability)];
}

}  // namespace

std::string_view capability_text(KnownCapability capability) { return spelling(capability).canonical; }
std::string_view capability_name(KnownCapability capability) { return spelling(capability).variant; }

std::optional<KnownCapability> Capability::known() const {
  if (const auto* known = std::get_if<KnownCapability>(&value_)) return *known;
  return std::nullopt;
}

// The view points into the held string, so it is good only while this object lives and keeps its
// value.
std::optional<std::string_view> Capability::custom_name() const {
  if (const auto* custom = std::get_if<CustomCapability>(&value_)) return std::string_view(custom->name);
  return std::nullopt;
}

std::string Capability::to_string() const {
  if (const auto* custom = std::get_if<CustomCapability>(&value_)) {
    std::string text(kCustomPrefix);
    text += custom->name;
    return text;
  }
  return std::string(capability_text(std::get<KnownCapability>(value_)));
}

std::optional<Capability> Capability::parse(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // 45 short comparisons, most of them ended by the length check: a lookup structure would
  // not pay for itself on lists of a few capabilities per endpoint.
  for (const Spelling& s : kSpellings) {
    // Fixed spellings are tried on the whole text, before a prefix is taken off. So
    // "custom:signing" matches no row and becomes a custom capability named "signing", which does
    // not equal the fixed Signing.
    if (text == s.canonical || text == s.variant || text == s.snake) return Capability(s.capability);
  }
  // A text without the prefix is kept whole: "foo" holds "foo" and displays "custom:foo". Only one
  // prefix goes, so "custom:custom:x" holds "custom:x" and displays as it was read.
  if (text.starts_with(kCustomPrefix)) text.remove_prefix(kCustomPrefix.size());
  return Capability::custom(std::string(text));
}

std::string Capability::debug_text() const {
  std::string out;
  DebugWriter w(out, false);
  write_debug(w);
  return out;
}

void Capability::write_debug(DebugWriter& w) const {
  if (const auto* custom = std::get_if<CustomCapability>(&value_)) {
    w.tuple("Custom", [&](DebugWriter& inner) { inner.write_quoted(custom->name); });
    return;
  }
  w.write(capability_name(std::get<KnownCapability>(value_)));
}

}  // namespace dravolumen::core
