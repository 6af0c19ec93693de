#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

// A kind of service that a provider of the ecosystem offers. Providers are found by capability,
// not by name: the discovery registry sends the canonical text when it resolves one and parses
// the texts each discovered endpoint lists back into capabilities.
namespace dravolumen::core {

class DebugWriter;

// The fixed capabilities, in declaration order.
enum class KnownCapability : std::uint8_t {
  DidVerification,
  Signing,
  SignatureVerification,
  Attestation,
  ServiceDiscovery,
  GossipRelay,
  PayloadStorage,
  PayloadRetrieval,
  PermanentCommit,
  SliceCheckout,
  SliceResolution,
  ComputeOrchestration,
  ComputeEvents,
  ProvenanceQuery,
  Attribution,
};

inline constexpr std::size_t kKnownCapabilityCount = 15;

// A capability no fixed variant names; `name` is the text after "custom:".
struct CustomCapability {
  std::string name;
  friend bool operator==(const CustomCapability&, const CustomCapability&) = default;
};

class Capability {
 public:
  // Implicit so that a fixed capability can be written where a Capability is wanted.
  Capability(KnownCapability known) : value_(known) {}
  static Capability custom(std::string name) { return Capability(CustomCapability{std::move(name)}); }

  bool is_custom() const { return std::holds_alternative<CustomCapability>(value_); }
  // The fixed variant, or none for a custom capability.
  std::optional<KnownCapability> known() const;
  // The held text of a custom capability, or none.
  std::optional<std::string_view> custom_name() const;

  // The canonical text: "crypto:signing", "storage:permanent:commit", … and "custom:{name}".
  std::string to_string() const;

  // Reads a capability's text, byte for byte (no trimming, case matters). Each fixed capability
  // is recognised by its canonical text, its variant name ("Signing") and its lower-case name
  // with "_" between words ("signature_verification"). Any other non-empty text is custom: one
  // leading "custom:" is taken off, so the text of a custom capability reads back as itself
  // ("custom:x" holds "x" and displays "custom:x"; "custom:" alone holds the empty name). Only
  // the empty text gives none.
  static std::optional<Capability> parse(std::string_view text);

  // The variant name ("DidVerification", "GossipRelay", …); a custom one as Custom("{name}")
  // with the name quoted and escaped.
  std::string debug_text() const;
  // The same form written where a larger debug text is being written (spread over lines for a
  // custom one in the multi-line form).
  void write_debug(DebugWriter& w) const;

  friend bool operator==(const Capability&, const Capability&) = default;

 private:
  explicit Capability(CustomCapability custom) : value_(std::move(custom)) {}
  std::variant<KnownCapability, CustomCapability> value_;
};

// The canonical text of a fixed capability ("did:verification", …).
std::string_view capability_text(KnownCapability capability);
// The variant name of a fixed capability ("DidVerification", …).
std::string_view capability_name(KnownCapability capability);

}  // namespace dravolumen::core
