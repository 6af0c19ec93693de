/*
 * Checks how `Capability` converts between text and value, for the fixed capabilities and for
 * custom ones that hold any name. `kRows` lists each fixed capability with its spellings and
 * drives the display, parsing and round-trip tests. Text that matches no spelling becomes a custom
 * capability, and its display form carries a `custom:` prefix that parsing takes off again. That
 * prefix is what keeps a custom name apart from a fixed capability spelled the same way.
 */
#include "core/clients/capability.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace dravolumen::core {
namespace capability_test {

using K = KnownCapability;

// `canonical` is what `to_string` prints and `variant` what `debug_text` prints; `snake` is
// accepted as input, while the other two are both printed and parsed.
struct Row {
  K capability;
  std::string_view canonical;
  std::string_view variant;
  std::string_view snake;
};

// Declaration order.
constexpr Row kRows[] = {
    {K::DidVerification, "did:verification", "DidVerification", "did_verification"},
    {K::Signing, "crypto:signing", "Signing", "signing"},
    {K::SignatureVerification, "crypto:verification", "SignatureVerification", "signature_verification"},
    {K::Attestation, "attestation:request", "Attestation", "attestation"},
    {K::ServiceDiscovery, "discovery:service", "ServiceDiscovery", "service_discovery"},
    {K::GossipRelay, "gossip:relay", "GossipRelay", "gossip_relay"},
    {K::PayloadStorage, "payload:storage", "PayloadStorage", "payload_storage"},
    {K::PayloadRetrieval, "payload:retrieval", "PayloadRetrieval", "payload_retrieval"},
    {K::PermanentCommit, "storage:permanent:commit", "PermanentCommit", "permanent_commit"},
    {K::SliceCheckout, "slice:checkout", "SliceCheckout", "slice_checkout"},
    {K::SliceResolution, "slice:resolution", "SliceResolution", "slice_resolution"},
    {K::ComputeOrchestration, "compute:orchestration", "ComputeOrchestration", "compute_orchestration"},
    {K::ComputeEvents, "compute:events", "ComputeEvents", "compute_events"},
    {K::ProvenanceQuery, "provenance:query", "ProvenanceQuery", "provenance_query"},
    {K::Attribution, "provenance:attribution", "Attribution", "attribution"},
};
// Adding a capability without a row stops the build here, so the tests that loop over the table
// cannot silently pass it by.
static_assert(std::size(kRows) == kKnownCapabilityCount);

TEST(Capability, DisplaysCanonicalTextAndDebugsVariantName) {
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    const Row& row = kRows[i];
    // The row's index must equal the enumerator's value. Together with the size check above, this
    // ties the table to the declaration order with no gap or duplicate.
    EXPECT_EQ(static_cast<std::size_t>(row.capability), i);
    const Capability c = row.capability;
    EXPECT_EQ(c.to_string(), row.canonical);
    EXPECT_EQ(c.debug_text(), row.variant);
    EXPECT_EQ(capability_text(row.capability), row.canonical);
    EXPECT_EQ(capability_name(row.capability), row.variant);
  }
}

TEST(Capability, ParsesEachFixedCapabilityFromItsThreeSpellings) {
  for (const Row& row : kRows) {
    for (std::string_view text : {row.canonical, row.variant, row.snake}) {
      const std::optional<Capability> parsed = Capability::parse(text);
      ASSERT_TRUE(parsed) << text;
      EXPECT_EQ(parsed->known(), row.capability) << text;
      EXPECT_EQ(parsed->to_string(), row.canonical) << text;
    }
  }
}

TEST(Capability, OtherTextsAreCustomHoldingTheTextExactly) {
  // Matching is exact: case, spaces and punctuation all count. The snake form follows the variant
  // name and not the canonical text, so `attribution` is fixed but `provenance_attribution` is
  // custom.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Crypto:signing", "Crypto:signing"},
      {" crypto:signing", " crypto:signing"},
      {"crypto:signing ", "crypto:signing "},
      {"SIGNING", "SIGNING"},
      {"crypto_signing", "crypto_signing"},
      {"provenance_attribution", "provenance_attribution"},
      {"storage_permanent_commit", "storage_permanent_commit"},
      {"gossip-relay", "gossip-relay"},
      {"x", "x"},
      {"ml:inference", "ml:inference"},
      {"Custom", "Custom"},
      {"custom", "custom"},
      {"\"quoted\"", "\"quoted\""},
  };
  for (const auto& [text, held] : cases) {
    const std::optional<Capability> parsed = Capability::parse(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_TRUE(parsed->is_custom()) << text;
    EXPECT_EQ(parsed->custom_name(), held) << text;
    EXPECT_EQ(parsed->to_string(), "custom:" + std::string(held)) << text;
  }
}

TEST(Capability, OneLeadingCustomPrefixIsTakenOffSoCustomTextsReadBackAsThemselves) {
  // One prefix goes and the rest is kept without being matched again: `custom:custom:x` holds
  // `custom:x`, and `custom:crypto:signing` does not become the fixed signing capability. The
  // prefix is case-sensitive, so `Custom:x` keeps all of its text.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"custom:x", "x"},
      {"custom:custom:x", "custom:x"},
      {"custom:crypto:signing", "crypto:signing"},
      {"custom:", ""},
      {"Custom:x", "Custom:x"},
  };
  for (const auto& [text, held] : cases) {
    const std::optional<Capability> parsed = Capability::parse(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->custom_name(), held) << text;
  }
  EXPECT_EQ(Capability::parse("custom:x")->to_string(), "custom:x");
  // A custom capability named like a fixed one stays custom through the round trip.
  const Capability named_like_signing = *Capability::parse("custom:crypto:signing");
  EXPECT_EQ(Capability::parse(named_like_signing.to_string()), named_like_signing);
}

// Empty text is the one input here that gives no capability, whereas `custom:` gives a custom one
// with an empty name.
TEST(Capability, EmptyTextFails) { EXPECT_EQ(Capability::parse(""), std::nullopt); }

TEST(Capability, DisplayTextParsesBackToTheSameCapability) {
  std::vector<Capability> all;
  for (const Row& row : kRows) all.emplace_back(row.capability);
  // These names are the ones that could go wrong on the way back: an empty one, one that already
  // starts with the prefix, and one equal to a canonical text. For example, `custom:y` prints as
  // `custom:custom:y` and loses a single prefix when parsed.
  for (std::string_view name : {"x", "", "custom:y", "a b", "crypto:signing"}) {
    all.push_back(Capability::custom(std::string(name)));
  }
  for (const Capability& c : all) EXPECT_EQ(Capability::parse(c.to_string()), c) << c.debug_text();
}

TEST(Capability, CustomDebugTextQuotesAndEscapes) {
  // Quotes, backslashes and tabs in the name come out as escapes, so the closing quote of the
  // debug form stays unambiguous. The expected texts are escaped once more as C++ literals: `\\t`
  // here stands for a backslash and a t, not for a tab.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"ml:inference", "Custom(\"ml:inference\")"},
      {"", "Custom(\"\")"},
      {"say \"hi\"\\", "Custom(\"say \\\"hi\\\"\\\\\")"},
      {"tab\there", "Custom(\"tab\\there\")"},
  };
  for (const auto& [name, text] : cases) EXPECT_EQ(Capability::custom(std::string(name)).debug_text(), text);
}

}  // namespace capability_test
}  // namespace dravolumen::core
